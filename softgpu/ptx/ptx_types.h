#pragma once
// PTX's fundamental types as LLVM types, with what an instruction needs to
// know of them: the class (bits, unsigned, signed, float, predicate) and width.
#include <optional>
#include <string_view>

#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Type.h"

namespace vorn::ptx {

struct PtxType {
  enum class Class { kBits, kUnsigned, kSigned, kFloat, kPredicate, kHalf2 };
  llvm::Type* type = nullptr;
  Class kind = Class::kBits;
  unsigned bits = 0;

  bool is_float() const { return kind == Class::kFloat; }
  bool is_signed() const { return kind == Class::kSigned; }
  bool is_integer() const { return kind == Class::kBits || kind == Class::kUnsigned || kind == Class::kSigned; }
};

// "u32", "f64", "pred", ...; nothing for a word that is not a type.
inline std::optional<PtxType> ptx_type(llvm::LLVMContext& c, std::string_view name) {
  using C = PtxType::Class;
  if (name == "pred") return PtxType{llvm::Type::getInt1Ty(c), C::kPredicate, 1};
  if (name == "f32") return PtxType{llvm::Type::getFloatTy(c), C::kFloat, 32};
  if (name == "f64") return PtxType{llvm::Type::getDoubleTy(c), C::kFloat, 64};
  if (name == "f16") return PtxType{llvm::Type::getHalfTy(c), C::kFloat, 16};
  if (name == "bf16") return PtxType{llvm::Type::getInt16Ty(c), C::kBits, 16};
  if (name == "f16x2" || name == "bf16x2") return PtxType{llvm::Type::getInt32Ty(c), C::kHalf2, 32};
  if (name == "tf32") return PtxType{llvm::Type::getInt32Ty(c), C::kBits, 32};
  if (name.size() < 2) return std::nullopt;
  C kind;
  switch (name[0]) {
    case 'b': kind = C::kBits; break;
    case 'u': kind = C::kUnsigned; break;
    case 's': kind = C::kSigned; break;
    default: return std::nullopt;
  }
  const std::string_view width = name.substr(1);
  unsigned bits = width == "8"     ? 8
                  : width == "16"  ? 16
                  : width == "32"  ? 32
                  : width == "64"  ? 64
                  : width == "128" ? 128
                                   : 0;
  if (!bits) return std::nullopt;
  return PtxType{llvm::Type::getIntNTy(c, bits), kind, bits};
}

}  // namespace vorn::ptx
