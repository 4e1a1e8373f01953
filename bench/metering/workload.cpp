// The metering benchmark's workload, built three ways (unmetered, metered,
// profile-instrumented): the entry point's kind of hyperparameter parsing of a
// large JSON object into an ordered map, then one CPU-bound routine, a
// brute-force nearest-neighbour search.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Hyperparameters = std::map<std::string, nlohmann::json>;

Hyperparameters parse_hyperparameters(const char *text, size_t length) {
  // The parser takes a pointer range, so the text needs no terminating zero; malformed text makes
  // it throw. The tree is local and dies on return, so the loop below can move the values out.
  nlohmann::json parsed = nlohmann::json::parse(text, text + length);
  Hyperparameters map;
  for (auto &[key, value] : parsed.items())
    map.emplace(key, std::move(value));
  return map;
}

// A digest of the parsed values, so the parse cannot be optimised away.
uint64_t digest(const nlohmann::json &value) {
  switch (value.type()) {
  case nlohmann::json::value_t::object:
  case nlohmann::json::value_t::array: {
    // Starting from the size makes an empty container 0 and lets length count: [1, 2] gives 2,
    // then 2 * 31 + 1 = 63, then 63 * 31 + 2 = 1955. Iterating an object visits its values, so
    // nested keys are not digested.
    uint64_t sum = value.size();
    for (const auto &element : value)
      sum = sum * 31 + digest(element);
    return sum;
  }
  case nlohmann::json::value_t::string:
    return value.get_ref<const std::string &>().size();
  case nlohmann::json::value_t::number_float:
    // Scaling by 16 keeps four binary places of the fraction: 0.75 becomes 12.
    return static_cast<uint64_t>(value.get<double>() * 16);
  case nlohmann::json::value_t::number_integer:
  case nlohmann::json::value_t::number_unsigned:
    return value.get<uint64_t>();
  default:
    return 1;
  }
}

uint64_t nearest_neighbours(uint32_t queries, uint32_t database, uint32_t dims) {
  std::vector<float> vectors(static_cast<size_t>(queries + database) * dims);
  uint32_t state = 12345;
  for (float &component : vectors) {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly, and dividing by 2^24 puts the component in [0, 1).
    component = static_cast<float>(state >> 8) / 16777216.0f;
  }
  const float *db = vectors.data() + static_cast<size_t>(queries) * dims;
  uint64_t checksum = 0;
  for (uint32_t q = 0; q < queries; ++q) {
    const float *query = vectors.data() + static_cast<size_t>(q) * dims;
    uint32_t best = 0;
    float best_distance = 1e30f;
    for (uint32_t d = 0; d < database; ++d) {
      float distance = 0;
      for (uint32_t k = 0; k < dims; ++k) {
        float delta = query[k] - db[static_cast<size_t>(d) * dims + k];
        distance += delta * delta;
      }
      // Strictly less, so on a tie the lowest index wins.
      if (distance < best_distance) {
        best_distance = distance;
        best = d;
      }
    }
    checksum = checksum * 1000003 + best;
  }
  return checksum;
}

} // namespace

extern "C" uint64_t metering_bench_workload(const char *text, size_t length) {
  Hyperparameters hyperparameters = parse_hyperparameters(text, length);
  uint64_t sum = hyperparameters.size();
  // The map iterates in key order, so this order-sensitive sum does not depend on the members'
  // order in the text.
  for (const auto &[key, value] : hyperparameters)
    sum = sum * 131 + key.size() + digest(value);
  return sum ^ nearest_neighbours(64, 1000, 64);
}
