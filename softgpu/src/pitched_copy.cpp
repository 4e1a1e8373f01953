#include "pitched_copy.h"

#include <cstring>
#include <utility>

#include "api_support.h"
#include "bulk_memory.h"

namespace softgpu {

namespace {

constexpr unsigned kHostMemory = 1, kDeviceMemory = 2, kArrayMemory = 3, kUnifiedMemory = 4;

uintptr_t address_of(unsigned type, const void* host, CUdeviceptr device) {
  return type == kHostMemory ? reinterpret_cast<uintptr_t>(host) : uintptr_t(device);
}

CUresult check_end(const PitchedCopy::End& end, const PitchedCopy& copy) {
  if (end.memory_type == kArrayMemory) return CUDA_ERROR_NOT_SUPPORTED;  // no CUDA arrays here
  if (end.memory_type != kHostMemory && end.memory_type != kDeviceMemory && end.memory_type != kUnifiedMemory)
    return CUDA_ERROR_INVALID_VALUE;
  if (end.address == 0) return CUDA_ERROR_INVALID_VALUE;
  const bool several_rows = copy.height > 1 || copy.depth > 1;
  if (several_rows && end.pitch < end.x + copy.width) return CUDA_ERROR_INVALID_VALUE;
  if (copy.depth > 1 && end.height < end.y + copy.height) return CUDA_ERROR_INVALID_VALUE;
  if (end.memory_type == kDeviceMemory) {
    // Every byte from the first to the last row touched lies in one allocation.
    const uintptr_t first = end.first_byte(0, 0);
    const uintptr_t last = end.first_byte(copy.height - 1, copy.depth - 1) + copy.width;
    if (!valid_device_range(first, last - first)) return CUDA_ERROR_INVALID_VALUE;
  }
  return CUDA_SUCCESS;
}

bool pageable(const PitchedCopy::End& end) {
  return end.memory_type != kDeviceMemory && !valid_device_range(end.address, 1) &&
         !MemoryRegistry::instance().is_host_allocation(reinterpret_cast<const void*>(end.address));
}

}  // namespace

PitchedCopy pitched_copy_of(const CUDA_MEMCPY2D& c) {
  return PitchedCopy{
      {c.srcMemoryType, address_of(c.srcMemoryType, c.srcHost, c.srcDevice), c.srcXInBytes, c.srcY, 0, c.srcPitch, 0},
      {c.dstMemoryType, address_of(c.dstMemoryType, c.dstHost, c.dstDevice), c.dstXInBytes, c.dstY, 0, c.dstPitch, 0},
      c.WidthInBytes,
      c.Height,
      1};
}

PitchedCopy pitched_copy_of(const CUDA_MEMCPY3D& c) {
  return PitchedCopy{{c.srcMemoryType, address_of(c.srcMemoryType, c.srcHost, c.srcDevice), c.srcXInBytes, c.srcY,
                      c.srcZ, c.srcPitch, c.srcHeight},
                     {c.dstMemoryType, address_of(c.dstMemoryType, c.dstHost, c.dstDevice), c.dstXInBytes, c.dstY,
                      c.dstZ, c.dstPitch, c.dstHeight},
                     c.WidthInBytes,
                     c.Height,
                     c.Depth};
}

CUresult check_pitched_copy(const PitchedCopy& copy) {
  if (copy.width == 0 || copy.height == 0 || copy.depth == 0) return CUDA_SUCCESS;
  if (CUresult status = check_end(copy.src, copy); status != CUDA_SUCCESS) return status;
  return check_end(copy.dst, copy);
}

bool touches_pageable_memory(const PitchedCopy& copy) { return pageable(copy.src) || pageable(copy.dst); }

namespace {

struct PitchedPieces {
  const PitchedCopy& copy;
  bool streaming;
};

// Rows are numbered slice by slice.
void copy_row_piece(const void* context, std::size_t index, std::size_t offset, std::size_t bytes) {
  const PitchedPieces& pieces = *static_cast<const PitchedPieces*>(context);
  const PitchedCopy& copy = pieces.copy;
  const std::size_t row = index % copy.height, slice = index / copy.height;
  copy_bytes(reinterpret_cast<void*>(copy.dst.first_byte(row, slice) + offset),
             reinterpret_cast<const void*>(copy.src.first_byte(row, slice) + offset), bytes, pieces.streaming);
}

// The bytes from an end's first row to the end of its last.
std::pair<uintptr_t, uintptr_t> extent(const PitchedCopy::End& end, const PitchedCopy& copy) {
  return {end.first_byte(0, 0), end.first_byte(copy.height - 1, copy.depth - 1) + copy.width};
}

}  // namespace

void run_pitched_copy(const PitchedCopy& copy) {
  if (copy.width == 0 || copy.height == 0 || copy.depth == 0) return;
  const auto [src_first, src_end] = extent(copy.src, copy);
  const auto [dst_first, dst_end] = extent(copy.dst, copy);
  if (src_first < dst_end && dst_first < src_end) {
    // Overlapping ends: row by row in order on this thread, each row as memmove.
    for (std::size_t slice = 0; slice < copy.depth; ++slice)
      for (std::size_t row = 0; row < copy.height; ++row)
        std::memmove(reinterpret_cast<void*>(copy.dst.first_byte(row, slice)),
                     reinterpret_cast<const void*>(copy.src.first_byte(row, slice)), copy.width);
    return;
  }
  const std::size_t rows = copy.height * copy.depth;
  const PitchedPieces pieces{copy, streams(rows * copy.width)};
  for_row_pieces(rows, copy.width, &copy_row_piece, &pieces);
}

}  // namespace softgpu
