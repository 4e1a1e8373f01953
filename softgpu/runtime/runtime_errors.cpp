// cudaGetErrorName and cudaGetErrorString: the runtime's names of its
// statuses, and a description of each.
#include "runtime_types.h"

namespace {

struct Status {
  cudaError_t value;
  const char* name;
  const char* description;  // null: the driver's text for the same value
};

constexpr Status kStatuses[] = {
#define X(name, value, description) {value, #name, description},
#include "runtime_statuses.def"
#undef X
};

const Status* find(cudaError_t value) {
  for (const Status& status : kStatuses)
    if (status.value == value) return &status;
  return nullptr;
}

}  // namespace

extern "C" {

const char* cudaGetErrorName(cudaError_t error) {
  const Status* status = find(error);
  return status ? status->name : "cudaErrorUnknown";
}

const char* cudaGetErrorString(cudaError_t error) {
  const Status* status = find(error);
  if (!status) return "unrecognized error code";
  if (status->description) return status->description;
  const char* text = nullptr;
  return cuGetErrorString(CUresult(error), &text) == CUDA_SUCCESS && text ? text : status->name;
}

}  // extern "C"
