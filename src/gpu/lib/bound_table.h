#pragma once
// Generates a library's function table, wrappers and name list from one
// function list, so each function is named once. A list is a macro taking one
// argument X and expanding to X(return type, name, (parameters), (arguments))
// for every function, in ascending byte order of the names.
#include <cstddef>
#include <iterator>
#include <span>

#include "gpu/lib/bound_library.h"

#define VORN_TABLE_INDEX_(ret, name, params, args) name,
#define VORN_TABLE_TYPE_(ret, name, params, args) using name##_fn = ret(*) params;
#define VORN_TABLE_NAME_(ret, name, params, args) #name,
#define VORN_TABLE_DECLARE(ret, name, params, args) ret name params;
// The plain wrapper: through the ready table, result unchanged.
#define VORN_TABLE_FORWARD(ret, name, params, args) \
  ret name params { return reinterpret_cast<entry::name##_fn>(culib().entries[entry::name]) args; }

// Inside the library's namespace: entry indices and pointer types, the
// library object and culib(), the ready table.
#define VORN_DECLARE_BOUND_LIBRARY(LIST)                           \
  namespace entry {                                                \
  enum Index : std::size_t { LIST(VORN_TABLE_INDEX_) count };      \
  LIST(VORN_TABLE_TYPE_)                                           \
  }                                                                \
  using Library = ::vorn::gpu::lib::BoundLibrary<entry::count>;    \
  extern constinit Library library;                                \
  inline const Library::Table& culib() { return library.table(); } \
  inline bool library_ready() { return library.ready(); }          \
  std::span<const char* const> function_names();

// Inside the same namespace, in one source file: the library object with its
// base names (a braced list of texts).
#define VORN_DEFINE_BOUND_LIBRARY(LIST, ...)                          \
  namespace {                                                         \
  constexpr const char* kBaseNames[] = __VA_ARGS__;                   \
  constexpr const char* kFunctionNames[] = {LIST(VORN_TABLE_NAME_)};  \
  static_assert(std::size(kFunctionNames) == entry::count);           \
  static_assert(::vorn::gpu::lib::names_ascending(kFunctionNames),    \
                "a function list must stay in ascending name order"); \
  }                                                                   \
  constinit Library library{kBaseNames, kFunctionNames};              \
  std::span<const char* const> function_names() { return kFunctionNames; }
