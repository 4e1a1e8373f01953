#include "settings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace softgpu {

namespace {

// A quarter of the machine's memory, at most 16 GiB: enough for real work,
// small enough that the process cannot take the machine down.
uint64_t default_total_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  uint64_t physical = pages > 0 && page_size > 0 ? uint64_t(pages) * uint64_t(page_size) : (uint64_t(4) << 30);
  return std::min(physical / 4, uint64_t(16) << 30);
}

bool parse_size(const char* text, uint64_t& out) {
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text) return false;
  switch (*end) {
    case 'K': case 'k': value <<= 10; ++end; break;
    case 'M': case 'm': value <<= 20; ++end; break;
    case 'G': case 'g': value <<= 30; ++end; break;
    default: break;
  }
  if (*end != '\0') return false;
  out = value;
  return true;
}

}  // namespace

unsigned Settings::core_count() { return std::max(1u, std::thread::hardware_concurrency()); }

Settings::Settings() : total_memory(default_total_memory()), memory_pools(true), threads(core_count()) {
  uint64_t size = 0;
  if (const char* text = std::getenv("SOFTGPU_TOTAL_MEMORY"); text && parse_size(text, size)) total_memory = size;
  if (const char* text = std::getenv("SOFTGPU_MEMORY_POOLS")) memory_pools = !(text[0] == '0' && text[1] == '\0');
  if (const char* text = std::getenv("SOFTGPU_THREADS")) {
    unsigned long n = std::strtoul(text, nullptr, 10);
    if (n > 0) threads = unsigned(n);
  }
}

Settings& Settings::instance() {
  static Settings* settings = new Settings;  // never destroyed: used by late driver calls
  return *settings;
}

}  // namespace softgpu
