// The probe library's own entry points, compiled without the metering pass.
// The same file is linked once with the plug-in's metered copy of the
// challenge code and once with the host's copy, so the counters show which
// copy meters.
#include <vector>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "challenges/vector_search/track.h"
#include "gpu/driver/safe/core/cuda_context.h"

#define VORN_PROBE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vorn;
using namespace vorn::vector_search;

namespace {

struct Gpu {
  Shared<gpu::CudaContext> context;
  Shared<gpu::CudaStream> stream;
  Shared<gpu::CudaModule> module;
};

// A context, a stream and the module at `module_path`; false when any fails.
bool open_gpu(const char* module_path, Gpu& opened) {
  auto context = gpu::CudaContext::create(0);
  if (!context.ok()) return false;
  auto stream = (*context)->new_stream();
  auto module = (*context)->load_module(gpu::Ptx::from_file(module_path));
  if (!stream.ok() || !module.ok()) return false;
  opened = Gpu{std::move(context).value(), std::move(stream).value(), std::move(module).value()};
  return true;
}

}  // namespace

// num_queries of the track text, or -1 when it is refused.
VORN_PROBE_EXPORT long long probe_parse_track(const char* text) {
  auto track = parse_track(text);
  return track.ok() ? (long long)track->num_queries : -1;
}

// Scores a planted two-query instance with the kernels of `module_path`;
// 0 and the average on success, -1 when anything fails.
VORN_PROBE_EXPORT int probe_evaluate(const char* module_path, float* average) {
  Gpu device;
  if (!open_gpu(module_path, device)) return -1;
  // Two-component vectors: database (0, 0), (3, 4), (6, 8); queries at the origin.
  auto database = device.stream->memcpy_stod(std::vector<float>{0, 0, 3, 4, 6, 8});
  auto queries = device.stream->memcpy_stod(std::vector<float>{0, 0, 0, 0});
  if (!database.ok() || !queries.ok()) return -1;
  const Challenge challenge{std::move(database).value(), std::move(queries).value(), Seed{}, 2, 2, 3};
  auto result = evaluate_average_distance(challenge, Solution{{1, 2}}, device.module, device.stream);
  if (!result.ok()) return -1;
  *average = *result;
  return 0;
}

// Generates an instance of `num_queries` with the kernels of `module_path`;
// 0 on success, -1 when anything fails.
VORN_PROBE_EXPORT int probe_generate(const char* module_path, unsigned num_queries) {
  Gpu device;
  if (!open_gpu(module_path, device)) return -1;
  auto challenge = generate_instance(Seed{3}, Track{num_queries}, device.module, device.stream);
  return challenge.ok() ? 0 : -1;
}
