/*
 * Words type mismatches for the JSON readers: invalid_type puts the description of the found value
 * in front of the caller's expectation, showing scalars with their value and containers by kind
 * alone.
 */
#include "challenges/vector_search/json_reading.h"

namespace vorn::vector_search {

std::string describe_json_value(const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::null: return "null";
    case Kind::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Kind::number_integer:
    case Kind::number_unsigned: return "integer `" + value.dump() + "`";
    case Kind::number_float: return "floating point `" + value.dump() + "`";
    // dump() adds the quotes and escapes itself, so no backticks are needed.
    case Kind::string: return "string " + value.dump();
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    case Kind::binary: return "byte array";
    case Kind::discarded: break;
  }
  return "unknown value";
}

Error invalid_type(const nlohmann::json& found, std::string_view expected) {
  return Error("invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

}  // namespace vorn::vector_search
