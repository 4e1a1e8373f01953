// The host's reader of a round child's event stream on arbitrary bytes, fed
// in chunks whose sizes the first byte picks. The reader must never crash,
// must stop for good at a violation with a reason, and every event it takes
// must leave a record the host can report.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/call_record.h"
#include "host/event_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::host;
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Small records, so that the fuzzer reaches the limit.
  FrameReader reader(4096);
  CallRecord record;
  const FrameReader::Handler handler = [&](const nlohmann::json& event, std::string& reason) {
    const bool taken = apply_event(record, event, reason);
    if (!taken && reason.empty()) std::abort();  // a refusal says why
    return taken;
  };
  bool open = true;
  while (!stream.empty()) {
    const std::string_view part = stream.substr(0, chunk);
    stream.remove_prefix(part.size());
    const bool fed = reader.feed(part, handler);
    if (!open && fed) std::abort();  // a violation is for good
    open = fed;
  }
  const bool finished = reader.finish();
  if (finished == reader.violation().has_value()) std::abort();
  if (record.returned && !record.after) std::abort();
  if (record.host_failure && record.loading) std::abort();  // the plug-in's stage cannot blame the host
  return 0;
}
