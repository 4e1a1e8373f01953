#include "settings.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace softgpu {

namespace {

constexpr uint64_t kMaxThreads = 4096;

// A quarter of the machine's memory, at most 16 GiB: enough for real work,
// small enough that the process cannot take the machine down. Where the
// machine has 4 GiB to spare beyond it, 18 GiB: the largest instance of the
// vector-search challenge (16.2 GiB) and a solver's working memory.
uint64_t default_total_memory() {
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  constexpr uint64_t kLargestRound = 18 * kGiB;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  uint64_t physical = pages > 0 && page_size > 0 ? uint64_t(pages) * uint64_t(page_size) : (uint64_t(4) << 30);
  const uint64_t quarter = std::min(physical / 4, 16 * kGiB);
  return physical >= kLargestRound + 4 * kGiB ? std::max(quarter, kLargestRound) : quarter;
}

// Decimal digits only (no sign, no spaces), and no value beyond `limit`.
bool parse_count(const char* text, uint64_t limit, uint64_t& out, const char** end) {
  if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  uint64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    const uint64_t digit = uint64_t(*text - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *end = text;
  out = value;
  return true;
}

bool parse_size(const char* text, uint64_t& out) {
  const char* end = nullptr;
  uint64_t value = 0;
  if (!parse_count(text, UINT64_MAX, value, &end)) return false;
  int shift = 0;
  switch (*end) {
    case 'K':
    case 'k':
      shift = 10;
      ++end;
      break;
    case 'M':
    case 'm':
      shift = 20;
      ++end;
      break;
    case 'G':
    case 'g':
      shift = 30;
      ++end;
      break;
    default: break;
  }
  if (*end != '\0' || value > (UINT64_MAX >> shift)) return false;
  out = value << shift;
  return true;
}

// A setting that cannot be read is refused: the driver then fails cuInit
// rather than run on a default the user did not ask for.
void refuse(std::string& refusal, const char* name, const char* text, const char* expected) {
  std::fprintf(stderr, "softgpu: %s=\"%s\" is refused: expected %s\n", name, text, expected);
  if (refusal.empty()) refusal = name;
}

}  // namespace

unsigned Settings::core_count() { return std::max(1u, std::thread::hardware_concurrency()); }

unsigned Settings::usable_cpu_count() {
  // The mask of the CPUs this process may run on (taskset, a scheduler's
  // cgroup, a bench worker's share): more threads than that only take turns.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return core_count();
  return std::max(1, CPU_COUNT(&mask));
}

Settings::Settings()
    : total_memory(default_total_memory()), memory_pools(true), threads(usable_cpu_count()), fibers_only(false) {
  uint64_t size = 0;
  if (const char* text = std::getenv("SOFTGPU_TOTAL_MEMORY"); text && *text) {
    if (parse_size(text, size)) total_memory = size;
    else refuse(refusal, "SOFTGPU_TOTAL_MEMORY", text, "bytes as decimal digits, optionally K, M or G, within 64 bits");
  }
  if (const char* text = std::getenv("SOFTGPU_MEMORY_POOLS"); text && *text) {
    if (std::strcmp(text, "0") == 0 || std::strcmp(text, "1") == 0) memory_pools = text[0] == '1';
    else refuse(refusal, "SOFTGPU_MEMORY_POOLS", text, "0 or 1");
  }
  if (const char* text = std::getenv("SOFTGPU_FIBERS"); text && *text) {
    if (std::strcmp(text, "0") == 0 || std::strcmp(text, "1") == 0) fibers_only = text[0] == '1';
    else refuse(refusal, "SOFTGPU_FIBERS", text, "0 or 1");
  }
  if (const char* text = std::getenv("SOFTGPU_THREADS"); text && *text) {
    const char* end = nullptr;
    uint64_t n = 0;
    if (parse_count(text, kMaxThreads, n, &end) && *end == '\0' && n > 0) threads = unsigned(n);
    else refuse(refusal, "SOFTGPU_THREADS", text, "a thread count from 1 to 4096");
  }
}

Settings& Settings::instance() {
  static Settings* settings = new Settings;  // never destroyed: used by late driver calls
  return *settings;
}

}  // namespace softgpu
