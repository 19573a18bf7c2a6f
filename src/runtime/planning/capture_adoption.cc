// The capture transaction of the logical view: opened around the program's
// capture with the owners it evicts held and its shared slot reserved, and
// adopted from the program's outcome, checked whole before any record
// changes.
#include <limits>
#include <stdexcept>

#include "runtime/planning/resource_manager.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {

// Checks the whole record against the current state before writing anything, then claims the
// owners, opens the transaction and starts the program. Returns 1 when the program answered 1 and
// the claims were taken back, and 0 for any other answer, which leaves the transaction open for
// adopt_capture_result. An exception from begin_program also takes the claims back and is passed
// on.
std::uint8_t ResourceManager::begin_capture_transaction(CaptureRecord record, bool program_has_transaction,
                                                        const std::function<std::uint8_t()>& begin_program) {
  if (transaction_kind_ != TransactionKind::None || program_has_transaction)
    throw std::logic_error("capture observes inconsistent transaction ownership");
  check_lane_state(record.lane, LaneReservation::Active);
  for (std::size_t k = 0; k < record.private_actions.size(); ++k) {
    const PressureActionChoice& action = record.private_actions[k];
    if (action.key.slot >= private_slots_)
      throw std::logic_error("shared capture private pressure owner is invalid");
    bool repeated = false;
    for (std::size_t j = 0; j < k; ++j) repeated = repeated || record.private_actions[j].key == action.key;
    // The undo step below writes Live back without a saved state, so it relies on these checks
    // letting only live owners through.
    if (repeated || action.disposition > 3 || !is_live_retained(action.key) ||
        is_retained_source(action.key.slot))
      throw std::logic_error("shared capture private pressure owner is stale");
  }
  for (std::size_t k = 0; k < record.shared_actions.size(); ++k) {
    const PressureActionChoice& action = record.shared_actions[k];
    bool repeated = false;
    for (std::size_t j = 0; j < k; ++j)
      repeated = repeated || record.shared_actions[j].key.slot == action.key.slot;
    // Repeats are judged by slot alone. The capture's own destination may not be a pressure owner
    // too, because the slot would then be marked both Held and Bound. The range test comes first,
    // before the slot is looked up.
    if (action.key.slot >= shared_slots_ || repeated ||
        (record.shared_capture && action.key.slot == record.shared_slot))
      throw std::logic_error("shared capture shared pressure owner is duplicated");
    if (action.disposition > 3 || !is_shared_pressure_owner(action.key))
      throw std::logic_error("shared capture shared pressure owner is stale");
  }
  if (record.shared_capture) {
    const std::uint32_t s = record.shared_slot;
    if (s >= shared_slots_) throw std::logic_error("selected shared publication slot is invalid");
    // An expected serial of 0 means the slot was chosen as vacant and must still be free. Any
    // other value names the publication to be replaced, which must still have the same serial and
    // generation.
    if (record.expected_serial == 0 && shared_publications_[s].state != OwnerState::Free)
      throw std::logic_error("selected vacant shared publication slot changed");
    if (record.expected_serial != 0 &&
        !is_shared_pressure_owner({1, record.expected_serial, s, record.expected_generation}))
      throw std::logic_error("selected shared replacement changed before reservation");
  } else if (record.shared_slot != kNoSlot || record.expected_serial != 0) {
    throw std::logic_error("private capture has shared publication state");
  }
  // This is the first write; a throw from any check above leaves the records unchanged. Pressure
  // owners become Held and the destination slot becomes Bound, the state check_capture_shared
  // later demands of it.
  for (const PressureActionChoice& action : record.private_actions)
    private_owners_[action.key.slot].state = OwnerState::Held;
  for (const PressureActionChoice& action : record.shared_actions)
    shared_publications_[action.key.slot].state = OwnerState::Held;
  if (record.shared_capture) shared_publications_[record.shared_slot].state = OwnerState::Bound;
  // The record is moved from here on, so the undo step reads capture_ instead.
  capture_ = std::move(record);
  transaction_kind_ = TransactionKind::Capture;
  // A capture the program did not start leaves every record as it was.
  const auto undo = [this] {
    for (const PressureActionChoice& action : capture_->private_actions)
      private_owners_[action.key.slot].state = OwnerState::Live;
    for (const PressureActionChoice& action : capture_->shared_actions)
      shared_publications_[action.key.slot].state = OwnerState::Live;
    // The destination goes back to what the expected serial says it was: free when that is 0,
    // otherwise the live publication that was to be replaced.
    if (capture_->shared_capture) {
      shared_publications_[capture_->shared_slot].state =
          capture_->expected_serial == 0 ? OwnerState::Free : OwnerState::Live;
    }
    // The reset must follow the loops above, which still read the action lists in capture_.
    capture_.reset();
    transaction_kind_ = TransactionKind::None;
  };
  std::uint8_t answer = 1;
  try {
    answer = begin_program();
  } catch (...) {
    undo();
    throw;
  }
  if (answer == 1) undo();
  return answer == 1 ? 1 : 0;
}

