#pragma once
// The parsed hyperparameters: JSON values by text key, ordered by the keys'
// bytes (std::string compares as unsigned bytes), each key at most once.
#include <nlohmann/json.hpp>

namespace vorn::algorithms {

using HyperparameterMap = nlohmann::json::object_t;

}  // namespace vorn::algorithms
