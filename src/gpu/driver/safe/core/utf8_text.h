#pragma once
// UTF-8 checks for texts handed to or received from the driver.
#include <string>
#include <string_view>

namespace vorn::gpu::utf8 {

bool is_valid(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string decode_lossy(std::string_view bytes);

}  // namespace vorn::gpu::utf8
