// Page-locked host memory seen from the device, and what the driver knows
// about an address: its range, its kind, its device and host views.
#include "api_support.h"
#include "call_gate.h"
#include "extra_driver_api.h"

using namespace softgpu;

namespace {
MemoryRegistry& memory() { return MemoryRegistry::instance(); }
}  // namespace

extern "C" {

CUresult cuMemAllocHost_v2(void** pp, std::size_t bytesize) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!pp) return CUDA_ERROR_INVALID_VALUE;
  return memory().allocate_host(bytesize, *pp);
}

// The flags of the page-locked allocation that holds `p` (cuMemAllocHost's are 0).
CUresult cuMemHostGetFlags(unsigned int* pFlags, void* p) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!pFlags) return CUDA_ERROR_INVALID_VALUE;
  const auto found = memory().find(reinterpret_cast<uintptr_t>(p));
  if (!found || found->kind != MemoryKind::host) return CUDA_ERROR_INVALID_VALUE;
  *pFlags = found->host_flags;
  return CUDA_SUCCESS;
}

// Host and device share one address space: the device view of page-locked
// memory is its host address.
CUresult cuMemHostGetDevicePointer_v2(CUdeviceptr* pdptr, void* p, unsigned int Flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!pdptr || Flags != 0 || !memory().is_host_allocation(p)) return CUDA_ERROR_INVALID_VALUE;
  *pdptr = CUdeviceptr(reinterpret_cast<uintptr_t>(p));
  return CUDA_SUCCESS;
}

CUresult cuMemHostRegister_v2(void* p, std::size_t bytesize, unsigned int Flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!p || bytesize == 0 || (Flags & ~0xFu) != 0) return CUDA_ERROR_INVALID_VALUE;
  const auto base = reinterpret_cast<uintptr_t>(p);
  // A range that overlaps one the driver already knows is registered already.
  if (memory().find(base) || memory().find(base + bytesize - 1)) return CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED;
  memory().add(MemoryRange{base, bytesize, MemoryKind::registered, nullptr});
  return CUDA_SUCCESS;
}

CUresult cuMemHostRegister(void* p, std::size_t bytesize, unsigned int Flags) {
  return cuMemHostRegister_v2(p, bytesize, Flags);
}

CUresult cuMemHostUnregister(void* p) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  auto range = memory().take(reinterpret_cast<uintptr_t>(p), {MemoryKind::registered});
  if (!range) return CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED;
  Context::primary().wait_idle();  // queued copies may still use it as page-locked memory
  memory().release_storage(*range);
  return CUDA_SUCCESS;
}

CUresult cuMemGetAddressRange_v2(CUdeviceptr* pbase, std::size_t* psize, CUdeviceptr dptr) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  auto found = memory().find(uintptr_t(dptr));
  if (!found || found->kind == MemoryKind::host || found->kind == MemoryKind::registered) return CUDA_ERROR_NOT_FOUND;
  if (pbase) *pbase = found->base;
  if (psize) *psize = found->size;
  return CUDA_SUCCESS;
}

CUresult cuPointerGetAttribute(void* data, int attribute, CUdeviceptr ptr) {
  SOFTGPU_ENTER();
  if (!data) return CUDA_ERROR_INVALID_VALUE;
  auto found = memory().find(uintptr_t(ptr));
  if (!found || found->kind == MemoryKind::module_global)
    return CUDA_ERROR_INVALID_VALUE;  // not memory the driver gave out
  const bool host = found->kind == MemoryKind::host || found->kind == MemoryKind::registered,
             managed = found->kind == MemoryKind::managed;
  switch (attribute) {
    case pointer_attribute_context: *static_cast<CUcontext*>(data) = Context::primary().handle(); return CUDA_SUCCESS;
    case pointer_attribute_memory_type:
      *static_cast<unsigned*>(data) = host ? kMemoryTypeHost : kMemoryTypeDevice;
      return CUDA_SUCCESS;
    case pointer_attribute_device_pointer: *static_cast<CUdeviceptr*>(data) = ptr; return CUDA_SUCCESS;
    case pointer_attribute_host_pointer:
      if (!host && !managed) return CUDA_ERROR_INVALID_VALUE;  // device memory has no host view
      *static_cast<void**>(data) = reinterpret_cast<void*>(uintptr_t(ptr));
      return CUDA_SUCCESS;
    case pointer_attribute_buffer_id: *static_cast<unsigned long long*>(data) = found->base; return CUDA_SUCCESS;
    case pointer_attribute_is_managed: *static_cast<unsigned*>(data) = managed ? 1 : 0; return CUDA_SUCCESS;
    case pointer_attribute_device_ordinal: *static_cast<int*>(data) = 0; return CUDA_SUCCESS;
    case pointer_attribute_range_start_addr: *static_cast<CUdeviceptr*>(data) = found->base; return CUDA_SUCCESS;
    case pointer_attribute_range_size: *static_cast<std::size_t*>(data) = found->size; return CUDA_SUCCESS;
    case pointer_attribute_mapped: *static_cast<unsigned*>(data) = 1; return CUDA_SUCCESS;
    // The synchronous copies and sets already wait for the memory's earlier work.
    case pointer_attribute_sync_memops: *static_cast<int*>(data) = 1; return CUDA_SUCCESS;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
}

// Only the synchronisation of memory operations can be set, and they always synchronise here.
CUresult cuPointerSetAttribute(const void* value, CUpointer_attribute attribute, CUdeviceptr ptr) {
  SOFTGPU_ENTER();
  if (!value || attribute != pointer_attribute_sync_memops) return CUDA_ERROR_INVALID_VALUE;
  auto found = memory().find(uintptr_t(ptr));
  if (!found || found->kind == MemoryKind::host || found->kind == MemoryKind::registered ||
      found->kind == MemoryKind::module_global)
    return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

CUresult cuPointerGetAttributes(unsigned int numAttributes, int* attributes, void** data, CUdeviceptr ptr) {
  SOFTGPU_ENTER();
  if (numAttributes > 0 && (!attributes || !data)) return CUDA_ERROR_INVALID_VALUE;
  const bool known = memory().find(uintptr_t(ptr)).has_value();
  for (unsigned i = 0; i < numAttributes; ++i) {
    if (!data[i]) continue;
    // Unlike the single query, an address the driver does not know is not an
    // error here: its attributes read as empty.
    if (!known) {
      if (attributes[i] == pointer_attribute_memory_type || attributes[i] == pointer_attribute_is_managed ||
          attributes[i] == pointer_attribute_mapped)
        *static_cast<unsigned*>(data[i]) = 0;
      else if (attributes[i] == pointer_attribute_device_ordinal) *static_cast<int*>(data[i]) = -2;
      else if (attributes[i] == pointer_attribute_context) *static_cast<CUcontext*>(data[i]) = nullptr;
      else *static_cast<void**>(data[i]) = nullptr;
      continue;
    }
    const CUresult status = cuPointerGetAttribute(data[i], attributes[i], ptr);
    if (status == CUDA_ERROR_INVALID_VALUE && attributes[i] == pointer_attribute_host_pointer)
      *static_cast<void**>(data[i]) = nullptr;  // device memory: no host view
    else if (status != CUDA_SUCCESS) return status;
  }
  return CUDA_SUCCESS;
}

}  // extern "C"
