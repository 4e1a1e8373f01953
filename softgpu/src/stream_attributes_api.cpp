// Stream attributes: the values a stream keeps for its launches (access
// policy window, synchronisation policy, priority, memory synchronisation
// domain and its map). They are kept and answered; the CPU has no L2
// persistence or sync domains for them to steer.
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "api_support.h"
#include "call_gate.h"

using namespace softgpu;

namespace {

// CUlaunchAttributeID values valid for streams.
constexpr int kAccessPolicyWindow = 1, kSynchronizationPolicy = 3, kPriority = 8, kMemSyncDomainMap = 9,
              kMemSyncDomain = 10;
constexpr std::size_t kValueBytes = 64;  // CUlaunchAttributeValue
using Value = std::array<unsigned char, kValueBytes>;

bool stream_attribute(int attribute) {
  return attribute == kAccessPolicyWindow || attribute == kSynchronizationPolicy || attribute == kPriority ||
         attribute == kMemSyncDomainMap || attribute == kMemSyncDomain;
}

// By stream id (never reused) and attribute; an attribute never set reads as zeros.
class StreamAttributes {
 public:
  static StreamAttributes& instance() {
    static auto* attributes = new StreamAttributes;  // reachable until the process ends
    return *attributes;
  }
  Value get(uint64_t stream, int attribute) {
    std::lock_guard lock(mutex_);
    auto found = values_.find({stream, attribute});
    return found == values_.end() ? Value{} : found->second;
  }
  void set(uint64_t stream, int attribute, const Value& value) {
    std::lock_guard lock(mutex_);
    values_[{stream, attribute}] = value;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<uint64_t, int>, Value> values_;
};

}  // namespace

extern "C" {

CUresult cuStreamGetAttribute(CUstream hStream, CUstreamAttrID attr, CUstreamAttrValue* value_out) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!value_out || !stream_attribute(attr)) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  const Value value = StreamAttributes::instance().get(stream->id(), attr);
  std::memcpy(value_out, value.data(), kValueBytes);
  return CUDA_SUCCESS;
}

CUresult cuStreamSetAttribute(CUstream hStream, CUstreamAttrID attr, const CUstreamAttrValue* value) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!value || !stream_attribute(attr)) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  Value copy;
  std::memcpy(copy.data(), value, kValueBytes);
  StreamAttributes::instance().set(stream->id(), attr, copy);
  return CUDA_SUCCESS;
}

CUresult cuStreamCopyAttributes(CUstream dst, CUstream src) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  SOFTGPU_RESOLVE_STREAM(src, from);
  SOFTGPU_RESOLVE_STREAM(dst, to);
  StreamAttributes& attributes = StreamAttributes::instance();
  for (int attribute : {kAccessPolicyWindow, kSynchronizationPolicy, kPriority, kMemSyncDomainMap, kMemSyncDomain})
    attributes.set(to->id(), attribute, attributes.get(from->id(), attribute));
  return CUDA_SUCCESS;
}

}  // extern "C"
