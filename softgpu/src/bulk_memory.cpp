#include "bulk_memory.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "block_pool.h"
#include "settings.h"

namespace softgpu {

namespace {

// Pieces of 1 MiB rather than larger: the threads that wake last then still
// find work, and all finish close together (a 101 MB byte set took 10 % less
// than in 4 MiB pieces).
constexpr std::size_t kPieceBytes = std::size_t(1) << 20;

// An operation this large streams past the caches (non-temporal stores): it
// would evict them anyway, and a store that misses then costs no read of the
// line first. One thread sets 400 MB at 19.7 GB/s so against 11.3 GB/s with
// memset in 1 MiB pieces; six threads 55 against 35 GB/s, copies 40 against 28.
constexpr std::size_t kStreamingBytes = std::size_t(32) << 20;
constexpr std::size_t kVector = sizeof(__m128i);

// The bytes before the first 16-byte boundary (at most `bytes`).
std::size_t head_bytes(const unsigned char* first, std::size_t bytes) {
  return std::min(bytes, (kVector - reinterpret_cast<uintptr_t>(first) % kVector) % kVector);
}

// Sets [first, first + bytes) to `pattern`, the element's bytes repeated over
// four bytes: `first` and `bytes` are multiples of the element's size, so
// every 16-byte-aligned address starts an element.
void stream_fill(unsigned char* first, std::size_t bytes, uint32_t pattern,
                 void (*plain)(unsigned char*, std::size_t, uint32_t)) {
  const std::size_t head = head_bytes(first, bytes);
  plain(first, head, pattern);
  const __m128i value = _mm_set1_epi32(int(pattern));
  const std::size_t vectors = (bytes - head) / kVector;
  auto* out = reinterpret_cast<__m128i*>(first + head);
  for (std::size_t i = 0; i < vectors; ++i) _mm_stream_si128(out + i, value);
  plain(first + head + vectors * kVector, bytes - head - vectors * kVector, pattern);
}

void stream_copy(unsigned char* dst, const unsigned char* src, std::size_t bytes) {
  const std::size_t head = head_bytes(dst, bytes);
  std::memcpy(dst, src, head);
  const std::size_t vectors = (bytes - head) / kVector;
  auto* out = reinterpret_cast<__m128i*>(dst + head);
  const auto* in = reinterpret_cast<const __m128i*>(src + head);
  std::size_t i = 0;
  for (; i + 4 <= vectors; i += 4) {  // a cache line a turn: its loads first, then its stores
    const __m128i a = _mm_loadu_si128(in + i), b = _mm_loadu_si128(in + i + 1);
    const __m128i c = _mm_loadu_si128(in + i + 2), d = _mm_loadu_si128(in + i + 3);
    _mm_stream_si128(out + i, a);
    _mm_stream_si128(out + i + 1, b);
    _mm_stream_si128(out + i + 2, c);
    _mm_stream_si128(out + i + 3, d);
  }
  for (; i < vectors; ++i) _mm_stream_si128(out + i, _mm_loadu_si128(in + i));
  const std::size_t done = head + vectors * kVector;
  std::memcpy(dst + done, src + done, bytes - done);
}

// How one call's rows are cut: a long row in several pieces, short rows
// several to a piece.
struct Cut {
  std::size_t rows, row_bytes;
  std::size_t pieces_per_row;  // > 1: each piece a part of one row
  std::size_t rows_per_piece;  // > 1: each piece whole rows
  RowPiece piece;
  const void* context;
};

int run_pieces(void* context, uint64_t first, uint64_t end) {
  const Cut& cut = *static_cast<const Cut*>(context);
  for (uint64_t index = first; index < end; ++index) {
    if (cut.pieces_per_row > 1) {
      const std::size_t row = index / cut.pieces_per_row, offset = index % cut.pieces_per_row * kPieceBytes;
      cut.piece(cut.context, row, offset, std::min(kPieceBytes, cut.row_bytes - offset));
      continue;
    }
    const std::size_t last = std::min(cut.rows, (index + 1) * cut.rows_per_piece);
    for (std::size_t row = index * cut.rows_per_piece; row < last; ++row) cut.piece(cut.context, row, 0, cut.row_bytes);
  }
  _mm_sfence();  // streamed stores are seen by all before the operation counts as done
  return 0;
}

// Sets elements of `Element`'s size from a pattern of four bytes.
template <typename Element>
void fill_elements(unsigned char* first, std::size_t bytes, uint32_t pattern) {
  if constexpr (sizeof(Element) == 1) {
    std::memset(first, int(pattern & 0xff), bytes);
  } else {
    auto* elements = reinterpret_cast<Element*>(first);
    std::fill(elements, elements + bytes / sizeof(Element), Element(pattern));
  }
}

// A fill's settings as its pieces use them.
struct FillPieces {
  const Fill& fill;
  uint32_t pattern;
  void (*plain)(unsigned char*, std::size_t, uint32_t);
  bool streaming;
};

void fill_piece(const void* context, std::size_t row, std::size_t offset, std::size_t bytes) {
  const FillPieces& pieces = *static_cast<const FillPieces*>(context);
  unsigned char* first = pieces.fill.base + row * pieces.fill.pitch + offset;
  if (pieces.streaming) stream_fill(first, bytes, pieces.pattern, pieces.plain);
  else pieces.plain(first, bytes, pieces.pattern);
}

struct Copy {
  unsigned char* dst;
  const unsigned char* src;
  bool streaming;
};

void copy_piece(const void* context, std::size_t, std::size_t offset, std::size_t bytes) {
  const Copy& copy = *static_cast<const Copy*>(context);
  copy_bytes(copy.dst + offset, copy.src + offset, bytes, copy.streaming);
}

}  // namespace

bool streams(std::size_t bytes) { return bytes >= kStreamingBytes; }

void copy_bytes(void* dst, const void* src, std::size_t bytes, bool streaming) {
  if (streaming) stream_copy(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), bytes);
  else std::memcpy(dst, src, bytes);
}

