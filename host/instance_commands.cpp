#include "host/instance_commands.h"

#include <nlohmann/json.hpp>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "challenges/vector_search/solution.h"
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
  if (!generated.ok()) return fail(Error("cannot generate the instance: " + std::string(generated.error().message())));
  return std::move(generated).value();
}

Outcome<std::string> checksum_of(GpuSession& session, const gpu::CudaSlice<float>& buffer) {
  auto copied = session.stream->memcpy_dtov(buffer);
  if (!copied.ok()) return fail(Error("cannot read the instance back: " + copied.error().to_string()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(copied->data());
  return to_hex(sha256({bytes, copied->size() * sizeof(float)}));
}

}  // namespace

Outcome<void> generate_command(const InstanceOptions& options, bool json, std::ostream& out) {
  VORN_TRY_ASSIGN(GpuSession session, session_for(options));
  VORN_TRY_ASSIGN(const vector_search::Challenge challenge, instance_in(session, options));
  VORN_TRY_ASSIGN(const std::string database_sum, checksum_of(session, challenge.database_vectors));
  VORN_TRY_ASSIGN(const std::string query_sum, checksum_of(session, challenge.query_vectors));
  const std::string seed_hex = to_hex(options.seed);
  if (json) {
    out << nlohmann::json{{"seed", seed_hex},
                          {"track", vector_search::track_to_text(options.track)},
                          {"num_queries", challenge.num_queries},
                          {"vector_dims", challenge.vector_dims},
                          {"database_size", challenge.database_size},
                          {"database_sha256", database_sum},
                          {"queries_sha256", query_sum}}
               .dump()
        << "\n";
  } else {
    out << "seed            " << seed_hex << "\n"
        << "track           " << vector_search::track_to_text(options.track) << "\n"
        << "num_queries     " << challenge.num_queries << "\n"
        << "vector_dims     " << challenge.vector_dims << "\n"
        << "database_size   " << challenge.database_size << "\n"
        << "database sha256 " << database_sum << "\n"
        << "queries sha256  " << query_sum << "\n";
  }
  return {};
}

Outcome<Verdict> evaluate_solution(const InstanceOptions& options, std::string_view solution_text) {
  auto solution = vector_search::parse_solution(solution_text);
  if (!solution.ok()) return Verdict{std::nullopt, std::string(solution.error().message())};
  VORN_TRY_ASSIGN(GpuSession session, session_for(options));
  VORN_TRY_ASSIGN(const vector_search::Challenge challenge, instance_in(session, options));
  auto distance = vector_search::evaluate_average_distance(challenge, *solution, session.module, session.stream);
  if (!distance.ok()) return Verdict{std::nullopt, std::string(distance.error().message())};
  return Verdict{*distance, {}};
}

}  // namespace vorn::host
