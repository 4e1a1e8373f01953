/*
 * Keeps error, launch and stream state per thread, and one process-wide registry that turns host
 * addresses into driver handles. Registration stores only image pointers and names; a module is
 * loaded when a kernel or variable in it is first looked up, which needs a current context, so
 * ensure_context has to succeed on the thread first. The thread-local state needs no lock, while
 * the registry's tables are guarded by its mutex.
 */
#include "runtime_state.h"

namespace vorn_runtime {

namespace {
thread_local cudaError_t last_error = 0;
thread_local std::vector<CallConfiguration> configurations;
thread_local bool per_thread = false;

constexpr cudaError_t kInvalidDeviceFunction = 98, kInvalidSymbol = 13;
const auto kPerThreadStream = reinterpret_cast<cudaStream_t>(0x2);  // CU_STREAM_PER_THREAD
}  // namespace

cudaError_t record(cudaError_t status) {
  // Success leaves an earlier error in place: after statuses 13 then 0, take_last_error still
  // returns 13, and then 0.
  if (status != 0) last_error = status;
  return status;
}

cudaError_t take_last_error() {
  const cudaError_t status = last_error;
  last_error = 0;
  return status;
}

cudaError_t peek_last_error() { return last_error; }

cudaError_t ensure_context() {
  // Runs once per process even if threads race here; a failure is kept too, so later calls return
  // it without retrying.
  static const CUresult initialised = [] {
    CUresult status = cuInit(0);
    CUcontext primary = nullptr;
    if (status == CUDA_SUCCESS) status = cuDevicePrimaryCtxRetain(&primary, 0);
    return status;
  }();
  if (initialised != CUDA_SUCCESS) return from_driver(initialised);
  CUcontext current = nullptr;
  if (CUresult status = cuCtxGetCurrent(&current); status) return from_driver(status);
  // A context that is already current stays, whichever it is.
  if (current) return 0;
  CUcontext primary = nullptr;
  // Retaining again is how this thread gets the handle, as the lambda's copy was local.
  if (CUresult status = cuDevicePrimaryCtxRetain(&primary, 0); status) return from_driver(status);
  cuDevicePrimaryCtxRelease_v2(0);  // the first retain above keeps it for the process
  return from_driver(cuCtxSetCurrent(primary));
}

Registry& Registry::instance() {
  static Registry* registry = new Registry;  // registrations run before main and stay until exit
  return *registry;
}

std::size_t Registry::add_image(const void* data) {
  std::lock_guard lock(mutex_);
  images_.push_back(data);
  // Grows in step with images_, so one index serves both; null means not loaded yet.
  modules_.push_back(nullptr);
  return images_.size() - 1;
}

void Registry::add_function(std::size_t image, const void* host_stub, const char* name) {
  std::lock_guard lock(mutex_);
  functions_[host_stub] = {image, name};
}

void Registry::add_variable(std::size_t image, const void* host_variable, const char* name) {
  std::lock_guard lock(mutex_);
  variables_[host_variable] = {image, name};
}

// The caller must already hold mutex_, which is not recursive, so locking here would deadlock.
cudaError_t Registry::module(std::size_t image, CUmodule& out) {
  if (!modules_[image]) {
    if (CUresult status = cuModuleLoadData(&modules_[image], images_[image]); status) return from_driver(status);
  }
  out = modules_[image];
  return 0;
}

cudaError_t Registry::function(const void* host_stub, CUfunction& out) {
  std::lock_guard lock(mutex_);
  if (auto loaded = loaded_functions_.find(host_stub); loaded != loaded_functions_.end()) {
    out = loaded->second;
    return 0;
  }
  auto found = functions_.find(host_stub);
  if (found == functions_.end()) return kInvalidDeviceFunction;
  CUmodule loaded_module = nullptr;
  // A load failure keeps the driver's status, unlike a name missing from the module, which becomes
  // kInvalidDeviceFunction.
  if (cudaError_t status = module(found->second.image, loaded_module); status) return status;
  if (cuModuleGetFunction(&out, loaded_module, found->second.name.c_str()) != CUDA_SUCCESS)
    return kInvalidDeviceFunction;
  loaded_functions_[host_stub] = out;
  return 0;
}

cudaError_t Registry::variable(const void* host_variable, CUdeviceptr& address, std::size_t& bytes) {
  std::lock_guard lock(mutex_);
  auto found = variables_.find(host_variable);
  if (found == variables_.end()) return kInvalidSymbol;
  CUmodule loaded_module = nullptr;
  if (cudaError_t status = module(found->second.image, loaded_module); status) return status;
  if (cuModuleGetGlobal_v2(&address, &bytes, loaded_module, found->second.name.c_str()) != CUDA_SUCCESS)
    return kInvalidSymbol;
  return 0;
}

void push_configuration(const CallConfiguration& configuration) { configurations.push_back(configuration); }

// Takes the most recent push first; when there is none, `out` is left untouched.
bool pop_configuration(CallConfiguration& out) {
  if (configurations.empty()) return false;
  out = configurations.back();
  configurations.pop_back();
  return true;
}

bool& per_thread_call() { return per_thread; }

// An explicit stream passes through unchanged, even in a per-thread call.
cudaStream_t default_stream(cudaStream_t stream) { return !stream && per_thread ? kPerThreadStream : stream; }

}  // namespace vorn_runtime
