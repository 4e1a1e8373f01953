#pragma once
// The runtime's state over the driver: the primary context it makes current
// on each calling thread, the module images and the kernels and variables
// the program's host code registered, each thread's last error and launch
// configuration.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime_types.h"

namespace vorn_runtime {

// The status of a driver call as the runtime reports it (the values agree).
inline cudaError_t from_driver(CUresult status) { return cudaError_t(status); }

// Records `status` as the calling thread's last error unless it is success; returns it.
cudaError_t record(cudaError_t status);
cudaError_t take_last_error();
cudaError_t peek_last_error();

// Initialises the driver once and makes the device's primary context current
// on the calling thread; the status that prevents it otherwise.
cudaError_t ensure_context();

// A registered kernel or variable: the image it lives in and its device name.
struct Registered {
  std::size_t image;
  std::string name;
};

class Registry {
 public:
  static Registry& instance();

  std::size_t add_image(const void* data);
  void add_function(std::size_t image, const void* host_stub, const char* name);
  void add_variable(std::size_t image, const void* host_variable, const char* name);

  // The driver's function for a kernel's host stub; cudaErrorInvalidDeviceFunction for an unknown one.
  cudaError_t function(const void* host_stub, CUfunction& out);
  // The device address and size of a variable by its host shadow; cudaErrorInvalidSymbol for an unknown one.
  cudaError_t variable(const void* host_variable, CUdeviceptr& address, std::size_t& bytes);

 private:
  cudaError_t module(std::size_t image, CUmodule& out);  // loaded on first use, under mutex_

  std::mutex mutex_;
  std::vector<const void*> images_;
  std::vector<CUmodule> modules_;
  std::unordered_map<const void*, Registered> functions_, variables_;
  std::unordered_map<const void*, CUfunction> loaded_functions_;
};

// The <<<grid, block, shared, stream>>> of the launch the calling thread is making.
struct CallConfiguration {
  dim3 grid, block;
  std::size_t shared_bytes;
  cudaStream_t stream;
};
void push_configuration(const CallConfiguration& configuration);
bool pop_configuration(CallConfiguration& out);

// True inside a per-thread-default-stream form (_ptds, _ptsz): the null
// stream is then the calling thread's default stream.
bool& per_thread_call();
cudaStream_t default_stream(cudaStream_t stream);

}  // namespace vorn_runtime
