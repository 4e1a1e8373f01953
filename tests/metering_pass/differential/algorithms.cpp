// Sorting, searching, dynamic programming and graph search as a solver
// writes them: loops counted and uncounted, loops whose turns branch, early
// exits, recursion and local helpers that only direct calls reach.
#include "corpus.h"

#include <algorithm>
#include <queue>
#include <vector>

namespace {

uint32_t next(uint32_t &state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

std::vector<uint32_t> random_values(uint32_t size, uint32_t seed) {
  std::vector<uint32_t> values(size);
  for (uint32_t &value : values) value = next(seed) % (4 * size + 1);
  return values;
}

void insertion_sort(uint32_t *first, uint32_t *last) {
  for (uint32_t *i = first + 1; i < last; ++i) {
    uint32_t value = *i;
    uint32_t *j = i;
    while (j > first && j[-1] > value) {
      *j = j[-1];
      --j;
    }
    *j = value;
  }
}

void quick_sort(uint32_t *first, uint32_t *last) {
  while (last - first > 8) {
    uint32_t pivot = first[(last - first) / 2];
    uint32_t *low = first, *high = last - 1;
    while (low <= high) {
      while (*low < pivot) ++low;
      while (*high > pivot) --high;
      if (low <= high) std::swap(*low++, *high--);
    }
    quick_sort(first, high + 1);
    first = low;
  }
  insertion_sort(first, last);
}

}  // namespace

namespace corpus {

uint64_t sorting(uint32_t size) {
  std::vector<uint32_t> values = random_values(size, 17);
  std::vector<uint32_t> copy = values;
  if (!values.empty()) quick_sort(values.data(), values.data() + values.size());
  std::sort(copy.begin(), copy.end(), [](uint32_t a, uint32_t b) { return a > b; });
  // A merge: a loop whose turns take one of two arms.
  std::vector<uint32_t> merged = random_values(size, 29);
  std::stable_sort(merged.begin(), merged.end(), [](uint32_t a, uint32_t b) { return a / 4 < b / 4; });
  uint64_t digest = 0;
  for (size_t i = 0; i < values.size(); ++i)
    digest = digest * 31 + values[i] + copy[values.size() - 1 - i] + (merged[i] << 1);
  return digest;
}

uint64_t searching(uint32_t size) {
  std::vector<uint32_t> values = random_values(size, 5);
  std::sort(values.begin(), values.end());
  uint64_t found = 0;
  for (uint32_t probe = 0; probe < 2 * size; probe += 3) {
    uint32_t low = 0, high = static_cast<uint32_t>(values.size());
    while (low < high) {
      uint32_t middle = low + (high - low) / 2;
      if (values[middle] < probe) low = middle + 1;
      else high = middle;
    }
    found += (low < values.size() && values[low] == probe) ? low : 1;
    // A scan that leaves early.
    for (uint32_t i = 0; i < values.size(); ++i)
      if (values[i] >= probe) {
        found ^= i;
        break;
      }
  }
  return found;
}

uint64_t dynamic_programming(uint32_t size) {
  // Longest common subsequence of two generated strings, and a knapsack.
  std::vector<uint32_t> a = random_values(size, 3), b = random_values(size, 4);
  for (uint32_t &value : a) value %= 8;
  for (uint32_t &value : b) value %= 8;
  std::vector<uint32_t> row(size + 1, 0), previous(size + 1, 0);
  for (uint32_t i = 1; i <= size; ++i) {
    for (uint32_t j = 1; j <= size; ++j)
      row[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : std::max(row[j - 1], previous[j]);
    std::swap(row, previous);
  }
  std::vector<uint64_t> best(4 * size + 1, 0);
  for (uint32_t item = 0; item < size; ++item) {
    uint32_t weight = 1 + a[item], value = 1 + b[item] * 3;
    for (uint32_t capacity = 4 * size; capacity >= weight; --capacity)
      best[capacity] = std::max(best[capacity], best[capacity - weight] + value);
  }
  return previous[size] * 1000003ull + best.back();
}

uint64_t graph_search(uint32_t size) {
  const uint32_t nodes = size + 1;
  std::vector<std::vector<uint32_t>> edges(nodes);
  uint32_t state = 99;
  for (uint32_t node = 0; node < nodes; ++node)
    for (uint32_t k = 0; k < 3; ++k) edges[node].push_back(next(state) % nodes);
  std::vector<uint32_t> distance(nodes, UINT32_MAX);
  std::queue<uint32_t> frontier;
  distance[0] = 0;
  frontier.push(0);
  while (!frontier.empty()) {
    uint32_t node = frontier.front();
    frontier.pop();
    for (uint32_t target : edges[node])
      if (distance[target] == UINT32_MAX) {
        distance[target] = distance[node] + 1;
        frontier.push(target);
      }
  }
  uint64_t sum = 0;
  for (uint32_t d : distance) sum += d == UINT32_MAX ? 7 : d;
  return sum;
}

}  // namespace corpus