// Checks the claimed owners against the program's result ahead of any change. Each result is
// looked up by owner ID and not by position, so the program may return them in any order.
void ResourceManager::check_capture_owners(const CaptureRecord& record, const CaptureResult& result) const {
  std::optional<std::uint32_t> own_slot;
  if (record.shared_capture) own_slot = record.shared_slot;
  check_claim_manifests({record.private_actions, std::nullopt, record.shared_actions, own_slot,
                         "active capture private claim manifest is not unique",
                         "active capture owner ID changes kind",
                         "active capture shared claim manifest is not unique"});
  const bool published = result.published();
  for (const PressureActionChoice& action : record.private_actions) {
    adopt_private_action(action, published,
                         claimed_result(std::span(result.private_owners), action.owner_id,
                                        "active capture private result ID is not unique"));
  }
  for (const PressureActionChoice& action : record.shared_actions) {
    adopt_shared_action(action, published,
                        claimed_result(std::span(result.shared_owners), action.owner_id,
                                       "active capture shared result ID is not unique"));
  }
}

// Checks the destination slot for every outcome, and then, for a published capture only, the
// continuation and publication that the adoption will dereference.
void ResourceManager::check_capture_shared(const CaptureRecord& record, const CaptureResult& result) const {
  const bool published = result.published();
  if (record.shared_capture) {
    if (record.shared_slot >= shared_slots_)
      throw std::logic_error("active capture shared publication slot is invalid");
    const SharedPublicationRecord& slot = shared_publications_[record.shared_slot];
    const bool vacant = record.expected_serial == 0;
    // A vacant destination must still be blank and cannot report a replacement. An occupied one
    // must hold the expected publication, and a published result must say that it was replaced. An
    // aborted result may say so as well, in which case the adoption clears the slot. No owner
    // reference to the slot may be left in either case.
    if (slot.state != OwnerState::Bound || count_owner_references(record.shared_slot) != 0 ||
        (vacant && (slot.serial != 0 || slot.published || result.replaced)) ||
        (!vacant && (slot.serial != record.expected_serial || slot.generation != record.expected_generation ||
                     !slot.published)) ||
        (!vacant && published && !result.replaced))
      throw std::logic_error("active capture publication changed before adoption");
  } else if (record.shared_slot != kNoSlot || record.expected_serial != 0 || result.replaced) {
    throw std::logic_error("private capture has shared publication state");
  }
  if (!published && result.publication)
    throw std::logic_error("aborted active capture published a shared prefix");
  if (!published) return;
  if (record.private_capture) {
    if (!result.continuation || !is_valid_owner_summary(*result.continuation))
      throw std::logic_error("active capture returned an invalid private summary");
    const LogicalLaneRecord& lane = lanes_[record.lane];
    // The cell index is tested before it is used, and the adoption relies on it again when it
    // rebuilds the rows. The serial ties the cell to this lane's own continuation.
    if (lane.publication_cell >= private_slots_ ||
        private_owners_[lane.publication_cell].state != OwnerState::Bound ||
        private_owners_[lane.publication_cell].serial != lane.serial)
      throw std::logic_error("active private publication changed during capture");
  }
  if (record.shared_capture) {
    // The lane must have room for one more source, since the adoption appends an edge to the new
    // publication.
    if (!result.publication || !is_committed_shared_action(result.publication->checkpoint) ||
        lanes_[record.lane].shared_sources.size() >= shared_slots_)
      throw std::logic_error("active capture returned an invalid shared publication");
  } else if (result.publication) {
    throw std::logic_error("private capture returned an unexpected shared publication");
  }
}

