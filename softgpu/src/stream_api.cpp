// Streams, host functions, events and the ordering between them.
#include "api_support.h"
#include "call_gate.h"
#include "event.h"
#include "gpu/driver/sys/driver_api.h"
#include "graph.h"
#include "live_objects.h"

using namespace softgpu;

namespace {

void record_on(const std::shared_ptr<Event>& event, Stream& stream) {
  auto reached_at = std::make_shared<std::atomic<int64_t>>(-1);
  StreamPoint point = current_context()->enqueue(stream, [reached_at] { reached_at->store(steady_now_ns()); });
  std::lock_guard lock(event->mutex);
  event->recorded = true;
  event->point = point;
  event->reached_at = std::move(reached_at);
  event->captured_in = nullptr;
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
  if (!hStream || !Context::primary().destroy_stream(reinterpret_cast<Stream*>(hStream))) return CUDA_ERROR_INVALID_HANDLE;
  count_destroyed(ObjectKind::streams);
  return CUDA_SUCCESS;
}

CUresult cuStreamSynchronize(CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  SOFTGPU_TRY(refuse_during_capture(*stream));
  stream->synchronize();
  return current_context()->take_async_error();
}

CUresult cuStreamQuery(CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  SOFTGPU_TRY(refuse_during_capture(*stream));
  // Once idle, a failure of its earlier work is reported here too.
  return stream->idle() ? current_context()->take_async_error() : CUDA_ERROR_NOT_READY;
}

CUresult cuStreamWaitEvent(CUstream hStream, CUevent hEvent, unsigned int Flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  auto event = EventRegistry::instance().find(hEvent);
  if (!event) return CUDA_ERROR_INVALID_HANDLE;
  if (Flags != 0 && Flags != 1) return CUDA_ERROR_INVALID_VALUE;
  StreamPoint point;
  const Graph* captured_in = nullptr;
  {
    std::lock_guard lock(event->mutex);
    if (!event->recorded) return CUDA_SUCCESS;  // nothing to wait for
    point = event->point;
    captured_in = event->captured_in;
  }
  Context& context = *current_context();
  {
    std::lock_guard lock(stream->capture_mutex);
    if (stream->capture) {
      // Within one captured stream the order is already the capture's order.
      if (captured_in == stream->capture.get() || (!captured_in && point.reached())) return CUDA_SUCCESS;
      stream->capture_invalidated = true;
      return CUDA_ERROR_STREAM_CAPTURE_ISOLATION;
    }
  }
  if (captured_in) {
    // The driver would make this stream join the capture; captures here stay
    // on one stream, so the capture fails rather than lose the ordering.
    if (context.invalidate_active_capture(captured_in)) return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
    return CUDA_SUCCESS;  // recorded into a finished capture: marks no point of any queue
  }
  if (!point.reached()) context.enqueue(*stream, [point] { point.wait(); });
  return CUDA_SUCCESS;
}

CUresult cuLaunchHostFunc(CUstream hStream, CUhostFn fn, void* userData) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!fn) return CUDA_ERROR_INVALID_VALUE;
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  current_context()->submit(*stream, [fn, userData] { fn(userData); });
  return CUDA_SUCCESS;
}

CUresult cuEventCreate(CUevent* phEvent, unsigned int Flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!phEvent || (Flags & ~0x7u) != 0) return CUDA_ERROR_INVALID_VALUE;
  // An interprocess event must have timing disabled.
  if ((Flags & 0x4u) && !(Flags & CU_EVENT_DISABLE_TIMING)) return CUDA_ERROR_INVALID_VALUE;
  *phEvent = EventRegistry::instance().create(Flags);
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
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  {
    std::lock_guard lock(stream->capture_mutex);
    if (stream->capture) {
      stream->capture->nodes.push_back([event](Stream& target) { record_on(event, target); });
      std::lock_guard event_lock(event->mutex);
      event->recorded = true;
      event->captured_in = stream->capture.get();
      return CUDA_SUCCESS;
    }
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
  return Context::primary().take_async_error();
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

}  // extern "C"
