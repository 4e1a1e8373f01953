#include "host/event_frames.h"

#include "host/child_process.h"

namespace vorn::host {
namespace {

constexpr std::size_t kHeaderBytes = 4;

std::uint32_t read_length(const char* bytes) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kHeaderBytes; ++i)
    length |= std::uint32_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return length;
}

}  // namespace

std::string frame_event(const nlohmann::json& event) {
  const std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string record(kHeaderBytes, '\0');
  for (std::size_t i = 0; i < kHeaderBytes; ++i) record[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  return record + text;
}

bool FrameWriter::write(const nlohmann::json& event) {
  const std::string record = frame_event(event);
  std::lock_guard<std::mutex> hold(lock_);
  return write_all(fd_, record);
}

bool FrameReader::feed(std::string_view bytes, const Handler& handler) {
  if (violation_) return false;
  // Consumed bytes are dropped only when they are the larger part, so every
  // byte is moved a bounded number of times.
  if (start_ > 0 && start_ >= buffer_.size() - start_) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
  while (buffer_.size() - start_ >= kHeaderBytes) {
    const std::uint32_t length = read_length(buffer_.data() + start_);
    if (length > max_record_bytes_) {
      violation_ =
          "an event record of " + std::to_string(length) + " bytes (at most " + std::to_string(max_record_bytes_) + ")";
      return false;
    }
    if (buffer_.size() - start_ - kHeaderBytes < length) break;
    const char* text = buffer_.data() + start_ + kHeaderBytes;
    const nlohmann::json event = nlohmann::json::parse(text, text + length, nullptr, false);
    start_ += kHeaderBytes + length;
    ++records_;
    if (event.is_discarded()) {
      violation_ = "event record " + std::to_string(records_) + " is not JSON";
      return false;
    }
    std::string reason;
    if (!handler(event, reason)) {
      violation_ = "event record " + std::to_string(records_) + ": " + reason;
      return false;
    }
  }
  return true;
}

bool FrameReader::finish() {
  if (violation_) return false;
  if (buffer_.size() > start_) {
    violation_ = "the event stream ends inside a record";
    return false;
  }
  return true;
}

}  // namespace vorn::host
