// The plug-in's two exported functions and the failure barrier around the
// parsing and the solver.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include VORN_SOLVER_HEADER  // the plug-in's solver (vorn_add_solver_plugin)
#include "common/fatal.h"
#include "entry_point/hyperparameter_reader.h"
#include "entry_point/plugin_abi.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "metering/metering_runtime.h"

namespace {

namespace solver = VORN_SOLVER_NAMESPACE;

// Owns the host's hyperparameter storage until it is released.
class TextStorage {
 public:
  explicit TextStorage(vorn::HyperparameterText text) : text_(text) {}
  TextStorage(const TextStorage&) = delete;
  TextStorage& operator=(const TextStorage&) = delete;
  ~TextStorage() { release(); }

  std::string_view view() const { return {text_.data, static_cast<std::size_t>(text_.length)}; }
  void release() {
    if (text_.data == nullptr) return;
    ::operator delete(static_cast<void*>(std::exchange(text_.data, nullptr)), text_.capacity);
  }

 private:
  vorn::HyperparameterText text_;
};

std::optional<vorn::algorithms::HyperparameterMap> parse(vorn::HyperparameterText hyperparameters) {
  if (hyperparameters.data == nullptr) return std::nullopt;
  TextStorage text(hyperparameters);
  auto read = vorn::entry::read_hyperparameters(text.view());
  if (!read.ok()) {
    const vorn::entry::ReaderError& error = read.error();
    vorn::fatal(error.message + " at line " + std::to_string(error.line) + " column " + std::to_string(error.column));
  }
  vorn::algorithms::HyperparameterMap map = std::move(read).value();
  text.release();  // the text is gone before the solver starts
  return map;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) vorn::ErrorObject* entry_point(
    const vorn::vector_search::Challenge* challenge, const vorn::SaveSolution* save_solution,
    vorn::HyperparameterText hyperparameters, vorn::ControlBlock<vorn::gpu::CudaModule>* module_handle,
    vorn::ControlBlock<vorn::gpu::CudaStream>* stream_handle, const cudaDeviceProp* prop) noexcept {
  auto module = vorn::Shared<vorn::gpu::CudaModule>::from_raw(module_handle);
  auto stream = vorn::Shared<vorn::gpu::CudaStream>::from_raw(stream_handle);
  vorn::ErrorObject* result = nullptr;
  try {
    std::optional<vorn::algorithms::HyperparameterMap> map = parse(hyperparameters);
    vorn::Outcome<void> solved =
        solver::solve_challenge(challenge, save_solution, map, std::move(module), std::move(stream), prop);
    map.reset();
    if (!solved.ok()) result = std::move(solved).error().release();
  } catch (...) {
    // Raised fatal failures have reported themselves; anything else thrown
    // (the allocator's failure) is reported here.
    try {
      throw;
    } catch (const vorn::FatalFailure&) {
    } catch (const std::exception& other) {
      vorn::report_fatal_failure(other.what(), vorn::SourcePosition::current());
    }
    // Before the solver was called the references are still ours.
    module.reset();
    stream.reset();
    result = vorn::Error("Panic occurred calling solve_challenge").release();
  }
  __commit_tls();
  return result;
}

extern "C" __attribute__((visibility("default"))) void help() noexcept {
  solver::help();
  __commit_tls();
}
