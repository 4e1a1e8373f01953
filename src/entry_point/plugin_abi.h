#pragma once
// The plug-in boundary as host and plug-in both compile it.
//
//   ErrorObject* entry_point(const Challenge* challenge,
//                            const SaveSolution* save_solution,
//                            HyperparameterText hyperparameters,
//                            ControlBlock<CudaModule>* module,
//                            ControlBlock<CudaStream>* stream,
//                            const cudaDeviceProp* prop);
//   void help();
//
// - The result is null for success, or an owned error object (error_object.h)
//   that the host releases.
// - hyperparameters: `data == nullptr` means absent. Otherwise the storage was
//   allocated by the host with ::operator new(capacity) and passes to the
//   library, which releases it with the sized ::operator delete(data, capacity);
//   `length` bytes of UTF-8 text are valid (no NUL terminator is required).
// - module and stream carry one strong reference each, which passes to the
//   library (shared_handle.h).
// - save_solution is borrowed: `save(state, solution)` stores one solution and
//   returns null or an owned error object.
#include <cstdint>

#include "common/error_object.h"
#include "common/shared_handle.h"

struct cudaDeviceProp;

namespace vorn {
namespace gpu {
class CudaModule;
class CudaStream;
}  // namespace gpu
namespace vector_search {
struct Challenge;
struct Solution;
}  // namespace vector_search

struct HyperparameterText {
  char* data;
  std::uint64_t length;
  std::uint64_t capacity;
};

struct SaveSolution {
  void* state;
  ErrorObject* (*save)(void* state, const vector_search::Solution* solution);
};

using EntryPointFn = ErrorObject* (*)(const vector_search::Challenge*, const SaveSolution*, HyperparameterText,
                                      ControlBlock<gpu::CudaModule>*, ControlBlock<gpu::CudaStream>*,
                                      const cudaDeviceProp*);
using HelpFn = void (*)();

}  // namespace vorn

extern "C" {
vorn::ErrorObject* entry_point(const vorn::vector_search::Challenge* challenge, const vorn::SaveSolution* save_solution,
                               vorn::HyperparameterText hyperparameters,
                               vorn::ControlBlock<vorn::gpu::CudaModule>* module,
                               vorn::ControlBlock<vorn::gpu::CudaStream>* stream, const cudaDeviceProp* prop) noexcept;
void help() noexcept;
}
