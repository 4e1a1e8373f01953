// Metered code the metering policy refuses (inline assembly): the plug-in
// that carries it builds only as UNPOLICED.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) uint64_t unpoliced_count_down(uint64_t n) {
  if (n == 0) return 0;
  asm volatile("1: decq %0\n\tjnz 1b" : "+r"(n));
  return n;
}
