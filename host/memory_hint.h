#pragma once
// What to do about an instance that does not fit: an out-of-memory failure
// of the software GPU names the setting of its capacity and what the track
// needs.
#include <cstdint>
#include <string>

#include "challenges/vector_search/track.h"
#include "host/arguments.h"

namespace vorn::host {

// Bytes of device memory an instance of `track` occupies: its database and
// query vectors.
std::uint64_t instance_bytes(const vector_search::Track& track);

// `message` with the hint appended when it reports CUDA_ERROR_OUT_OF_MEMORY
// on the software GPU; otherwise `message` as it is.
std::string with_memory_hint(std::string message, const vector_search::Track& track, DeviceKind device);

}  // namespace vorn::host
