#pragma once
// Shared wording for the readers of JSON values: what was found, what was expected.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error_object.h"

namespace vorn::vector_search {

// "integer `5`", "string \"x\"", "map", ...: the kind of a value as an error names it.
std::string describe_json_value(const nlohmann::json& value);

// "invalid type: <found>, expected <expected>".
Error invalid_type(const nlohmann::json& found, std::string_view expected);

}  // namespace vorn::vector_search
