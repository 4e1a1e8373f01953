#pragma once
// State behind the test controls: the call trace and the armed faults.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cuda_abi/driver_types.h"

namespace softgpu {

class ControlState {
 public:
  // Inline: every entry point asks.
  static ControlState& instance() {
    static ControlState* state = [] {
      auto* made = new ControlState;  // never destroyed: driver calls may come during exit
      made->load_environment();
      return made;
    }();
    return *state;
  }

  std::atomic<bool> tracing{false};
  std::atomic<bool> faults_armed{false};

  void record_call(const char* function);
  // The device address a cuMemFree or cuMemFreeAsync was given, in call order.
  void record_release(std::uint64_t address);
  void clear_trace();        // the calls and the releases
  std::string trace_text();  // one function name per line
  std::vector<std::uint64_t> releases();

  // The nth call (1 = the next one) of `function` from now on fails with `status`.
  void arm_fault(std::string function, unsigned nth, CUresult status);
  void clear_faults();
  CUresult take_fault(const char* function);

  // Reads SOFTGPU_FAULTS ("name:nth:status,...") and SOFTGPU_TRACE once.
  void load_environment();

 private:
  struct Fault {
    std::string function;
    unsigned remaining;
    CUresult status;
  };
  std::mutex mutex_;
  std::vector<std::string> trace_;
  std::vector<std::uint64_t> releases_;
  std::vector<Fault> faults_;
};

}  // namespace softgpu
