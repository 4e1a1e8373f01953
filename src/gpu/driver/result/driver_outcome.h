#pragma once
// The conversion from the GPU layer's results to the project's errors: every
// GPU failure becomes an error object whose message is the DriverError's text
// form, adding nothing of its own.
#include <utility>

#include "common/error_object.h"
#include "common/result.h"
#include "gpu/driver/result/driver_error.h"

// Binds the value of a DriverResult to `decl`, or returns its text as the error.
#define VORN_GPU_TRY_ASSIGN(decl, expr) VORN_GPU_TRY_ASSIGN_IMPL_(decl, expr, VORN_CONCAT_(vorn_gpu_try_, __LINE__))
#define VORN_GPU_TRY_ASSIGN_IMPL_(decl, expr, tmp)            \
  auto tmp = (expr);                                          \
  if (!tmp.ok()) return ::vorn::fail(tmp.error().to_error()); \
  decl = std::move(tmp).value()

// Returns the text of a failing DriverResult as the error.
#define VORN_GPU_TRY(expr)                                                                        \
  do {                                                                                            \
    auto vorn_gpu_try_result_ = (expr);                                                           \
    if (!vorn_gpu_try_result_.ok()) return ::vorn::fail(vorn_gpu_try_result_.error().to_error()); \
  } while (0)
