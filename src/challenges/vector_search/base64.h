#pragma once
// Base64 with the standard alphabet and '=' padding.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_object.h"

namespace vorn::vector_search {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: the length is a multiple of 4, padding only at the end, no other
// characters, and unused bits of the last group are zero.
Outcome<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vorn::vector_search
