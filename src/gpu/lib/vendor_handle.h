#pragma once
// A handle of an auxiliary vendor library, owned exclusively: move-only, and
// destroyed with the library's own call `Destroy`, whose status becomes an
// `Error` (a VendorError). A library's handle class derives from
// VendorHandle<Raw, Error, Destroy> and adds its operations on raw().
#include <utility>

#include "common/result.h"

namespace vorn::gpu::lib {

template <class Raw, class Error, auto Destroy>
class VendorHandle {
 public:
  VendorHandle(VendorHandle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  VendorHandle& operator=(VendorHandle&& other) noexcept {
    if (this != &other) {
      (void)destroy();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }
  VendorHandle(const VendorHandle&) = delete;
  VendorHandle& operator=(const VendorHandle&) = delete;
  // A failure to destroy has nowhere to go here and is dropped; call
  // destroy() to see it.
  ~VendorHandle() { (void)destroy(); }

  // Destroys the handle now and reports the library's status.
  Result<void, Error> destroy() {
    if (raw_ == nullptr) return {};
    return Error::check(Destroy(std::exchange(raw_, nullptr)));
  }

  Raw raw() const { return raw_; }

 protected:
  explicit VendorHandle(Raw raw) : raw_(raw) {}

 private:
  Raw raw_ = nullptr;
};

}  // namespace vorn::gpu::lib
