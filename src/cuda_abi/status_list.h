#pragma once
// Generates a library's status constants and the lookup of their names from
// one status list, so each status is written once. A list is a macro taking
// one argument X and expanding to X(NAME, VALUE) for every status the layer
// knows.

#define VORN_STATUS_ENUMERATOR_(name, value) name = value,
#define VORN_STATUS_NAME_CASE_(name, value) \
  case value: return #name;

// The constants, of the library's status type: VORN_STATUS_CONSTANTS(LIST, type).
#define VORN_STATUS_CONSTANTS(LIST, type) enum : type { LIST(VORN_STATUS_ENUMERATOR_) };

// `constexpr const char* function(type status)`: the enumerator name, or null
// for a value the list does not hold.
#define VORN_STATUS_NAME_LOOKUP(LIST, function, type) \
  constexpr const char* function(type status) {       \
    switch (status) {                                 \
      LIST(VORN_STATUS_NAME_CASE_)                    \
      default: return nullptr;                        \
    }                                                 \
  }
