#pragma once
// Bulk sets and copies of device memory on every thread of the block pool, as
// a device runs them with all its cores. The work is cut into pieces of about
// 1 MiB (rows, or parts of a long row); a small operation runs on the calling
// thread alone.
#include <cstddef>
#include <cstdint>

namespace softgpu {

// `rows` rows of `row_bytes` bytes each, `pitch` bytes apart, set to a value
// of 1, 2 or 4 bytes repeated (`row_bytes` a multiple of `element_size`, the
// rows aligned to it). A 1-D set is one row.
struct Fill {
  unsigned char* base;
  std::size_t row_bytes, pitch, rows;
  uint32_t value;
  unsigned element_size;
};
void fill_on_all_threads(const Fill& fill);

// memmove's meaning: overlapping ranges are copied as if through a buffer
// (then by one thread, as pieces would overwrite what others still read).
void copy_on_all_threads(void* dst, const void* src, std::size_t bytes);

// True when an operation of `bytes` in all streams past the caches.
bool streams(std::size_t bytes);
// memcpy, with non-temporal stores when `streaming`, for a piece of
// for_row_pieces (which fences them); the ranges must not overlap.
void copy_bytes(void* dst, const void* src, std::size_t bytes, bool streaming);

// Calls piece(row, offset, bytes) for every row's bytes [offset, offset +
// bytes), on the pool when `rows * row_bytes` is large. Pieces of one call run
// concurrently: each must touch only its own bytes.
using RowPiece = void (*)(const void* context, std::size_t row, std::size_t offset, std::size_t bytes);
void for_row_pieces(std::size_t rows, std::size_t row_bytes, RowPiece piece, const void* context);

}  // namespace softgpu
