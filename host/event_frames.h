#pragma once
// The framed event protocol between a round's child and the host. Each event
// is one record: its byte length as 4 bytes little-endian, then that many
// bytes of JSON text. The child writes every record whole, under one lock, so
// events of concurrent threads never interleave whatever their size; the
// parent parses records as they complete, in time linear in the bytes read.
// A record that is too long, not JSON, or cut off by the end of the stream is
// a protocol violation: the reader stops there, keeping what came before.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::host {

// No event the host emits comes near it: the largest solution text of the
// largest track is about 1.9 MB.
inline constexpr std::uint32_t kMaxEventBytes = 8u << 20;

// The record of one event. Text that is not UTF-8 is written with U+FFFD in
// place of each invalid sequence.
std::string frame_event(const nlohmann::json& event);

// Writes records to a descriptor from any number of threads.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  // False once the reader is gone.
  bool write(const nlohmann::json& event);

 private:
  std::mutex lock_;
  int fd_;
};

class FrameReader {
 public:
  // Called for each complete record; false rejects the event, which ends the
  // stream as a protocol violation with `reason`.
  using Handler = std::function<bool(const nlohmann::json& event, std::string& reason)>;

  explicit FrameReader(std::uint32_t max_record_bytes = kMaxEventBytes) : max_record_bytes_(max_record_bytes) {}

  // Takes the next bytes of the stream. False once the stream is in violation.
  bool feed(std::string_view bytes, const Handler& handler);
  // At the end of the stream: a partial record is a violation.
  bool finish();

  const std::optional<std::string>& violation() const { return violation_; }
  std::uint64_t records() const { return records_; }

 private:
  std::uint32_t max_record_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of `buffer_` not yet consumed
  std::uint64_t records_ = 0;
  std::optional<std::string> violation_;
};

}  // namespace vorn::host
