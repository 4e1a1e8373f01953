// Ordinary C++ and C compiles as metered code at every optimisation level,
// and every resize reaches the accounting.
// RUN: %clang-metered -O0 -S -emit-llvm -o - %s | FileCheck %s
// RUN: %clang-metered -O1 -S -emit-llvm -o - %s | FileCheck %s
// RUN: %clang-metered -O2 -S -emit-llvm -o - %s | FileCheck %s
// RUN: %clang-metered -O3 -S -emit-llvm -o - %s | FileCheck %s
// CHECK: call void @__account_realloc(
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

bool matches(const std::string &text) { return std::regex_match(text, std::regex("[a-z]+[0-9]*")); }

int array_sum(unsigned n) {
  std::unique_ptr<int[]> values(new int[n]);
  int sum = 0;
  for (unsigned i = 0; i < n; ++i)
    sum += values[i] = static_cast<int>(i);
  return sum;
}

size_t c_memory(const char *text, size_t n) {
  char *copy = strdup(text);
  size_t length = std::strlen(copy);
  std::free(copy);
  std::free(std::malloc(n));
  std::free(std::calloc(n, 8));
  std::free(std::aligned_alloc(64, 64 * (n + 1)));
  void *aligned = nullptr;
  if (posix_memalign(&aligned, 32, n + 1) == 0)
    std::free(aligned);
  return length;
}

void *grow(void *block, size_t n) { return std::realloc(block, n); }

std::string containers(int n) {
  std::unordered_map<int, std::vector<std::string>> table;
  for (int i = 0; i < n; ++i)
    table[i % 7].push_back(std::to_string(i));
  std::ostringstream out;
  for (const auto &[key, values] : table)
    out << key << ':' << values.size() << ' ';
  return out.str();
}
