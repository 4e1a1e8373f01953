// Control flow beyond plain branches and loops, shared by the differential
// corpus and the IR tests: a computed-goto interpreter (whose dispatch block
// the backend duplicates into every handler), a computed goto whose handlers
// call, asm goto, a loop with two entries, a dense switch that becomes a jump
// table, and exceptions leaving through frames with cleanups.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace control_flow {

inline uint64_t computed_goto_steps(uint64_t n) {
  static void *ops[] = {&&inc, &&dbl, &&dec};
  uint64_t acc = 1, pc = 0;
  goto *ops[0];
inc:
  acc += 3;
  if (++pc >= n) goto done;
  goto *ops[pc % 3];
dbl:
  acc ^= acc << 1;
  if (++pc >= n) goto done;
  goto *ops[pc % 3];
dec:
  acc -= 1;
  if (++pc >= n) goto done;
  goto *ops[pc % 3];
done:
  return acc;
}

[[gnu::noinline]] inline uint64_t mix(uint64_t value) { return value * 0x9e3779b97f4a7c15ull ^ (value >> 29); }

// A bytecode program run by computed goto: pushes, arithmetic, a call and a
// conditional jump back, so the handlers form loops of their own.
inline uint64_t run_program(const std::vector<uint8_t> &code, uint64_t limit) {
  static void *const handlers[] = {&&push, &&add, &&call, &&jump_back, &&halt};
  uint64_t stack[4] = {1, 2, 3, 4};
  uint64_t top = 0, steps = 0;
  size_t pc = 0;
#define DISPATCH() goto *handlers[code[pc] % 5]
  DISPATCH();
push:
  stack[++top % 4] = code[pc + 1];
  pc += 2;
  DISPATCH();
add:
  stack[(top - 1) % 4] += stack[top % 4];
  --top;
  ++pc;
  DISPATCH();
call:
  stack[top % 4] = mix(stack[top % 4]);
  ++pc;
  DISPATCH();
jump_back:
  if (++steps < limit) {
    pc = code[pc + 1];
    DISPATCH();
  }
  pc += 2;
  DISPATCH();
halt:
#undef DISPATCH
  return stack[0] ^ stack[1] ^ stack[2] ^ stack[3] ^ steps;
}

// asm goto: the branch on the low bit is the assembly's own.
inline uint64_t odd_bits(uint64_t value, uint32_t rounds) {
  uint64_t odd = 0, even = 0;
  for (uint32_t i = 0; i < rounds; ++i) {
    uint64_t bit = (value >> (i % 64)) & 1;
    asm goto("testq %0, %0\n\tjz %l1" : : "r"(bit) : "cc" : is_even);
    odd += i;
    continue;
  is_even:
    even ^= i * 3;
  }
  return odd * 31 + even;
}

// A loop entered at either of two blocks: neither dominates the other.
inline uint64_t two_entries(uint32_t size) {
  uint64_t value = size, turns = 0;
  if (size % 2) goto second;
first:
  value = value * 3 + 1;
  if (++turns >= size) return value;
second:
  value ^= value >> 2;
  if (++turns >= size) return value;
  if (value & 1) goto first;
  goto second;
}

inline uint64_t jump_table(uint32_t size) {
  uint64_t sum = 7;
  for (uint32_t i = 0; i < size; ++i) {
    switch ((sum + i) % 11) {
      case 0: sum += 3; break;
      case 1: sum ^= sum << 3; break;
      case 2: sum -= i; break;
      case 3: sum *= 5; break;
      case 4: sum = sum / 3 + i; break;
      case 5: sum += mix(i); break;
      case 6: sum ^= 0x55; break;
      case 7: sum += sum >> 7; break;
      case 8: sum = ~sum; break;
      case 9: sum += 11; break;
      default: sum ^= i * i;
    }
  }
  return sum;
}

struct Tally {
  uint64_t &total;
  std::string name;
  ~Tally() { total += name.size() * 3 + 1; }
};

[[gnu::noinline]] inline uint64_t deep_throw(uint32_t depth, uint64_t &total) {
  Tally tally{total, std::string(depth + 20, 'x')};
  if (depth == 0) throw std::runtime_error("bottom");
  if (depth % 3 == 0) {
    try {
      return deep_throw(depth - 1, total) + 1;
    } catch (const std::runtime_error &) {
      total += 5;
      throw;
    }
  }
  return deep_throw(depth - 1, total) + 2;
}

// Exceptions thrown from 0 to rounds - 1 frames deep, each caught.
inline uint64_t throw_and_catch(uint32_t rounds) {
  uint64_t total = 0;
  for (uint32_t depth = 0; depth < rounds; ++depth) {
    try {
      total += deep_throw(depth, total);
    } catch (...) {
      total += 1000;
    }
  }
  return total;
}

}  // namespace control_flow
