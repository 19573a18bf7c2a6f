// Release of a continuation's KV spaces, StateImages and shared-prefix pins.
// Strict paths run a dry run first and must then succeed; lenient paths free
// what they can and clear the slot in any case.
#include <exception>

#include "models/qwen3_5/program/host_kv_extents.h"
#include "models/qwen3_5/program/storage/context/kv_space_release.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"
#include "models/qwen3_5/program/storage/context/state_image_forks.h"

namespace drelix::models::qwen3_5 {
namespace {

// Calls f(handle) for the rewrite, each long anchor and the reserved
// destination, each image once and none equal to primary or execution.
template <class F>
void for_each_other_image(const PrivateContinuation& c, F&& f) {
  // `anchors` limits the search to the anchors before the one being asked about, so the first of
  // several equal handles is reported and the later ones are not. The reserved destination is
  // compared with all of them.
  auto seen_before = [&](const StateImageHandle& h, std::size_t anchors) {
    if (h == c.primary || h == c.execution || (c.rewrite_present && h == c.rewrite)) return true;
    for (std::size_t i = 0; i < anchors; ++i) {
      if (c.long_anchors[i].image == h) return true;
    }
    return false;
  };
  // Compared directly because seen_before would find the rewrite equal to itself and skip it.
  if (c.rewrite_present && !(c.rewrite == c.primary) && !(c.rewrite == c.execution)) f(c.rewrite);
  for (std::size_t i = 0; i < c.long_anchors.size(); ++i) {
    if (!seen_before(c.long_anchors[i].image, i)) f(c.long_anchors[i].image);
  }
  if (c.reserved_destination_present && !seen_before(c.reserved_destination, c.long_anchors.size())) {
    f(c.reserved_destination);
  }
}

// Only forgets the handles. References and images must have been given up before, as nothing in
// the continuation names them afterwards.
void clear_state_fields(PrivateContinuation& c) {
  c.primary = StateImageHandle{};
  c.execution = StateImageHandle{};
  c.fork_pending = false;
  c.fork_source = ForkSource::none;
  c.rewrite = StateImageHandle{};
  c.rewrite_present = false;
  c.reserved_destination = StateImageHandle{};
  c.reserved_destination_present = false;
  c.endpoint_present = false;
  c.long_anchors.clear();
  c.execution_hidden = Tensor{};
  c.rewrite_hidden = Tensor{};
}

}  // namespace

// Asks, without changing anything, whether c can drop its references to h. `final` says that c
// would also free the image if no reference is left. With 3 references in the store and 2 from c,
// another holder keeps the image and the answer is true; with 2 and 2 the image itself must be
// releasable.
bool SequenceStorage::can_release_state_reference(const PrivateContinuation& c, const StateImageHandle& h,
                                                  bool final) const {
  const StateImageStore& store = *stores_.state_images;
  if (!store.is_live(h)) return false;
  const StateImageSlot& s = store.slot(h);
  const std::uint32_t refs = references_state_image(c, h);
  // Dropping more references than the store counts would take the counter below zero, and c's
  // references are only valid on an image in checkpoint state.
  if (s.checkpoint_references < refs || (refs > 0 && s.state != StateImageState::checkpoint)) return false;
  if (final && refs == s.checkpoint_references)
    return is_releasable_with(store, stores_.host_states, h, refs);
  return true;
}

// The variant for a bound lane, where a fork may be pending. The callers pass role 1 for the
// primary of such a fork, 2 for its execution image and 0 for everything else. Roles 1 and 2 need
// their own tests because the fork is still in place during the dry run and is undone only in
// release_lane_state_images.
bool SequenceStorage::can_release_lane_state_reference(const PrivateContinuation& c,
                                                       const StateImageHandle& h, bool final,
                                                       std::uint8_t role) const {
  const StateImageStore& store = *stores_.state_images;
  if (!store.is_live(h)) return false;
  const StateImageSlot& s = store.slot(h);
  const std::uint32_t refs = references_state_image(c, h);
  // The execution image of a pending fork (role 2) is exempt from the checkpoint state test.
  if (s.checkpoint_references < refs || (refs > 0 && role != 2 && s.state != StateImageState::checkpoint)) {
    return false;
  }
  if (!final || refs != s.checkpoint_references) return true;
  if (role == 0) return is_releasable_with(store, stores_.host_states, h, refs);
  if (!is_restorable_pair(store, c.primary, c.execution)) return false;
  // The source of the fork may carry exactly one source binding, the one this fork accounts for; a
  // second would mean that something else still reads from it. The destination may carry none.
  if (role == 1 && (s.source_bindings != 1 || s.binding)) return false;
  if (role == 2 && s.source_bindings != 0) return false;
  // A copy still under way in either direction keeps the image from being freed.
  if (s.pending_device_present || s.pending_host_present || s.binding_id != 0) return false;
  if (s.host_present) {
    if (stores_.host_states == nullptr) return false;
    stores_.host_states->resolve(s.host);
  }
  return true;
}

// Dry run for release_lane_resources: it covers spaces, pins and images in one pass and changes
// none of them. A refusal therefore leaves the lane as it was.
bool SequenceStorage::can_release_lane_resources(const PrivateContinuation& c, std::uint32_t lane) const {
  (void)lane;
  const std::uint32_t slot = slot_of(c);
  if (slot >= config_.private_capacity || stores_.state_images == nullptr || stores_.main_kv == nullptr ||
      !c.bundle.present || private_headers_[slot].state != SlotState::bound) {
    return false;
  }
  if (!is_releasable(*stores_.main_kv, c.bundle.main)) return false;
  if (c.bundle.has_backend &&
      (stores_.backend_kv == nullptr || !is_releasable(*stores_.backend_kv, c.bundle.backend))) {
    return false;
  }
  // The same prefix may be pinned more than once, and the release takes one pin off per entry. For
  // pins 4, 7, 4 the third entry is the second occurrence of 4, so that prefix must have a pin
  // count of at least 2.
  for (std::size_t i = 0; i < c.shared_pins.size(); ++i) {
    const std::uint32_t s = c.shared_pins[i];
    if (s >= config_.shared_capacity || shared_headers_[s].state != SlotState::retained) return false;
    std::uint32_t occurrences = 0;
    for (std::size_t j = 0; j <= i; ++j) occurrences += c.shared_pins[j] == s ? 1 : 0;
    if (shared_[s].pin_count < occurrences) return false;
  }
  const StateImageStore& store = *stores_.state_images;
  if (!store.is_live(c.primary) || !store.is_live(c.execution)) return false;
  // A fork the lane's own capture made (no fork source) is aborted like any
  // other: a request cancelled before its first round after a capture is
  // released whole.
  if (c.fork_pending && !is_restorable_pair(store, c.primary, c.execution)) return false;
  const bool borrowed = c.fork_source == ForkSource::borrowed;
  // Follows the condition under which release_lane_state_images frees the primary: a borrowed one
  // stays with its holders unless it is also the execution image or c's own checkpoints refer to
  // it.
  const bool freed_primary = !borrowed || c.primary == c.execution || references_state_image(c, c.primary) != 0;
  if (!can_release_lane_state_reference(c, c.primary, freed_primary, c.fork_pending ? 1 : 0)) {
    return false;
  }
  if (!(c.execution == c.primary) &&
      !can_release_lane_state_reference(c, c.execution, true, c.fork_pending ? 2 : 0)) {
    return false;
  }
  // The visitor can't stop early, so the result is gathered here; after a first refusal the
  // remaining images are no longer tested.
  bool others = true;
  for_each_other_image(c, [&](const StateImageHandle& h) {
    others = others && can_release_lane_state_reference(c, h, true, 0);
  });
  return others;
}

// Returns false with nothing changed when the dry run refuses. Past that point there is no way
// back, so a step that still fails ends the process rather than leaving a lane half released.
// Tests and steps must be changed together: a condition missing from can_release_lane_resources
// turns into a termination here.
bool SequenceStorage::release_lane_resources(PrivateContinuation& c, std::uint32_t lane) noexcept {
  if (!can_release_lane_resources(c, lane)) return false;
  for (const std::uint32_t s : c.shared_pins) --shared_[s].pin_count;
  c.shared_pins.clear();
  if (c.bundle.has_backend && !release_if_releasable(*stores_.backend_kv, c.bundle.backend)) std::terminate();
  if (!release_if_releasable(*stores_.main_kv, c.bundle.main)) std::terminate();
  c.bundle = KvAddressBundle{};
  release_lane_state_images(c);
  clear_continuation_slot(slot_of(c));
  reset_lane(lane);
  // A resumed lane's pages may keep Host copies that nothing holds now.
  release_unheld_host_kv();
  return true;
}

// The order matters. The fork is aborted first, then c's checkpoint references are dropped, and
// only then are images freed, because free_unreferenced goes by the reference count. The handles
// are cleared last, since the tests before still read them.
void SequenceStorage::release_lane_state_images(PrivateContinuation& c) noexcept {
  if (stores_.state_images == nullptr) std::terminate();
  StateImageStore& store = *stores_.state_images;
  if (c.fork_pending) abort_fork(store, c.primary, c.execution);
  if (c.rewrite_present) release_checkpoint_reference(store, c.rewrite);
  for (const LongAnchor& anchor : c.long_anchors) release_checkpoint_reference(store, anchor.image);
  // An image that others still refer to is left alone. Each image may get here once: the
  // conditions below keep equal handles apart so that none is released twice.
  auto free_unreferenced = [&](const StateImageHandle& h) {
    if (store.checkpoint_references(h) == 0 && !store.release(h)) std::terminate();
  };
  free_unreferenced(c.execution);
  // A borrowed primary is its holders', unless the continuation's own
  // checkpoints were among them.
  if (!(c.primary == c.execution) &&
      (c.fork_source != ForkSource::borrowed || references_state_image(c, c.primary) != 0)) {
    free_unreferenced(c.primary);
  }
  for_each_other_image(c, free_unreferenced);
  clear_state_fields(c);
}

// Counterpart for a retained continuation, which must have no pending fork. Without an endpoint,
// primary and execution are left out, as is_continuation_releasable has required that neither is
// live.
void SequenceStorage::release_retired_state_images(PrivateContinuation& c) noexcept {
  if (stores_.state_images == nullptr || c.fork_pending) std::terminate();
  StateImageStore& store = *stores_.state_images;
  if (c.rewrite_present) release_checkpoint_reference(store, c.rewrite);
  for (const LongAnchor& anchor : c.long_anchors) release_checkpoint_reference(store, anchor.image);
  auto free_unreferenced = [&](const StateImageHandle& h) {
    if (store.checkpoint_references(h) == 0 && !store.release(h)) std::terminate();
  };
  if (c.endpoint_present) {
    free_unreferenced(c.execution);
    if (!(c.primary == c.execution) && c.fork_source != ForkSource::borrowed) free_unreferenced(c.primary);
  }
  for_each_other_image(c, free_unreferenced);
  clear_state_fields(c);
}

// Dry run for retire_continuation. A retained continuation has no lane, so shared pins or a
// pending fork are grounds for refusal here, whereas can_release_lane_resources accounts for them.
bool SequenceStorage::is_continuation_releasable(std::uint32_t slot) const {
  if (slot >= config_.private_capacity || stores_.state_images == nullptr || stores_.main_kv == nullptr) {
    return false;
  }
  const PrivateContinuation& c = continuations_[slot];
  if (private_headers_[slot].state != SlotState::retained || c.fork_pending || !c.shared_pins.empty() ||
      !c.bundle.present) {
    return false;
  }
  if (!stores_.main_kv->is_activatable(c.bundle.main)) return false;
  if (c.bundle.has_backend &&
      (stores_.backend_kv == nullptr || !stores_.backend_kv->is_activatable(c.bundle.backend))) {
    return false;
  }
  const StateImageStore& store = *stores_.state_images;
  // Without an endpoint, a live primary or execution image or a recorded fork source is a
  // contradiction: release_retired_state_images would pass over it and the image would stay
  // allocated with no owner.
  if (!c.endpoint_present) {
    if (store.is_live(c.primary) || store.is_live(c.execution) || c.fork_source != ForkSource::none)
      return false;
  } else {
    if (!can_release_state_reference(c, c.primary, c.primary == c.execution)) return false;
    if (!(c.execution == c.primary) && !can_release_state_reference(c, c.execution, true)) return false;
  }
  bool others = true;
  for_each_other_image(
      c, [&](const StateImageHandle& h) { others = others && can_release_state_reference(c, h, true); });
  return others;
}

// The caller has to ask is_continuation_releasable first; a slot that fails the test ends the
// process instead of being reported.
void SequenceStorage::retire_continuation(std::uint32_t slot) noexcept {
  if (!is_continuation_releasable(slot)) std::terminate();
  PrivateContinuation& c = continuations_[slot];
  if (c.bundle.has_backend && !stores_.backend_kv->release(c.bundle.backend)) std::terminate();
  if (!stores_.main_kv->release(c.bundle.main)) std::terminate();
  c.bundle = KvAddressBundle{};
  release_retired_state_images(c);
  clear_continuation_slot(slot);
  release_unheld_host_kv();
}

// Failure is ignored on purpose: the continuation is already gone at this point, and an exception
// leaving a noexcept function would end the process.
void SequenceStorage::release_unheld_host_kv() noexcept {
  if (stores_.host_kv_extents == nullptr) return;
  try {
    stores_.host_kv_extents->release_unprotected();
  } catch (...) {
  }
}

// The lenient path: a free or out-of-range slot is ignored, and results of the releases are not
// looked at. The slot is cleared whatever happened before, so a second call for it does nothing.
void SequenceStorage::free_continuation_slot(std::uint32_t slot) noexcept {
  if (slot >= config_.private_capacity || private_headers_[slot].state == SlotState::free) return;
  PrivateContinuation& c = continuations_[slot];
  unpin_shared_prefixes(c);
  if (c.bundle.present) {
    deactivate_kv_bundle(c);
    if (c.bundle.has_backend && stores_.backend_kv != nullptr) stores_.backend_kv->release(c.bundle.backend);
    if (stores_.main_kv != nullptr) stores_.main_kv->release(c.bundle.main);
    c.bundle = KvAddressBundle{};
  }
  release_checkpoint_references(c);
  clear_continuation_slot(slot);
  release_unheld_host_kv();
}

void SequenceStorage::unbind_lane(PrivateContinuation& c, std::uint32_t lane) noexcept {
  reset_lane(lane);
  const std::uint32_t slot = slot_of(c);
  // A continuation that is not in the table yields a slot beyond the capacity; then only the lane
  // is reset.
  if (slot < config_.private_capacity) free_continuation_slot(slot);
}

// Checks each entry again before counting down, so a prefix that is no longer retained or has no
// pins left is skipped instead of wrapping its counter.
void SequenceStorage::unpin_shared_prefixes(PrivateContinuation& c) noexcept {
  for (const std::uint32_t s : c.shared_pins) {
    if (s < config_.shared_capacity && shared_headers_[s].state == SlotState::retained &&
        shared_[s].pin_count > 0) {
      --shared_[s].pin_count;
    }
  }
  c.shared_pins.clear();
}

// Lenient counterpart of release_lane_state_images, in the same order, but with a test before each
// step. A fork whose pair can't be restored is left unaborted, and images that are no longer live
// are skipped.
void SequenceStorage::release_checkpoint_references(PrivateContinuation& c) noexcept {
  if (stores_.state_images == nullptr) return;
  StateImageStore& store = *stores_.state_images;
  if (c.fork_pending && is_restorable_pair(store, c.primary, c.execution))
    abort_fork(store, c.primary, c.execution);
  // State and count are read anew for each handle because rewrite and anchors may name the same
  // image, and the first drop may have changed both.
  auto drop_reference = [&](const StateImageHandle& h) {
    if (!store.is_live(h)) return;
    const StateImageSlot& s = store.slot(h);
    if (s.state == StateImageState::checkpoint && s.checkpoint_references > 0)
      release_checkpoint_reference(store, h);
  };
  if (c.rewrite_present) drop_reference(c.rewrite);
  for (const LongAnchor& anchor : c.long_anchors) drop_reference(anchor.image);
  auto free_if_unreferenced = [&](const StateImageHandle& h) {
    if (store.is_live(h) && store.checkpoint_references(h) == 0) store.release(h);
  };
  free_if_unreferenced(c.execution);
  if (c.fork_source != ForkSource::borrowed && !(c.primary == c.execution)) free_if_unreferenced(c.primary);
  // A rewrite or anchor image is freed unless it is the execution image or
  // an owned primary (both handled above), so also when it is a borrowed
  // primary.
  if (c.fork_source == ForkSource::borrowed && !(c.primary == c.execution) &&
      references_state_image(c, c.primary) != 0) {
    free_if_unreferenced(c.primary);
  }
  for_each_other_image(c, free_if_unreferenced);
  clear_state_fields(c);
}

// Resets the bookkeeping of a slot and marks it free. It doesn't touch the KV bundle, the pins or
// the image handles, so callers give those up first; otherwise the next user of the slot would
// find them.
void SequenceStorage::clear_continuation_slot(std::uint32_t slot) noexcept {
  if (slot >= config_.private_capacity) std::terminate();
  PrivateContinuation& c = continuations_[slot];
  c.verified_frontier = 0;
  c.verified_ledger_length = 0;
  c.candidate_tokens.clear();
  clear_resident_prefix_identity(c.identity);
  c.shortlist.entries.clear();
  c.rope_delta = 0;
  c.committed_frontier = 0;
  c.mtp_frontier = 0;
  c.dflash_frontier = 0;
  c.mtp_draft_count = 0;
  c.tail_hidden_present = false;
  c.endpoint_present = false;
  c.rewrite_checkpoint = RewriteCheckpoint{};
  c.endpoint_work = PrefillWork{};
  c.rebuild_base_frontier = 0;
  // A lane still naming this slot would otherwise point at whichever continuation takes it next.
  for (RequestLane& lane : lanes_) {
    if (lane.binding == slot) lane.binding = unbound();
  }
  private_headers_[slot].state = SlotState::free;
  // The new generation tells handles from the former use apart from those of the next one.
  private_headers_[slot].generation = next_slot_generation(private_headers_[slot].generation);
}

}  // namespace drelix::models::qwen3_5
