#include "control_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace softgpu {

void ControlState::record_call(const char* function) {
  std::lock_guard lock(mutex_);
  trace_.emplace_back(function);
}

void ControlState::record_release(std::uint64_t address) {
  std::lock_guard lock(mutex_);
  releases_.push_back(address);
}

void ControlState::clear_trace() {
  std::lock_guard lock(mutex_);
  trace_.clear();
  releases_.clear();
}

std::vector<std::uint64_t> ControlState::releases() {
  std::lock_guard lock(mutex_);
  return releases_;
}

std::string ControlState::trace_text() {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& name : trace_) {
    text += name;
    text += '\n';
  }
  return text;
}

void ControlState::arm_fault(std::string function, unsigned nth, CUresult status) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{std::move(function), nth == 0 ? 1 : nth, status});
  faults_armed.store(true, std::memory_order_relaxed);
}

void ControlState::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  faults_armed.store(false, std::memory_order_relaxed);
}

CUresult ControlState::take_fault(const char* function) {
  std::lock_guard lock(mutex_);
  CUresult result = CUDA_SUCCESS;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->function != function) continue;
    if (--it->remaining == 0) {
      result = it->status;
      faults_.erase(it);
    }
    break;  // one armed fault per call: the earliest armed for this function
  }
  faults_armed.store(!faults_.empty(), std::memory_order_relaxed);
  return result;
}

void ControlState::load_environment() {
  if (const char* trace = std::getenv("SOFTGPU_TRACE"); trace && std::strcmp(trace, "0") != 0 && *trace)
    tracing.store(true);
  const char* spec = std::getenv("SOFTGPU_FAULTS");
  if (!spec) return;
  std::string text(spec);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    start = end + 1;
    std::size_t first = item.find(':');
    std::size_t second = first == std::string::npos ? first : item.find(':', first + 1);
    char* rest = nullptr;
    if (second == std::string::npos) {
      std::fprintf(stderr, "softgpu: ignoring malformed SOFTGPU_FAULTS entry \"%s\" (want name:nth:status)\n",
                   item.c_str());
      continue;
    }
    unsigned long nth = std::strtoul(item.c_str() + first + 1, &rest, 10);
    bool nth_ok = rest == item.c_str() + second;
    unsigned long status = std::strtoul(item.c_str() + second + 1, &rest, 10);
    if (!nth_ok || *rest != '\0' || first == 0) {
      std::fprintf(stderr, "softgpu: ignoring malformed SOFTGPU_FAULTS entry \"%s\" (want name:nth:status)\n",
                   item.c_str());
      continue;
    }
    faults_.push_back(Fault{item.substr(0, first), unsigned(nth == 0 ? 1 : nth), CUresult(status)});
  }
  faults_armed.store(!faults_.empty());
}

}  // namespace softgpu
