#include <stdexcept>

#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "models/qwen3_5/program/transactions/program_rounds.h"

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

ContinuationPressureOptions Program::continuation_pressure_options(
    const PrivateContinuationHandle& handle) const {
  if (impl_ == nullptr || handle.program != this || impl_->rounds() == nullptr ||
      impl_->rounds()->has_context_transaction() || impl_->rounds()->has_pending_batch()) {
    return {};
  }
  const SequenceStorage& storage = impl_->storage();
  if (!storage.is_live_private_continuation(handle) ||
      storage.private_header(handle.slot).state != SlotState::retained ||
      !storage.continuation(handle.slot).bundle.present) {
    return {};
  }
  return qwen3_5::continuation_pressure_options(storage, storage.continuation(handle.slot));
}

}  // namespace drelix::models::qwen3_5
