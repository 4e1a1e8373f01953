#pragma once
// `generate` and `evaluate`: the challenge's instance on its own, without a
// plug-in, on the GPU of the host's choice.
#include <optional>
#include <ostream>
#include <string>

#include "common/error_object.h"
#include "host/gpu_session.h"

namespace vorn::host {

struct InstanceOptions {
  GpuOptions gpu;
  vector_search::Seed seed{};
  vector_search::Track track{1};
};

// Prints the instance's sizes and a SHA-256 checksum of each of its buffers.
Outcome<void> generate_command(const InstanceOptions& options, bool json, std::ostream& out);

// The verdict on a solution text: its average distance, or why it is not a
// valid solution of the instance.
struct Verdict {
  std::optional<float> average_distance;
  std::string invalid_reason;
};

// Errors are the host's own (the GPU could not be set up).
Outcome<Verdict> evaluate_solution(const InstanceOptions& options, std::string_view solution_text);

}  // namespace vorn::host
