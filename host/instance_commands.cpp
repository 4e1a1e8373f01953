#include "host/instance_commands.h"

#include <filesystem>
#include <fstream>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "host/memory_hint.h"
#include "host/npy_file.h"
#include "host/progress_bar.h"
#include "host/sha256.h"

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

Outcome<std::vector<float>> read_back(GpuSession& session, const gpu::CudaSlice<float>& buffer) {
  auto copied = session.stream->memcpy_dtov(buffer);
  if (!copied.ok()) return fail(Error("cannot read the instance back: " + copied.error().to_string()));
  return std::move(copied).value();
}

std::string checksum_of(const std::vector<float>& values) {
  return to_hex(sha256({reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(float)}));
}

// Written beside its final name and renamed, so a reader never sees half a file.
Outcome<void> write_file(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file.write(contents.data(), std::streamsize(contents.size()));
    file.flush();
    if (!file) return fail(Error("cannot write '" + partial.string() + "'"));
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) return fail(Error("cannot write '" + path.string() + "': " + error.message()));
  return {};
}

}  // namespace

Outcome<nlohmann::json> generate_command(const InstanceOptions& options, const std::optional<std::string>& out_dir) {
  ProgressBar progress(out_dir ? 5 : 3, "steps");
  if (out_dir) {
    std::error_code error;
    std::filesystem::create_directories(*out_dir, error);
    if (error) return fail(Error("cannot make the folder '" + *out_dir + "': " + error.message()));
  }
  VORN_TRY_ASSIGN(GpuSession session, session_for(options));
  VORN_TRY_ASSIGN(const vector_search::Challenge challenge, instance_in(session, options));
  progress.advance();
  VORN_TRY_ASSIGN(const std::vector<float> database, read_back(session, challenge.database_vectors));
  progress.advance();
  VORN_TRY_ASSIGN(const std::vector<float> queries, read_back(session, challenge.query_vectors));
  progress.advance();
  nlohmann::json instance = {{"seed", to_hex(options.seed)},
                             {"track", vector_search::track_to_text(options.track)},
                             {"num_queries", challenge.num_queries},
                             {"vector_dims", challenge.vector_dims},
                             {"database_size", challenge.database_size},
                             {"database_sha256", checksum_of(database)},
                             {"queries_sha256", checksum_of(queries)}};
  if (out_dir) {
    const std::filesystem::path dir(*out_dir);
    VORN_TRY(
        write_file(dir / "database.npy", npy_float32_matrix(database, challenge.database_size, challenge.vector_dims)));
    progress.advance();
    VORN_TRY(
        write_file(dir / "queries.npy", npy_float32_matrix(queries, challenge.num_queries, challenge.vector_dims)));
    VORN_TRY(write_file(dir / "instance.json", instance.dump(2) + "\n"));
    progress.advance();
  }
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
  auto distance = vector_search::evaluate_average_distance(challenge, solution, session.module, session.stream);
  if (!distance.ok()) return Verdict{std::nullopt, std::string(distance.error().message())};
  return Verdict{*distance, {}};
}

}  // namespace vorn::host
