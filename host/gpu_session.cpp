#include "host/gpu_session.h"

#include <algorithm>
#include <cstring>

#include "gpu/driver/result/device.h"
#include "gpu/driver/sys/driver_wrappers.h"
#include "host/install_layout.h"
#include "host/round_module.h"

namespace vorn::host {
namespace {

std::string driver_text(const gpu::DriverError& error) { return error.to_string(); }

Outcome<CUdeviceptr> module_global(gpu::CudaModule& module, const char* name) {
  CUdeviceptr address = 0;
  std::size_t bytes = 0;
  if (auto bound = module.context()->bind_to_thread(); !bound.ok()) return fail(bound.error().to_error());
  if (CUresult status = gpu::sys::cuModuleGetGlobal_v2(&address, &bytes, module.handle(), name); status != CUDA_SUCCESS)
    return fail(Error("the host's module has no device global " + std::string(name) + ": " +
                      driver_text(gpu::DriverError(status))));
  if (bytes != sizeof(std::uint64_t))
    return fail(Error("the host's module global " + std::string(name) + " is not 8 bytes"));
  return address;
}

// The fields a solver may look at, from the driver's device attributes; the
// runtime library that would fill the whole record is not needed for them.
Outcome<cudaDeviceProp> device_properties(gpu::CudaContext& context) {
  cudaDeviceProp prop;
  std::memset(&prop, 0, sizeof prop);
  auto name = context.name();
  if (!name.ok()) return fail(name.error().to_error());
  std::memcpy(prop.name, name->data(), std::min(name->size(), sizeof prop.name - 1));
  auto uuid = context.uuid();
  if (!uuid.ok()) return fail(uuid.error().to_error());
  prop.uuid = *uuid;
  auto total = gpu::result::device::total_mem(context.device());
  if (!total.ok()) return fail(total.error().to_error());
  prop.totalGlobalMem = *total;
  struct Field {
    int* field;
    CUdevice_attribute attribute;
  };
  const Field fields[] = {
      {&prop.maxThreadsPerBlock, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK},
      {&prop.maxThreadsDim[0], CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X},
      {&prop.maxThreadsDim[1], CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y},
      {&prop.maxThreadsDim[2], CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z},
      {&prop.maxGridSize[0], CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X},
      {&prop.maxGridSize[1], CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y},
      {&prop.maxGridSize[2], CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z},
      {&prop.warpSize, CU_DEVICE_ATTRIBUTE_WARP_SIZE},
      {&prop.multiProcessorCount, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT},
      {&prop.major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR},
      {&prop.minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR},
  };
  for (const Field& f : fields) {
    auto value = context.attribute(f.attribute);
    if (!value.ok()) return fail(value.error().to_error());
    *f.field = *value;
  }
  auto shared = context.attribute(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK);
  if (!shared.ok()) return fail(shared.error().to_error());
  prop.sharedMemPerBlock = static_cast<std::size_t>(*shared);
  return prop;
}

}  // namespace

Outcome<GpuSession> open_context(const GpuOptions& options) {
  auto count = gpu::CudaContext::device_count();
  if (!count.ok()) return fail(Error("no GPU device can be used: " + driver_text(count.error())));
  if (options.ordinal >= static_cast<std::uint64_t>(*count))
    return fail(Error("there is no GPU device " + std::to_string(options.ordinal) + " (the driver reports " +
                      std::to_string(*count) + ")"));
  auto created = gpu::CudaContext::create(options.ordinal);
  if (!created.ok())
    return fail(Error("cannot create a context on device " + std::to_string(options.ordinal) + ": " +
                      driver_text(created.error())));
  GpuSession session;
  session.context = std::move(created).value();
  session.context->enable_memory_tracking(options.memory_budget);
  session.stream = session.context->fuel_check_stream();
  VORN_TRY_ASSIGN(session.prop, device_properties(*session.context));
  return session;
}

Outcome<void> load_host_module(GpuSession& session, const GpuOptions& options) {
  VORN_TRY_ASSIGN(const std::string path, kernel_module_path(options.device));
  auto loaded = session.context->load_module(gpu::Ptx::from_file(path));
  if (!loaded.ok()) return fail(Error("cannot load the host's module '" + path + "': " + driver_text(loaded.error())));
  session.module = std::move(loaded).value();
  return {};
}

Outcome<void> load_round_module(GpuSession& session, const std::string& path) {
  auto loaded = session.context->load_module(gpu::Ptx::from_file(path));
  if (!loaded.ok()) return fail(Error("cannot load the round's module '" + path + "': " + driver_text(loaded.error())));
  VORN_TRY(check_round_module(*loaded.value(), path));
  session.module = std::move(loaded).value();
  return {};
}

namespace {

Outcome<void> write_module_word(gpu::CudaModule& module, const char* name, std::uint64_t value) {
  VORN_TRY_ASSIGN(const CUdeviceptr address, module_global(module, name));
  if (CUresult status = gpu::sys::cuMemcpyHtoD_v2(address, &value, sizeof value); status != CUDA_SUCCESS)
    return fail(
        Error("cannot set the device global " + std::string(name) + ": " + driver_text(gpu::DriverError(status))));
  return {};
}

Outcome<std::uint64_t> read_module_word(gpu::CudaModule& module, const char* name) {
  VORN_TRY_ASSIGN(const CUdeviceptr address, module_global(module, name));
  std::uint64_t value = 0;
  if (CUresult status = gpu::sys::cuMemcpyDtoH_v2(&value, address, sizeof value); status != CUDA_SUCCESS)
    return fail(
        Error("cannot read the device global " + std::string(name) + ": " + driver_text(gpu::DriverError(status))));
  return value;
}

}  // namespace

Outcome<void> start_device_metering(GpuSession& session, const GpuOptions& options) {
  if (auto done = session.context->synchronize(); !done.ok()) return fail(done.error().to_error());
  VORN_TRY(write_module_word(*session.module, "device_fuel_total", 0));
  VORN_TRY(write_module_word(*session.module, "device_fuel_signature", 0));
  if (options.device_fuel_budget)
    VORN_TRY(write_module_word(*session.module, "device_fuel_budget", *options.device_fuel_budget));
  return {};
}

Outcome<DeviceMetering> read_device_metering(gpu::CudaModule& module) {
  if (auto done = module.context()->synchronize(); !done.ok()) return fail(done.error().to_error());
  DeviceMetering metering;
  VORN_TRY_ASSIGN(metering.fuel_total, read_module_word(module, "device_fuel_total"));
  VORN_TRY_ASSIGN(metering.signature, read_module_word(module, "device_fuel_signature"));
  return metering;
}

}  // namespace vorn::host
