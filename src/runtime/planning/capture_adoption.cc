// The capture transaction of the logical view: opened around the program's
// capture with the owners it evicts held, and adopted from the program's
// outcome, checked whole before any record changes.
#include <stdexcept>

#include "runtime/planning/resource_manager.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {

std::uint8_t ResourceManager::begin_capture_transaction(CaptureRecord record, bool program_has_transaction,
                                                        const std::function<std::uint8_t()>& begin_program) {
  if (transaction_kind_ != TransactionKind::None || program_has_transaction)
    throw std::logic_error("capture observes inconsistent transaction ownership");
  check_lane_state(record.lane, LaneReservation::Active);
  for (std::size_t k = 0; k < record.private_actions.size(); ++k) {
    const PressureActionChoice& action = record.private_actions[k];
    bool repeated = false;
    for (std::size_t j = 0; j < k; ++j) repeated = repeated || record.private_actions[j].key == action.key;
    if (repeated || action.disposition > 3 || !is_live_retained(action.key) ||
        is_retained_source(action.key.slot))
      throw std::logic_error("capture pressure owner is stale");
  }
  for (const PressureActionChoice& action : record.private_actions)
    private_owners_[action.key.slot].state = OwnerState::Held;
  capture_ = std::move(record);
  transaction_kind_ = TransactionKind::Capture;
  std::uint8_t answer = 1;
  try {
    answer = begin_program();
  } catch (...) {
    answer = 1;
    adopt_capture_result(false, std::vector<PressureOwnerResult>(capture_->private_actions.size()));
    throw;
  }
  if (answer == 1)
    adopt_capture_result(false, std::vector<PressureOwnerResult>(capture_->private_actions.size()));
  return answer == 1 ? 1 : 0;
}

void ResourceManager::adopt_capture_result(bool published, std::span<const PressureOwnerResult> owners) {
  if (transaction_kind_ != TransactionKind::Capture || !capture_)
    throw std::logic_error("active capture result has no logical transaction");
  const CaptureRecord& record = *capture_;
  if (owners.size() != record.private_actions.size())
    throw std::logic_error("active capture result is not pressure-action aligned");
  if (record.lane >= lane_count_ || reservations_[record.lane] != LaneReservation::Active ||
      !lanes_[record.lane].active)
    throw std::logic_error("active capture owner left its lane");
  for (std::size_t k = 0; k < owners.size(); ++k) {
    const PrivateOwnerRecord& owner = private_owners_[record.private_actions[k].key.slot];
    if (owner.state != OwnerState::Held || owner.serial != record.private_actions[k].key.serial)
      throw std::logic_error("private action owner changed before adoption");
    if (published && !owners[k].committed)
      throw std::logic_error("selected private pressure action was not committed");
    // A whole eviction is applied exactly when it was committed; a lesser
    // action may have fallen back to a release, never without a commit.
    if ((record.private_actions[k].disposition == 1 && owners[k].committed != owners[k].released) ||
        (owners[k].released && !owners[k].committed))
      throw std::logic_error("private eviction result is malformed");
  }
  settle_pressure_owners(record.private_actions, owners);
  capture_.reset();
  transaction_kind_ = TransactionKind::None;
}

}  // namespace drelix::runtime