void for_row_pieces(std::size_t rows, std::size_t row_bytes, RowPiece piece, const void* context) {
  if (rows == 0 || row_bytes == 0) return;
  const unsigned threads = Settings::instance().threads.load(std::memory_order_relaxed);
  if (threads <= 1 || rows * row_bytes <= kPieceBytes) {
    for (std::size_t row = 0; row < rows; ++row) piece(context, row, 0, row_bytes);
    _mm_sfence();
    return;
  }
  Cut cut{rows, row_bytes, 1, 1, piece, context};
  uint64_t pieces = 0;
  if (row_bytes > kPieceBytes) {
    cut.pieces_per_row = (row_bytes + kPieceBytes - 1) / kPieceBytes;
    pieces = rows * cut.pieces_per_row;
  } else {
    cut.rows_per_piece = kPieceBytes / row_bytes;
    pieces = (rows + cut.rows_per_piece - 1) / cut.rows_per_piece;
  }
  BlockPool::instance().run(pieces, threads, &run_pieces, &cut);
}

void fill_on_all_threads(const Fill& fill) {
  // The element's bytes repeated over four bytes, as they lie in memory.
  uint32_t pattern = fill.value;
  if (fill.element_size == 1) pattern = (pattern & 0xff) * 0x01010101u;
  if (fill.element_size == 2) pattern = (pattern & 0xffff) * 0x00010001u;
  auto* plain = fill.element_size == 1   ? &fill_elements<uint8_t>
                : fill.element_size == 2 ? &fill_elements<uint16_t>
                                         : &fill_elements<uint32_t>;
  const FillPieces pieces{fill, pattern, plain, streams(fill.rows * fill.row_bytes)};
  for_row_pieces(fill.rows, fill.row_bytes, &fill_piece, &pieces);
}

void copy_on_all_threads(void* dst, const void* src, std::size_t bytes) {
  const auto to = reinterpret_cast<uintptr_t>(dst), from = reinterpret_cast<uintptr_t>(src);
  if (to == from || bytes == 0) return;
  if ((to > from ? to - from : from - to) < bytes) {
    std::memmove(dst, src, bytes);
    return;
  }
  const Copy copy{static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), streams(bytes)};
  for_row_pieces(1, bytes, &copy_piece, &copy);
}

}  // namespace softgpu
