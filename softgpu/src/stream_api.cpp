// Streams, host functions, events and the ordering between them.
#include <algorithm>
#include <optional>

#include "api_support.h"
#include "call_gate.h"
#include "event.h"
#include "extra_driver_api.h"
#include "graph.h"
#include "live_objects.h"

using namespace softgpu;

namespace {

void record_on(const std::shared_ptr<Event>& event, Stream& stream) {
  // Without timing a record is only a position: nothing is queued.
  std::shared_ptr<std::atomic<int64_t>> reached_at;
  StreamPoint point;
  if (event->timing()) {
    reached_at = std::make_shared<std::atomic<int64_t>>(-1);
    point = stream.point(current_context()->enqueue(stream, [reached_at] { reached_at->store(steady_now_ns()); }));
  } else {
    point = stream.tail();
  }
  std::lock_guard lock(event->mutex);
  event->recorded = true;
  event->point = std::move(point);
  event->reached_at = std::move(reached_at);
  event->captured.reset();
}

}  // namespace

extern "C" {

CUresult cuStreamCreate(CUstream* phStream, unsigned int Flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!phStream || (Flags & ~CU_STREAM_NON_BLOCKING) != 0) return CUDA_ERROR_INVALID_VALUE;
  *phStream = reinterpret_cast<CUstream>(current_context()->create_stream(Flags));
  count_created(ObjectKind::streams);
  return CUDA_SUCCESS;
}

CUresult cuStreamDestroy_v2(CUstream hStream) {
  SOFTGPU_ENTER();
  if (!hStream || !Context::primary().destroy_stream(reinterpret_cast<Stream*>(hStream)))
    return CUDA_ERROR_INVALID_HANDLE;
  count_destroyed(ObjectKind::streams);
  return CUDA_SUCCESS;
}

CUresult cuStreamSynchronize(CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  SOFTGPU_TRY(refuse_during_capture(*stream));
  stream->synchronize();
  return current_context()->sticky_error();
}

CUresult cuStreamQuery(CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  SOFTGPU_TRY(refuse_during_capture(*stream));
  // Once idle, a failure of its earlier work is reported here too.
  return stream->idle() ? current_context()->sticky_error() : CUDA_ERROR_NOT_READY;
}

CUresult cuStreamWaitEvent(CUstream hStream, CUevent hEvent, unsigned int Flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  auto event = EventRegistry::instance().find(hEvent);
  if (!event) return CUDA_ERROR_INVALID_HANDLE;
  if (Flags != 0 && Flags != 1) return CUDA_ERROR_INVALID_VALUE;
  StreamPoint point;
  std::optional<CapturedRecord> captured;
  const bool stream_captures = stream->capturing.load(std::memory_order_acquire);
  {
    std::lock_guard lock(event->mutex);
    if (!event->recorded) return CUDA_SUCCESS;  // nothing to wait for
    // A point of the waiting stream itself is already in its order.
    if (!event->captured && !stream_captures && event->point.progress.get() == stream->progress()) return CUDA_SUCCESS;
    point = event->point;
    captured = event->captured;
  }
  Context& context = *current_context();
  std::shared_ptr<Capture> recorded_in = captured ? captured->capture.lock() : nullptr;
  if (captured && !recorded_in) return CUDA_SUCCESS;  // recorded into a finished capture: marks no point of any queue
  if (captured || stream_captures) {
    std::lock_guard lock(stream->capture_mutex);
    std::shared_ptr<Capture> capture = stream->capture;
    if (capture && capture != recorded_in) {
      if (!recorded_in && point.reached()) return CUDA_SUCCESS;  // already done: orders nothing
      std::lock_guard capture_lock(capture->mutex);
      capture->invalidated = true;  // work outside the capture cannot order it
      return CUDA_ERROR_STREAM_CAPTURE_ISOLATION;
    }
    if (recorded_in) {
      // The waiting stream joins the capture (a fork) or, already in it, takes
      // the recorded work as a dependency (a join when it is the origin).
      std::lock_guard capture_lock(recorded_in->mutex);
      if (recorded_in->ended) return CUDA_SUCCESS;
      auto [member, forked] = recorded_in->members.try_emplace(stream);
      if (forked) {
        member->second.work = 1;
        stream->set_capture(recorded_in);
      }
      auto& frontier = member->second.frontier;
      for (GraphNodeRecord* node : captured->frontier)
        if (std::find(frontier.begin(), frontier.end(), node) == frontier.end()) frontier.push_back(node);
      if (stream == recorded_in->origin && captured->stream != stream) {
        auto& joined = recorded_in->members[captured->stream].joined;
        joined = std::max(joined, captured->work);
      }
      return CUDA_SUCCESS;
    }
  }
  // A point of the waiting stream itself is already in its order.
  if (!point.reached() && point.progress.get() != stream->progress())
    context.enqueue(*stream, [point = std::move(point)] { point.wait(); });
  return CUDA_SUCCESS;
}

CUresult cuLaunchHostFunc(CUstream hStream, CUhostFn fn, void* userData) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!fn) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  Context* context = current_context();
  // After a fault of the context's work, queued host functions no longer run.
  context->submit(*stream, [context, fn, userData] {
    if (!context->faulted()) fn(userData);
  });
  return CUDA_SUCCESS;
}

