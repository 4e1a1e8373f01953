// Time and plug-in memory of hostile hyperparameter texts through the loaded
// plug-in, and of a solution text that would inflate to a gibibyte. The
// figures mean something in the release preset
// (`build/release/bench/reliability/hostile_input_bench`).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "challenges/vector_search/base64.h"
#include "challenges/vector_search/solution.h"
#include "reliability/plugin_under_test.h"

namespace {

using vorn::reliability::PluginUnderTest;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// An object of numbered members: members(3) is {"0":0,"1":1,"2":2}, and members(0) is {}.
std::string members(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

void run_text(benchmark::State& state, const std::string& text) {
  PluginUnderTest& plugin = PluginUnderTest::get();
  std::int64_t peak = 0;
  for (auto _ : state) {
    // Read before the call, so that the peak leaves out what was already in use; the largest
    // growth of all iterations is reported.
    const std::int64_t in_use = plugin.counters().curr_memory_usage;
    plugin.restart_peak();
    benchmark::DoNotOptimize(plugin.call(text));
    peak = std::max(peak, plugin.counters().max_memory_usage - in_use);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
  state.counters["plugin_peak_bytes"] = double(peak);
  state.counters["text_bytes"] = double(text.size());
}

void BM_MegabyteString(benchmark::State& state) { run_text(state, "{\"k\":\"" + std::string(1 << 20, 'x') + "\"}"); }
void BM_HundredThousandMembers(benchmark::State& state) { run_text(state, members(100'000)); }
void BM_Nested100000Deep(benchmark::State& state) {
  // The innermost array is empty, and the object around the arrays adds one more level.
  run_text(state, "{\"a\":" + repeated("[", 100'000) + repeated("]", 100'000) + "}");
}
// A thousand digits overflow every built-in integer type and exceed the largest double, about
// 1.8e308.
void BM_ThousandDigitNumber(benchmark::State& state) { run_text(state, "{\"n\":" + std::string(1000, '7') + "}"); }

// A gibibyte of zeros as a zlib stream, in base64 (about 1.4 MB of text).
std::string gibibyte_bomb() {
  // Zeroed fields leave the allocator hooks null, which makes zlib use its own.
  z_stream stream{};
  deflateInit(&stream, Z_BEST_COMPRESSION);
  std::vector<std::uint8_t> out, chunk(1 << 16);
  const std::vector<std::uint8_t> block(1 << 20, 0);
  // 1024 passes feed one mebibyte each, the same block every time; the extra pass has no input and
  // only finishes the stream.
  for (int i = 0; i <= 1024; ++i) {
    stream.next_in = const_cast<Bytef*>(block.data());
    stream.avail_in = i < 1024 ? uInt(block.size()) : 0;
    const int flush = i < 1024 ? Z_NO_FLUSH : Z_FINISH;
    do {
      stream.next_out = chunk.data();
      stream.avail_out = uInt(chunk.size());
      deflate(&stream, flush);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return vorn::vector_search::base64_encode(out);
}

void BM_SolutionTextInflatingToAGibibyte(benchmark::State& state) {
  // Static, because the library may call this function several times while settling the iteration
  // count; the costly text is built once, before the timed loop.
  static const std::string kText = gibibyte_bomb();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::vector_search::parse_solution(kText).ok());
  // Throughput counts the base64 text read, not the gibibyte it stands for.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kText.size()));
  state.counters["text_bytes"] = double(kText.size());
}

BENCHMARK(BM_MegabyteString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredThousandMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nested100000Deep)->Unit(benchmark::kMillisecond);
// Microseconds here, since this text is only about a kilobyte long.
BENCHMARK(BM_ThousandDigitNumber)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolutionTextInflatingToAGibibyte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
