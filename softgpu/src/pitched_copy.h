#pragma once
// 1-, 2- and 3-D copies between host and device memory with pitches, as
// cuMemcpy2D/3D and graph copy nodes describe them.
#include <cstddef>
#include <cstdint>

#include "extra_driver_api.h"

namespace softgpu {

struct PitchedCopy {
  struct End {
    unsigned memory_type;  // CUmemorytype
    uintptr_t address;
    std::size_t x, y, z, pitch, height;
    uintptr_t first_byte(std::size_t row, std::size_t slice) const {
      return address + x + (y + row) * pitch + (z + slice) * pitch * height;
    }
  };
  End src, dst;
  std::size_t width, height, depth;
};

PitchedCopy pitched_copy_of(const CUDA_MEMCPY2D& copy);
PitchedCopy pitched_copy_of(const CUDA_MEMCPY3D& copy);

// CUDA_SUCCESS when both ends are valid: device ends inside live allocations,
// host ends non-null, rows no wider than their pitch; arrays are refused.
CUresult check_pitched_copy(const PitchedCopy& copy);
// True when an end is host memory the driver did not allocate (pageable).
bool touches_pageable_memory(const PitchedCopy& copy);
void run_pitched_copy(const PitchedCopy& copy);

}  // namespace softgpu
