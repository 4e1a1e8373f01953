// The metering benchmark's workloads, built three ways (unmetered, metered,
// profile-instrumented), each of a kind that solver code spends its time in:
//   json        the entry point's hyperparameter parsing of a large JSON
//               object into an ordered map, and a digest of it;
//   sort        std::sort and std::stable_sort of a million integers;
//   allocation  an unordered_map of strings built and torn down, with
//               vectors growing and small objects made and released;
//   arithmetic  a brute-force nearest-neighbour search over float vectors.
#include "workloads.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Hyperparameters = std::map<std::string, nlohmann::json>;

Hyperparameters parse_hyperparameters(const char *text, size_t length) {
  nlohmann::json parsed = nlohmann::json::parse(text, text + length);
  Hyperparameters map;
  for (auto &[key, value] : parsed.items()) map.emplace(key, std::move(value));
  return map;
}

// A digest of the parsed values, so the parse cannot be optimised away.
uint64_t digest(const nlohmann::json &value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array: {
      uint64_t sum = value.size();
      for (const auto &element : value) sum = sum * 31 + digest(element);
      return sum;
    }
    case nlohmann::json::value_t::string: return value.get_ref<const std::string &>().size();
    case nlohmann::json::value_t::number_float: return static_cast<uint64_t>(value.get<double>() * 16);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return value.get<uint64_t>();
    default: return 1;
  }
}

uint64_t json_workload(const char *text, size_t length) {
  Hyperparameters hyperparameters = parse_hyperparameters(text, length);
  uint64_t sum = hyperparameters.size();
  for (const auto &[key, value] : hyperparameters) sum = sum * 131 + key.size() + digest(value);
  return sum;
}

uint32_t next_random(uint32_t &state) {
  state = state * 1664525u + 1013904223u;
  return state;
}

uint64_t sort_workload() {
  uint32_t state = 2024;
  std::vector<uint32_t> values(1 << 20);
  for (uint32_t &value : values) value = next_random(state);
  std::vector<uint32_t> copy = values;
  std::sort(values.begin(), values.end());
  std::stable_sort(copy.begin(), copy.end(), [](uint32_t a, uint32_t b) { return (a >> 4) < (b >> 4); });
  return values[values.size() / 3] ^ copy[copy.size() / 5];
}

struct Node {
  uint64_t key;
  std::vector<uint32_t> items;
};

uint64_t allocation_workload() {
  uint32_t state = 7;
  std::unordered_map<std::string, uint64_t> table;
  for (uint32_t i = 0; i < 200000; ++i) table[std::to_string(next_random(state) % 100000)] += i;
  uint64_t sum = table.size();
  std::vector<std::unique_ptr<Node>> nodes;
  for (uint32_t i = 0; i < 100000; ++i) {
    auto node = std::make_unique<Node>();
    node->key = next_random(state);
    for (uint32_t k = 0; k < (node->key & 15); ++k) node->items.push_back(k);
    nodes.push_back(std::move(node));
    if (nodes.size() > 1000) nodes.erase(nodes.begin(), nodes.begin() + 500);
  }
  for (const auto &node : nodes) sum += node->items.size();
  return sum;
}

uint64_t arithmetic_workload() {
  constexpr uint32_t kQueries = 64, kDatabase = 1000, kDims = 64;
  std::vector<float> vectors(static_cast<size_t>(kQueries + kDatabase) * kDims);
  uint32_t state = 12345;
  for (float &component : vectors) component = static_cast<float>(next_random(state) >> 8) / 16777216.0f;
  const float *db = vectors.data() + static_cast<size_t>(kQueries) * kDims;
  uint64_t checksum = 0;
  for (uint32_t q = 0; q < kQueries; ++q) {
    const float *query = vectors.data() + static_cast<size_t>(q) * kDims;
    uint32_t best = 0;
    float best_distance = 1e30f;
    for (uint32_t d = 0; d < kDatabase; ++d) {
      float distance = 0;
      for (uint32_t k = 0; k < kDims; ++k) {
        float delta = query[k] - db[static_cast<size_t>(d) * kDims + k];
        distance += delta * delta;
      }
      if (distance < best_distance) {
        best_distance = distance;
        best = d;
      }
    }
    checksum = checksum * 1000003 + best;
  }
  return checksum;
}

}  // namespace

extern "C" uint64_t metering_bench_workload(int workload, const char *text, size_t length) {
  switch (static_cast<BenchWorkload>(workload)) {
    case BenchWorkload::Json: return json_workload(text, length);
    case BenchWorkload::Sort: return sort_workload();
    case BenchWorkload::Allocation: return allocation_workload();
    case BenchWorkload::Arithmetic: return arithmetic_workload();
  }
  return 0;
}
