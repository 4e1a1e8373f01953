#pragma once
// The error object: a message, owned by whoever holds it.
//
// Representation (shared by host and plug-in, since it crosses the boundary):
// one block from the process heap, allocated with ::operator new and released
// with the sized ::operator delete, laid out as
//     struct ErrorObject { uint64_t length; char text[length + 1]; }
// i.e. the byte length followed by the message bytes and a NUL. At the C
// boundary it travels as `ErrorObject*` (null meaning success); in C++ it is
// owned by `Error`, which is move-only and releases the block on destruction.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace vorn {

struct ErrorObject {
  std::uint64_t length;
  // The message bytes and a NUL follow the header.
  char* text() { return reinterpret_cast<char*>(this + 1); }
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  static std::size_t block_size(std::uint64_t length) { return sizeof(ErrorObject) + length + 1; }
};

class Error {
 public:
  explicit Error(std::string_view message) {
    void* block = ::operator new(ErrorObject::block_size(message.size()));
    object_ = static_cast<ErrorObject*>(block);
    object_->length = message.size();
    if (!message.empty()) std::memcpy(object_->text(), message.data(), message.size());
    object_->text()[message.size()] = '\0';
  }
  Error(Error&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Error& operator=(Error&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { reset(); }

  std::string_view message() const { return {object_->text(), static_cast<std::size_t>(object_->length)}; }

  // Hands the block over to the other side of the boundary.
  ErrorObject* release() && { return std::exchange(object_, nullptr); }
  // Takes ownership of a block received across the boundary (not null).
  static Error adopt(ErrorObject* object) { return Error(object); }

 private:
  explicit Error(ErrorObject* object) : object_(object) {}
  void reset() {
    if (object_ != nullptr) {
      ::operator delete(object_, ErrorObject::block_size(object_->length));
      object_ = nullptr;
    }
  }
  ErrorObject* object_ = nullptr;
};

template <class T>
using Outcome = Result<T, Error>;

}  // namespace vorn
