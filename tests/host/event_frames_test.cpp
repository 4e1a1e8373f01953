// The framed event protocol on its own: concurrent writers lose nothing and
// never interleave, a broken stream stops the reader where it breaks with
// what came before kept, and the record refuses events out of their order.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "host/call_record.h"
#include "host/child_process.h"
#include "host/event_frames.h"

namespace vorn::host {
namespace {

// Turns JSON text into the bytes of one framed record, so that the streams below can be joined,
// cut and damaged as plain strings.
std::string record_of(const std::string& text) { return frame_event(nlohmann::json::parse(text)); }

// Events long enough that a single write of one could be split by the kernel.
TEST(EventFrames, ConcurrentWritersLoseAndInterleaveNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  auto channel = make_channel();
  ASSERT_TRUE(channel.ok());
  std::set<std::pair<int, int>> received;
  // The reader has to run alongside the writers. The 400 events carry about 4 MB of padding, and
  // once the channel is full a write blocks until someone reads, so joining the writers first
  // could hang.
  std::thread reader_thread([&] {
    FrameReader reader;
    char buffer[4096];
    // The buffer is smaller than one event, so every record reaches the reader in several pieces.
    for (long got; (got = read_some(channel->read.get(), buffer, sizeof buffer)) > 0;)
      reader.feed({buffer, static_cast<std::size_t>(got)}, [&](const nlohmann::json& event, std::string&) {
        received.emplace(event["thread"].get<int>(), event["k"].get<int>());
        // Returning false refuses the event, which makes finish() fail, so padding of the wrong
        // length is caught as well as a lost event.
        return event["padding"].get<std::string>().size() == 10000;
      });
    EXPECT_TRUE(reader.finish()) << reader.violation().value_or("");
  });
  {
    FrameWriter writer(channel->write.get());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) writer.write({{"thread", t}, {"k", k}, {"padding", std::string(10000, 'p')}});
      });
    for (std::thread& writer_thread : writers) writer_thread.join();
  }
  // Closing the write end is what lets the reader see the end of the stream; without it the join
  // below would wait forever. It must come after the writers are joined and the FrameWriter using
  // the descriptor is gone.
  channel->write.reset();
  reader_thread.join();
  EXPECT_EQ(received.size(), std::size_t(kThreads * kEach));
}

struct BrokenStream {
  const char* name;
  std::string bytes;
  std::size_t events_kept;
  const char* violation_part;
};

TEST(EventFrames, ABrokenStreamStopsWhereItBreaksAndKeepsWhatCameBefore) {
  const std::string good = record_of(R"({"n": 1})") + record_of(R"({"n": 2})");
  // The length 5, as four little-endian bytes, matches "{nope", so the framing is right and only
  // the JSON is bad. The explicit 4 is needed because the literal contains zero bytes, at which a
  // plain C string would end.
  const std::string junk_record = std::string("\x05\x00\x00\x00", 4) + "{nope";
  // The oversized length ff ff ff 7f reads as 0x7fffffff, or 2147483647. The cut-off record keeps
  // its 4 length bytes and 2 bytes of JSON. Two rows have a good record after the break, which
  // must not raise the count beyond 2.
  const std::vector<BrokenStream> cases = {
      {"oversized record", good + std::string("\xff\xff\xff\x7f", 4) + "{}", 2, "2147483647 bytes"},
      {"not JSON", good + junk_record + record_of(R"({"n": 3})"), 2, "record 3 is not JSON"},
      {"cut off", good + record_of(R"({"n": 3})").substr(0, 6), 2, "ends inside a record"},
      {"refused event", good + record_of(R"({"refuse": true})") + record_of(R"({"n": 4})"), 2, "record 3: refused"},
  };
  for (const BrokenStream& broken : cases) {
    SCOPED_TRACE(broken.name);
    // Whole, and a byte at a time: the reader sees the same stream.
    for (const std::size_t chunk : {broken.bytes.size(), std::size_t(1)}) {
      FrameReader reader(1 << 20);
      std::size_t kept = 0;
      const FrameReader::Handler handler = [&](const nlohmann::json& event, std::string& reason) {
        if (event.contains("refuse")) {
          reason = "refused";
          return false;
        }
        ++kept;
        return true;
      };
      // At one byte a time, feed is still called after the break, so a reader that has stopped
      // must ignore further input.
      for (std::size_t at = 0; at < broken.bytes.size(); at += chunk)
        reader.feed(std::string_view(broken.bytes).substr(at, chunk), handler);
      EXPECT_FALSE(reader.finish());
      EXPECT_EQ(kept, broken.events_kept);
      ASSERT_TRUE(reader.violation().has_value());
      EXPECT_NE(reader.violation()->find(broken.violation_part), std::string::npos) << *reader.violation();
    }
  }
}

TEST(EventFrames, TextThatIsNotUtf8IsWrittenReplaced) {
  // The literals are split because b is a hexadecimal digit and would otherwise become part of the
  // \xff escape. The expected bytes EF BF BD are U+FFFD, the Unicode replacement character.
  FrameReader reader;
  std::string text;
  reader.feed(frame_event({{"t",
                            "a\xff"
                            "b"}}),
              [&](const nlohmann::json& event, std::string&) {
                text = event["t"].get<std::string>();
                return true;
              });
  EXPECT_EQ(text,
            "a\xEF\xBF\xBD"
            "b");
}

// Events in an order the host's code never emits are refused, and a host
// failure is believed only before the plug-in was loaded.
TEST(CallRecordEvents, EventsOutOfOrderAreRefused) {
  const nlohmann::json counters = snapshot_to_json(CounterSnapshot{});
  const nlohmann::json returned =
      returned_event(std::nullopt, CounterSnapshot{}, std::nullopt, std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    std::vector<nlohmann::json> accepted;
    nlohmann::json refused;
  };
  const std::vector<Case> cases = {
      {"host failure after loading", {loading_event()}, host_failure_event("the host's GPU is broken")},
      {"solution before the call", {loading_event()}, solution_event("x")},
      {"before without loading", {}, counters_before_event(CounterSnapshot{})},
      {"event after returning",
       {loading_event(), counters_before_event(CounterSnapshot{}), returned},
       solution_event("x")},
      {"second return", {loading_event(), counters_before_event(CounterSnapshot{}), returned}, returned},
      {"counter of the wrong type",
       {loading_event()},
       {{"event", "before"},
        {"counters",
         [&] {
           // Only this one counter is changed, to a fraction, so the refusal can't come from a
           // missing field.
           nlohmann::json wrong = counters;
           wrong["__fuel_remaining"] = 1.5;
           return wrong;
         }()}}},
      {"unknown kind", {}, {{"event", "finished"}}},
      {"phase with a negative time", {}, phase_event("call", -1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh record, because what apply_event accepts depends on the events
    // already applied to it. The accepted events are asserted first, so a refusal is known to come
    // from the last one.
    CallRecord record;
    std::string reason;
    for (const nlohmann::json& event : c.accepted) ASSERT_TRUE(apply_event(record, event, reason)) << reason;
    EXPECT_FALSE(apply_event(record, c.refused, reason));
    EXPECT_FALSE(reason.empty());
  }
}

}  // namespace
}  // namespace vorn::host
