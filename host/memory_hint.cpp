/*
 * Appends a memory-size suggestion to an out-of-memory message from the software GPU and passes
 * other messages through unchanged. The suggestion is computed from the byte count of the track's
 * vectors.
 */
#include "host/memory_hint.h"

#include <cmath>

#include "challenges/vector_search/instance_shape.h"

namespace vorn::host {

std::uint64_t instance_bytes(const vector_search::Track& track) {
  // The 1 counts the query itself beside its database vectors. Casting first makes the
  // multiplication 64-bit.
  const std::uint64_t vectors = std::uint64_t(track.num_queries) * (1 + vector_search::kDatabaseVectorsPerQuery);
  return vectors * vector_search::kVectorDims * sizeof(float);
}

std::string with_memory_hint(std::string message, const vector_search::Track& track, DeviceKind device) {
  if (device != DeviceKind::soft || message.find("CUDA_ERROR_OUT_OF_MEMORY") == std::string::npos) return message;
  // The instance, the solver's and the scoring's working memory: round up
  // to whole gibibytes with room to spare.
  const std::uint64_t needed = instance_bytes(track);
  // A 4 GiB instance gives exactly 5, and 1 GiB gives 1.25, rounded up to 2.
  const auto gibibytes = std::uint64_t(std::ceil(double(needed) * 1.25 / double(1ull << 30)));
  return message + "; the instance alone takes " + std::to_string(needed) +
         " bytes of device memory: give the software GPU more with SOFTGPU_TOTAL_MEMORY (e.g. SOFTGPU_TOTAL_MEMORY=" +
         std::to_string(std::max<std::uint64_t>(gibibytes, 1)) + "G)";
}

}  // namespace vorn::host
