#include "host/instance_commands.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "challenges/vector_search/instance_shape.h"
#include "gpu/driver/safe/core/device_buffer.h"
#include "host/memory_hint.h"
#include "host/npy_file.h"
#include "host/progress_bar.h"
#include "host/sha256.h"
#include "host/solution_fault.h"
#include "host/whole_file.h"

namespace vorn::host {
namespace {

Outcome<GpuSession> session_for(const InstanceOptions& options) {
  VORN_TRY_ASSIGN(GpuSession session, open_context(options.gpu));
  VORN_TRY(load_host_module(session, options.gpu));
  return session;
}

Outcome<vector_search::Challenge> instance_in(GpuSession& session, const InstanceOptions& options) {
  auto generated = vector_search::generate_instance(options.seed, options.track, session.module, session.stream);
  if (!generated.ok())
    return fail(Error(with_memory_hint("cannot generate the instance: " + std::string(generated.error().message()),
                                       options.track, options.gpu.device)));
  return std::move(generated).value();
}

// Buffers are read back in pieces of at most this many values (64 MiB), so
// the host never holds more than one piece beside the instance: on the
// largest track the database alone takes 17 GB, of host memory too on the
// software GPU.
constexpr std::uint64_t kPieceValues = (std::uint64_t(64) << 20) / sizeof(float);

std::uint64_t pieces_of(std::uint64_t values) { return (values + kPieceValues - 1) / kPieceValues; }

// The SHA-256 of `buffer`'s bytes, read back piece by piece and written on
// to `file` when there is one.
Outcome<std::string> read_back(GpuSession& session, const gpu::CudaSlice<float>& buffer, std::ostream* file,
                               ProgressBar& progress) {
  Sha256Stream digest;
  std::vector<float> piece(std::min(buffer.len(), kPieceValues));
  for (std::uint64_t done = 0; done < buffer.len();) {
    const std::uint64_t count = std::min(kPieceValues, buffer.len() - done);
    auto copied =
        gpu::device_buffer::copy_to_host(*session.stream, piece.data(), buffer.device_ptr() + done * sizeof(float),
                                         count * sizeof(float), buffer.read_event(), buffer.write_event());
    if (!copied.ok()) return fail(Error("cannot read the instance back: " + copied.error().to_string()));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                              count * sizeof(float));
    digest.update(bytes);
    if (file) file->write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    done += count;
    progress.advance();
  }
  return to_hex(digest.finish());
}

// The checksum of `buffer`, a (rows, columns) matrix, and with `path` the
// matrix as a .npy file there.
Outcome<std::string> checksum_and_file(GpuSession& session, const gpu::CudaSlice<float>& buffer, std::uint64_t rows,
                                       std::uint64_t columns, const std::optional<std::filesystem::path>& path,
                                       ProgressBar& progress) {
  if (!path) return read_back(session, buffer, nullptr, progress);
  std::string checksum;
  VORN_TRY(write_whole_file(*path, [&](std::ostream& file) -> Outcome<void> {
    file << npy_float32_matrix_header(rows, columns);
    VORN_TRY_ASSIGN(checksum, read_back(session, buffer, &file, progress));
    return {};
  }));
  return checksum;
}

}  // namespace

Outcome<nlohmann::json> generate_command(const InstanceOptions& options, const std::optional<std::string>& out_dir,
                                         bool show_progress) {
  // The generation, then the pieces of both buffers read back.
  const std::uint64_t queries = options.track.num_queries;
  const std::uint64_t database_values = queries * vector_search::kDatabaseVectorsPerQuery * vector_search::kVectorDims;
  ProgressBar progress(1 + pieces_of(database_values) + pieces_of(queries * vector_search::kVectorDims), "steps",
                       show_progress);
  std::optional<std::filesystem::path> dir;
  if (out_dir) {
    std::error_code error;
    std::filesystem::create_directories(*out_dir, error);
    if (error) return fail(Error("cannot make the folder '" + *out_dir + "': " + error.message()));
    dir = *out_dir;
  }
  const auto in_dir = [&](const char* name) { return dir ? std::optional(*dir / name) : std::nullopt; };
  progress.set_phase("setting up the GPU");
  VORN_TRY_ASSIGN(GpuSession session, session_for(options));
  progress.set_phase("generating the instance");
  VORN_TRY_ASSIGN(const vector_search::Challenge challenge, instance_in(session, options));
  progress.set_phase(dir ? "writing the database" : "reading back the database", true);
  VORN_TRY_ASSIGN(const std::string database_sha256,
                  checksum_and_file(session, challenge.database_vectors, challenge.database_size, challenge.vector_dims,
                                    in_dir("database.npy"), progress));
  progress.set_phase(dir ? "writing the queries" : "reading back the queries");
  VORN_TRY_ASSIGN(const std::string queries_sha256,
                  checksum_and_file(session, challenge.query_vectors, challenge.num_queries, challenge.vector_dims,
                                    in_dir("queries.npy"), progress));
  nlohmann::json instance = {{"seed", to_hex(options.seed)},
                             {"track", vector_search::track_to_text(options.track)},
                             {"num_queries", challenge.num_queries},
                             {"vector_dims", challenge.vector_dims},
                             {"database_size", challenge.database_size},
                             {"database_sha256", database_sha256},
                             {"queries_sha256", queries_sha256}};
  if (dir)
    VORN_TRY(write_whole_file(*dir / "instance.json", [&](std::ostream& file) -> Outcome<void> {
      file << instance.dump(2) << "\n";
      return {};
    }));
  return instance;
}

void write_instance_text(std::ostream& out, const nlohmann::json& instance) {
  out << "seed            " << instance["seed"].get<std::string>() << "\n"
      << "track           " << instance["track"].get<std::string>() << "\n"
      << "num_queries     " << instance["num_queries"] << "\n"
      << "vector_dims     " << instance["vector_dims"] << "\n"
      << "database_size   " << instance["database_size"] << "\n"
      << "database sha256 " << instance["database_sha256"].get<std::string>() << "\n"
      << "queries sha256  " << instance["queries_sha256"].get<std::string>() << "\n";
}

Outcome<Verdict> evaluate_solution(const InstanceOptions& options, std::string_view solution_bytes) {
  vector_search::Solution solution;
  if (looks_like_npy(solution_bytes)) {
    auto indices = read_npy_indices(solution_bytes, "the index file");
    if (!indices.ok()) return Verdict{std::nullopt, std::string(indices.error().message())};
    solution.indexes = std::move(indices).value();
  } else if (const std::string_view text = trim_ascii_whitespace(solution_bytes); text.empty()) {
    return Verdict{std::nullopt, "the solution text is empty"};  // an empty file, or nothing on standard input
  } else {
    auto parsed = vector_search::parse_solution(text);
    if (!parsed.ok()) return Verdict{std::nullopt, std::string(parsed.error().message())};
    solution = std::move(parsed).value();
  }
  VORN_TRY_ASSIGN(GpuSession session, session_for(options));
  VORN_TRY_ASSIGN(const vector_search::Challenge challenge, instance_in(session, options));
  // Before the evaluation, which can say only that some index is invalid.
  if (auto fault = solution_fault(challenge, solution)) return Verdict{std::nullopt, std::move(*fault)};
  auto distance = vector_search::evaluate_average_distance(challenge, solution, session.module, session.stream);
  if (!distance.ok()) return Verdict{std::nullopt, std::string(distance.error().message())};
  return Verdict{*distance, {}};
}

}  // namespace vorn::host
