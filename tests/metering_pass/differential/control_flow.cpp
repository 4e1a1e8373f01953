// The control-flow routines (control_flow_routines.h) as corpus cases.
#include "control_flow_routines.h"
#include "corpus.h"

namespace corpus {

uint64_t computed_goto(uint32_t size) { return control_flow::computed_goto_steps(uint64_t{size} * 5 + 1); }

uint64_t bytecode(uint32_t size) {
  // push 5; push 7; add; call; jump_back 0; halt
  const std::vector<uint8_t> code = {0, 5, 0, 7, 1, 2, 3, 0, 4};
  return control_flow::run_program(code, size);
}

uint64_t asm_goto(uint32_t size) { return control_flow::odd_bits(0xf0f0a5a5c3c3e7e7ull ^ size, size * 3); }

uint64_t irreducible(uint32_t size) { return control_flow::two_entries(size) + control_flow::two_entries(size + 1); }

uint64_t dense_switch(uint32_t size) { return control_flow::jump_table(size); }

uint64_t unwinding(uint32_t size) { return control_flow::throw_and_catch(size % 12); }

// Loops long enough without calls that the optimised form commits inside
// them (the uncommitted fuel passes its bound), with calls after each.
uint64_t long_loops(uint32_t size) {
  const uint64_t turns = uint64_t{size} * 3000;
  volatile uint64_t done = 0;  // a count the compiler cannot compute
  uint64_t value = 1;
  while (done < turns) {
    done = done + 1;
    value = value * 3 + 1;
  }
  value = control_flow::mix(value);
  for (uint64_t i = 0; i < turns; ++i) value ^= value >> 3;
  return control_flow::mix(value);
}

}  // namespace corpus
