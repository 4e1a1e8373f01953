// Solution texts that inflate far beyond their size: the reader stops at its
// limit with a clear error and its heap use stays near the limit, however
// much the text would decompress to.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "challenges/vector_search/base64.h"
#include "challenges/vector_search/solution.h"
#include "heap_peak.h"

namespace vorn::vector_search {
namespace {

// A zlib stream of `header` followed by `zeros` zero bytes, compressed a
// mebibyte at a time so that the raw bytes are never held.
std::vector<std::uint8_t> compressed_zeros(const std::vector<std::uint8_t>& header, std::uint64_t zeros) {
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(1 << 16);
  const std::vector<std::uint8_t> block(1 << 20, 0);
  auto pump = [&](const std::uint8_t* data, std::size_t size, int flush) {
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    do {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  };
  pump(header.data(), header.size(), Z_NO_FLUSH);
  for (std::uint64_t left = zeros; left > 0;) {
    const std::size_t now = left < block.size() ? std::size_t(left) : block.size();
    pump(block.data(), now, Z_NO_FLUSH);
    left -= now;
  }
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&stream);
  return out;
}

std::vector<std::uint8_t> le_u64(std::uint64_t value) {
  std::vector<std::uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = std::uint8_t(value >> (8 * i));
  return bytes;
}

constexpr std::int64_t kHeapBound = 8 << 20;  // text, decoded bytes and the record at its limit, with room

TEST(HostileSolutionText, InflationStopsAtTheLimitWithBoundedHeap) {
  const std::string limit_error = "invalid solution text: decompressed record exceeds the limit of " +
                                  std::to_string(kMaxSolutionRecordBytes) + " bytes";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> header;
    std::uint64_t zeros;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"a gibibyte of zeros", {}, std::uint64_t{1} << 30, limit_error},
      {"the largest count and a gibibyte of entries", le_u64(kMaxSolutionEntries), std::uint64_t{1} << 30, limit_error},
      {"one entry past the largest solution", le_u64(kMaxSolutionEntries + 1), 8 * (kMaxSolutionEntries + 1),
       limit_error},
      {"the largest solution", le_u64(kMaxSolutionEntries), 8 * kMaxSolutionEntries, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = base64_encode(compressed_zeros(c.header, c.zeros));
    ASSERT_LT(text.size(), std::size_t{4} << 20) << "the fixture is not a bomb";
    Outcome<Solution> solution = fail(Error("not read"));
    const std::int64_t peak = reliability::heap_peak_of([&] { solution = parse_solution(text); });
    if (c.error.empty()) {
      ASSERT_TRUE(solution.ok()) << solution.error().message();
      EXPECT_EQ(solution.value().indexes.size(), kMaxSolutionEntries);
    } else {
      ASSERT_FALSE(solution.ok());
      EXPECT_EQ(solution.error().message(), c.error);
    }
    if (reliability::heap_peak_available()) EXPECT_LE(peak, kHeapBound);
  }
}

}  // namespace
}  // namespace vorn::vector_search
