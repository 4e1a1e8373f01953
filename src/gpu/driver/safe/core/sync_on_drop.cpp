#include "gpu/driver/safe/core/sync_on_drop.h"

namespace vorn::gpu {

SyncOnDrop::~SyncOnDrop() {
  if (stream_ == nullptr) return;
  if (synchronize_) {
    stream_->context()->record_err(stream_->synchronize());
  } else if (event_ != nullptr) {
    stream_->context()->record_err(event_->record(*stream_));
  }
}

}  // namespace vorn::gpu
