#include "local_copies.h"

#include "llvm/IR/GlobalObject.h"
#include "llvm/IR/GlobalValue.h"

using namespace llvm;

namespace vorn::metering {

bool mergeable(const GlobalValue &value) {
  return value.hasLinkOnceLinkage() || value.hasWeakLinkage() || value.hasAvailableExternallyLinkage();
}

void keep_apart(GlobalValue &value) {
  value.setLinkage(GlobalValue::InternalLinkage);
  value.setVisibility(GlobalValue::DefaultVisibility);
  value.setDLLStorageClass(GlobalValue::DefaultStorageClass);
  if (auto *object = dyn_cast<GlobalObject>(&value))
    object->setComdat(nullptr);
}

} // namespace vorn::metering