// Builds a full result from a bare status and a list matched by position: the k-th owner result
// takes the ID of the k-th private action, and each shared action gets a blank result. A list of
// the wrong length is left as it is and rejected by the size check of the full overload. Neither a
// continuation nor a publication is set, though that overload demands them of a published private
// or shared capture.
std::uint8_t ResourceManager::adopt_capture_result(bool published, std::span<const PressureOwnerResult> owners) {
  CaptureResult result;
  result.status = published ? 1 : 2;
  result.private_owners.assign(owners.begin(), owners.end());
  if (capture_) {
    for (std::size_t k = 0; k < result.private_owners.size() && k < capture_->private_actions.size(); ++k)
      result.private_owners[k].owner_id = capture_->private_actions[k].owner_id;
    for (const PressureActionChoice& action : capture_->shared_actions)
      result.shared_owners.push_back({action.owner_id, 0, false, std::nullopt});
  }
  return adopt_capture_result(result, true, {});
}

// Runs every check first and only then changes records, closes the logical transaction and calls
// release_program. Returns 1 for a published capture and 2 for an aborted one.
std::uint8_t ResourceManager::adopt_capture_result(const CaptureResult& result, bool program_has_transaction,
                                                   const std::function<void()>& release_program) {
  if (transaction_kind_ != TransactionKind::Capture || !capture_ || !program_has_transaction)
    throw std::logic_error("active capture result has no logical transaction");
  if (result.status == 0) throw std::logic_error("terminal capture result is marked in progress");
  const CaptureRecord& record = *capture_;
  if (result.private_owners.size() != record.private_actions.size() ||
      result.shared_owners.size() != record.shared_actions.size())
    throw std::logic_error("active capture result is not pressure-action aligned");
  if (result.status != 1 && result.status != 2) throw std::logic_error("active capture terminal status is invalid");
  check_capture_owners(record, result);
  // This must come before check_capture_shared, which indexes lanes_ with the record's lane
  // without testing it.
  if (record.lane >= lane_count_ || reservations_[record.lane] != LaneReservation::Active ||
      !lanes_[record.lane].active)
    throw std::logic_error("active capture owner left its lane");
  check_capture_shared(record, result);
  // The lane's own continuation took the capture: its rows follow it, and
  // its content changed.
  const LogicalLaneRecord& lane = lanes_[record.lane];
  if (result.published() && record.private_capture) {
    rebuild_outcome_rows(lane.publication_cell, *result.continuation, lane.retention_kind);
    PrivateOwnerRecord& cell = private_owners_[lane.publication_cell];
    // The new generation makes keys that carry the old one stop matching. The maximum is followed
    // by 1, so a bump never yields 0.
    cell.generation = cell.generation == std::numeric_limits<std::uint64_t>::max() ? 1 : cell.generation + 1;
  }
  // Every check passed: each result is its action's, found by owner ID.
  for (const PressureActionChoice& action : record.private_actions)
    retire_owner_slot(action, claimed_result(std::span(result.private_owners), action.owner_id, ""));
  for (const PressureActionChoice& action : record.shared_actions)
    open_owner_slot(action, claimed_result(std::span(result.shared_owners), action.owner_id, ""));
  const bool published = result.published();
  if (record.shared_capture) {
    SharedPublicationRecord& slot = shared_publications_[record.shared_slot];
    const bool vacant = record.expected_serial == 0;
    // A published capture fills the slot under a new serial. An aborted one empties it if it was
    // vacant or its old publication is already gone, and otherwise makes the old publication live
    // again with its serial unchanged.
    if (published) {
      clear_owner_slot(slot);
      // Serial 0 is skipped after a wrap because it stands for a vacant slot in expected_serial
      // and in the checks above.
      if (shared_serial_ == 0) shared_serial_ = 1;
      slot.state = OwnerState::Live;
      slot.serial = shared_serial_++;
      slot.checkpoint = result.publication->checkpoint;
      slot.capability = result.publication->capability;
      slot.published = true;
      // Either of the two low flag bits puts the publication on probation. Made at push count 10,
      // it gets the limit 42.
      if ((record.capture_flags & 3u) != 0) {
        slot.probation = true;
        slot.probation_limit = history_.probation_limit();
      }
      // The checks found fewer than shared_slots_ sources, so after this reserve the append does
      // not reallocate.
      lanes_[record.lane].shared_sources.reserve(shared_slots_);
      lanes_[record.lane].shared_sources.push_back(SourceEdge{1, slot.serial, record.shared_slot});
    } else if (vacant || result.replaced) {
      clear_owner_slot(slot);
    } else {
      slot.state = OwnerState::Live;
    }
  }
  // The name record refers into capture_, so the reset has to wait until its last use. The
  // returned status was copied out beforehand.
  capture_.reset();
  transaction_kind_ = TransactionKind::None;
  if (release_program) release_program();
  return published ? 1 : 2;
}

}  // namespace drelix::runtime
