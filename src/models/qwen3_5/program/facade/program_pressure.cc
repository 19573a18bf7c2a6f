#include <stdexcept>

#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/facade/program_impl.h"

namespace drelix::models::qwen3_5 {

ContextResources Program::capacity_totals() const {
  if (impl_ == nullptr) throw std::logic_error("Program is empty");
  return impl_->capacity_totals();
}

ContextResources Program::continuation_resources(const PrivateContinuationHandle& handle) const {
  if (impl_ == nullptr) throw std::logic_error("Program is empty");
  const SequenceStorage& storage = impl_->storage();
  if (handle.program != this || !storage.is_live_private_continuation(handle) ||
      storage.private_header(handle.slot).state != SlotState::retained) {
    throw std::invalid_argument("private continuation handle is stale");
  }
  return storage.sequence_owner_resources(storage.continuation(handle.slot));
}

}  // namespace drelix::models::qwen3_5
