#pragma once
// `generate` and `evaluate`: the challenge's instance on its own, without a
// plug-in, on the GPU of the host's choice.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "challenges/vector_search/solution.h"
#include "common/error_object.h"
#include "host/gpu_session.h"

namespace vorn::host {

struct InstanceOptions {
  GpuOptions gpu;
  vector_search::Seed seed{};
  vector_search::Track track{1};
};

// The instance's seed, track, sizes and the SHA-256 of each of its buffers.
// With `out_dir`, also writes there database.npy and queries.npy (float32,
// one row of vector_dims components per vector) and instance.json (what is
// returned). Shows its phases and steps on the progress line when
// `show_progress` (never beside JSON).
Outcome<nlohmann::json> generate_command(const InstanceOptions& options, const std::optional<std::string>& out_dir,
                                         bool show_progress);
void write_instance_text(std::ostream& out, const nlohmann::json& instance);

// The verdict on a solution: its average distance, or why it is not a
// valid solution of the instance.
struct Verdict {
  std::optional<float> average_distance;
  std::string invalid_reason;
};

// The solution given as its text form or as a .npy file of database
// positions (one per query). Errors are the host's own (the GPU could not
// be set up).
Outcome<Verdict> evaluate_solution(const InstanceOptions& options, std::string_view solution_bytes);

}  // namespace vorn::host
