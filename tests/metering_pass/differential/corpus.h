// The differential corpus: solver-like routines, each run as one case of
// corpus_case(index, size) in the optimised and in the reference build.
#pragma once

#include <cstdint>

extern "C" {
uint32_t corpus_case_count();
uint64_t corpus_case(uint32_t index, uint32_t size);
}

namespace corpus {
uint64_t sorting(uint32_t size);
uint64_t searching(uint32_t size);
uint64_t dynamic_programming(uint32_t size);
uint64_t graph_search(uint32_t size);
uint64_t numeric(uint32_t size);
uint64_t vector_kernels(uint32_t size);
uint64_t containers(uint32_t size);
uint64_t text(uint32_t size);
uint64_t failures(uint32_t size);
uint64_t dispatch(uint32_t size);
uint64_t computed_goto(uint32_t size);
uint64_t bytecode(uint32_t size);
uint64_t asm_goto(uint32_t size);
uint64_t irreducible(uint32_t size);
uint64_t dense_switch(uint32_t size);
uint64_t unwinding(uint32_t size);
uint64_t long_loops(uint32_t size);
}  // namespace corpus
