#pragma once
// Test controls of the software GPU. They are not part of the driver API.
//
// The software GPU (libcuda.so.1) exports the C functions below. Tests link
// the static helper `softgpu_control`, whose C++ functions find them at run
// time in the already loaded libcuda.so.1, so a test never links the driver.
//
// Environment equivalents, read when the library is first used (for child
// processes):
//   SOFTGPU_TRACE=1                      start with the call trace on
//   SOFTGPU_FAULTS=name:nth:status,...   e.g. "cuMemAllocAsync:2:2" fails the
//                                        second cuMemAllocAsync with status 2
//   SOFTGPU_TOTAL_MEMORY=bytes[K|M|G]    device memory
//   SOFTGPU_MEMORY_POOLS=0               the device reports no memory pools
//   SOFTGPU_THREADS=n                    CPU threads running a grid's blocks
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <string_view>
#include <vector>
extern "C" {
#endif

// The call trace: the names of the driver functions called, in order.
void softgpu_trace_enable(int enabled);
void softgpu_trace_clear(void);
// Copies the trace (one name per line) into buffer, NUL-terminated and cut to
// capacity; returns the length of the whole trace.
size_t softgpu_trace_read(char* buffer, size_t capacity);
// The device addresses given to cuMemFree and cuMemFreeAsync while tracing,
// in call order (cleared with the trace): copies up to capacity of them and
// returns how many there are.
size_t softgpu_trace_releases(unsigned long long* addresses, size_t capacity);

// The nth call (1 = the next) of `function` from now on returns `status`
// without doing anything. Faults for one function fall due in arming order.
void softgpu_fault_inject(const char* function, unsigned int nth, unsigned int status);
void softgpu_fault_clear(void);

// Live objects of a kind: "allocations", "streams", "events", "modules",
// "contexts", "graphs", "graph_execs", "external_memory"; -1 for an unknown kind.
long long softgpu_live_objects(const char* kind);

// Kernel launches submitted since the library was loaded: of every module
// (module null), of one module (a CUmodule; kernel null) or of one of its
// kernels by name. A graph's kernel node counts once, when it is added.
unsigned long long softgpu_launch_count(void* module, const char* kernel);
// The device fuel of a metered module's kernel: the module's device_fuel_total
// across each of its launches that ran while no other launch of the module
// did (the finalize kernel's is the GPU layer's charges it hands over), and
// the launches whose fuel was mixed with others'. 0 for a module or kernel
// it does not know (or one never looked up), 1 otherwise.
int softgpu_kernel_device_fuel(void* module, const char* kernel, unsigned long long* fuel,
                               unsigned long long* mixed_launches);
// The name of a module's index-th kernel (as cuModuleGetFunction knows it),
// null past the last one; valid while the module is loaded.
const char* softgpu_module_kernel(void* module, size_t index);

// Device settings (see the environment equivalents above).
void softgpu_set_memory_pools(int supported);
void softgpu_set_total_memory(unsigned long long bytes);
void softgpu_set_threads(unsigned int threads);

#ifdef __cplusplus
}  // extern "C"

namespace softgpu::control {

// True when a software GPU is loaded in this process.
bool available();

void set_tracing(bool enabled);
void clear_trace();
std::vector<std::string> trace();
std::vector<uint64_t> traced_releases();

void fail_call(std::string_view function, unsigned nth, unsigned status);
void clear_faults();

int64_t live_objects(std::string_view kind);

void set_memory_pools(bool supported);
void set_total_memory(uint64_t bytes);
void set_threads(unsigned threads);

}  // namespace softgpu::control
#endif