CUresult cuEventCreate(CUevent* phEvent, unsigned int Flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!phEvent || (Flags & ~0x7u) != 0) return CUDA_ERROR_INVALID_VALUE;
  // An interprocess event must have timing disabled.
  if ((Flags & 0x4u) && !(Flags & CU_EVENT_DISABLE_TIMING)) return CUDA_ERROR_INVALID_VALUE;
  CUevent made = EventRegistry::instance().create(Flags);
  if (!made) return CUDA_ERROR_OUT_OF_MEMORY;
  *phEvent = made;
  return CUDA_SUCCESS;
}

CUresult cuEventDestroy_v2(CUevent hEvent) {
  SOFTGPU_ENTER();
  return EventRegistry::instance().destroy(hEvent) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuEventRecord(CUevent hEvent, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  auto event = EventRegistry::instance().find(hEvent);
  if (!event) return CUDA_ERROR_INVALID_HANDLE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  if (std::shared_ptr<Capture> capture = current_context()->capture_of(*stream)) {
    CapturedRecord record{capture, stream, {}, 0};
    {
      std::lock_guard capture_lock(capture->mutex);
      if (capture->ended) return CUDA_SUCCESS;  // ended meanwhile by another thread: the record went with it
      capture->add(stream, NodeType::event_record, [event](Stream& target) { record_on(event, target); });
      const Capture::Member& member = capture->members[stream];
      record.frontier = member.frontier;
      record.work = member.work;
    }
    std::lock_guard event_lock(event->mutex);
    event->recorded = true;
    event->captured = std::move(record);
    return CUDA_SUCCESS;
  }
  record_on(event, *stream);
  return CUDA_SUCCESS;
}

CUresult cuEventQuery(CUevent hEvent) {
  SOFTGPU_ENTER();
  auto event = EventRegistry::instance().find(hEvent);
  if (!event) return CUDA_ERROR_INVALID_HANDLE;
  std::lock_guard lock(event->mutex);
  // A never-recorded event counts as complete.
  return !event->recorded || event->point.reached() ? CUDA_SUCCESS : CUDA_ERROR_NOT_READY;
}

CUresult cuEventSynchronize(CUevent hEvent) {
  SOFTGPU_ENTER();
  auto event = EventRegistry::instance().find(hEvent);
  if (!event) return CUDA_ERROR_INVALID_HANDLE;
  StreamPoint point;
  {
    std::lock_guard lock(event->mutex);
    if (!event->recorded) return CUDA_SUCCESS;
    point = event->point;
  }
  point.wait();
  return Context::primary().sticky_error();
}

CUresult cuEventElapsedTime(float* pMilliseconds, CUevent hStart, CUevent hEnd) {
  SOFTGPU_ENTER();
  if (!pMilliseconds) return CUDA_ERROR_INVALID_VALUE;
  auto start = EventRegistry::instance().find(hStart);
  auto end = EventRegistry::instance().find(hEnd);
  if (!start || !end) return CUDA_ERROR_INVALID_HANDLE;
  // As the driver does: events without timing, or never recorded, have no time.
  if (!start->timing() || !end->timing()) return CUDA_ERROR_INVALID_HANDLE;
  int64_t times[2];
  Event* both[2] = {start.get(), end.get()};
  for (int i = 0; i < 2; ++i) {
    std::lock_guard lock(both[i]->mutex);
    if (!both[i]->recorded || !both[i]->reached_at) return CUDA_ERROR_INVALID_HANDLE;
    if (!both[i]->point.reached()) return CUDA_ERROR_NOT_READY;
    times[i] = both[i]->reached_at->load();
  }
  *pMilliseconds = float(double(times[1] - times[0]) / 1e6);
  return CUDA_SUCCESS;
}

CUresult cuStreamCreateWithPriority(CUstream* phStream, unsigned int flags, int priority) {
  // Priorities are accepted (clamped by the driver too); every stream runs alike.
  return cuStreamCreate(phStream, flags);
}

// The older names, with the same meaning.
CUresult cuStreamDestroy(CUstream hStream) { return cuStreamDestroy_v2(hStream); }
CUresult cuEventDestroy(CUevent hEvent) { return cuEventDestroy_v2(hEvent); }
CUresult cuEventElapsedTime_v2(float* pMilliseconds, CUevent hStart, CUevent hEnd) {
  return cuEventElapsedTime(pMilliseconds, hStart, hEnd);
}

CUresult cuEventRecordWithFlags(CUevent hEvent, CUstream hStream, unsigned int flags) {
  // CU_EVENT_RECORD_EXTERNAL only matters inside a graph; the record is the same.
  if (flags > 1) return CUDA_ERROR_INVALID_VALUE;
  return cuEventRecord(hEvent, hStream);
}

CUresult cuStreamAddCallback(CUstream hStream, CUstreamCallback callback, void* userData, unsigned int flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!callback || flags != 0) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  // A callback is told the context's error, where a host function would not run.
  Context* context = current_context();
  context->submit(*stream,
                  [context, hStream, callback, userData] { callback(hStream, context->sticky_error(), userData); });
  return CUDA_SUCCESS;
}

CUresult cuStreamGetFlags(CUstream hStream, unsigned int* flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!flags) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  *flags = stream->flags();
  return CUDA_SUCCESS;
}

CUresult cuStreamGetPriority(CUstream hStream, int* priority) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!priority) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  *priority = 0;
  return CUDA_SUCCESS;
}

CUresult cuStreamGetCtx(CUstream hStream, CUcontext* pctx) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  *pctx = current_context()->handle();
  return CUDA_SUCCESS;
}

}  // extern "C"
