#pragma once
// The error of an auxiliary vendor library: one status of that library, shown
// as "TypeName(ENUMERATOR)". Traits give the status type, the type's name and
// the library's enumerator names (null for a value the layer does not know);
// StatusTraits makes them from the three.
#include <algorithm>
#include <cstddef>
#include <string>

#include "common/error_object.h"
#include "common/result.h"

namespace vorn::gpu::lib {

// "TypeName(NAME)", or "TypeName(UNKNOWN_STATUS_<value>)" without a name.
std::string status_text(const char* type_name, const char* status_name, long long value);

// A text usable as a template argument.
template <std::size_t N>
struct FixedText {
  constexpr FixedText(const char (&text)[N]) { std::copy_n(text, N, value); }
  char value[N];
};

template <class S, FixedText TypeName, const char* (*Lookup)(S)>
struct StatusTraits {
  using Status = S;
  static constexpr const char* kTypeName = TypeName.value;
  static const char* status_name(Status status) { return Lookup(status); }
};

template <class Traits>
class VendorError {
 public:
  using Status = typename Traits::Status;

  explicit VendorError(Status status) : status_(status) {}
  Status status() const { return status_; }
  // The enumerator name, or "UNKNOWN_STATUS" for a value the layer does not know.
  const char* name() const {
    const char* known = Traits::status_name(status_);
    return known != nullptr ? known : "UNKNOWN_STATUS";
  }
  std::string to_string() const {
    return status_text(Traits::kTypeName, Traits::status_name(status_), static_cast<long long>(status_));
  }
  Error to_error() const { return Error(to_string()); }

  friend bool operator==(const VendorError& a, const VendorError& b) { return a.status_ == b.status_; }

  // Status 0 gives success; any other status an error holding it.
  static Result<void, VendorError> check(Status status) {
    if (status == 0) return {};
    return fail(VendorError(status));
  }

 private:
  Status status_;
};

}  // namespace vorn::gpu::lib
