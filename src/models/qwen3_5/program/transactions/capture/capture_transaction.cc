// The capture transaction: begin (reservation of the offer and the shared
// descriptor), one-time preparation of its capacity, its transfer batch,
// rollback and abort.
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "models/qwen3_5/program/storage/context/state_image_forks.h"
#include "models/qwen3_5/program/transactions/capture/captures.h"

namespace drelix::models::qwen3_5 {
namespace {

// Equality with a value-initialised ContextResources; preparation uses it to insist that no
// release was counted when no shared descriptor is being replaced.
bool is_zero(const ContextResources& r) { return r == ContextResources{}; }

// Throws where the store is absent, so preparation and enqueue can use the reference directly. The
// rollback is noexcept and therefore reads the pointer itself and tests it for null.
StateImageStore& state_store(SequenceStorage& storage) {
  if (storage.stores().state_images == nullptr) throw std::logic_error("capture has no StateImage store");
  return *storage.stores().state_images;
}

// A free address space of `table`, live and empty; empty when none.
std::optional<KvAddressSpaceHandle> take_space(KvAddressSpaceTable* table) {
  // A missing table and a full one give the same empty result; the callers in prepare turn both
  // into a logic_error.
  if (table == nullptr) return std::nullopt;
  return table->take_free_slot();
}

}  // namespace

// Returns 0 when the transaction now occupies slot_, and 1 when the offer was skipped. Misuse
// throws. Only the shared descriptor is reserved here; images and KV address spaces are taken
// later by prepare.
std::uint8_t Captures::begin(CaptureOffer& offer, const SharedPrefixHandle* dedup,
                             const SharedPrefixHandle* replaced,
                             const std::optional<LongAnchorReplacement>& replacement, bool allow_shared,
                             const CapturePressurePlan* plan,
                             std::shared_ptr<const std::atomic<bool>> cancel) {
  SequenceStorage& storage = *env_->storage;
  if (hooks_->has_context_transaction() || slot_ || !live_offer(offer))
    throw std::logic_error("capture transaction is not reservable");
  // Runs ahead of the skip paths, so a malformed plan throws even for an offer that would have
  // been skipped.
  if (plan != nullptr) check_victim_rows(*plan, replaced);
  // A lane still forking from a checkpoint cannot be captured beside; nor
  // can a cancelled request's offer.
  if (storage.has_busy_active_continuation() || (cancel && cancel->load())) {
    skip(offer);
    return 1;
  }
  const CaptureAssessment a = assess(offer, dedup, replaced, replacement, allow_shared);
  if (!a.captures_private && !a.captures_shared) {
    skip(offer);
    return 1;
  }
  // With a plan, a.fits is not consulted: the plan must carry the current epoch and the frontier
  // just assessed, have a zero pressure_mark, and fit once its victims gave way. A plan made at
  // epoch 7 is refused when *epoch_ is 8.
  const bool usable = plan != nullptr ? plan->epoch == *epoch_ && plan->frontier == a.frontier &&
                                            plan->pressure_mark == 0 && fits_after_victims(*plan)
                                      : a.fits;
  if (!usable) {
    skip(offer);
    return 1;
  }

  CaptureTransaction tx;
  tx.offer_id = offer.offer_id;
  tx.lane = offer.lane;
  tx.lane_generation = offer.generation;
  tx.opportunity = *storage.lane(offer.lane).staged->current_capture();
  tx.captures_private = a.captures_private;
  tx.captures_shared = a.captures_shared;
  tx.replacement = replacement;
  tx.resources = *a.resources;
  tx.recycled_rewrite = a.recycled_rewrite;
  tx.host_placement = a.host_placement;
  tx.transfers = a.transfers;
  tx.cancel = std::move(cancel);
  if (plan != nullptr) {
    for (const PressureVictim& v : plan->private_victims)
      tx.private_victims.push_back(pressure_owner_work(v));
    for (const SharedPressureVictim& v : plan->shared_victims)
      tx.shared_victims.push_back(shared_pressure_work(v));
  }
  // Room for three observations per victim and three more: two private victims and one shared one
  // reserve 3 * (2 + 1 + 1) = 12.
  tx.observations.reserve(3 * (tx.private_victims.size() + tx.shared_victims.size() + 1));
  // Without victims there is nothing to give way, so the transaction starts out settled.
  tx.victims_settled = tx.private_victims.empty() && tx.shared_victims.empty();
  // The offer is consumed before the descriptor is reserved. A throw below therefore cannot leave
  // it to be begun again, and the catch block has to move the lane on itself.
  offer.owner = nullptr;
  offer.offer_id = 0;

  if (tx.captures_shared) {
    try {
      if (replaced != nullptr) {
        const SlotHeader& h = storage.shared_header(replaced->slot);
        // A replacement has to be still live and unpinned at this point, since prepare will
        // release its publication.
        if (!storage.is_live_shared_prefix(*replaced) || storage.shared_prefix(replaced->slot).pin_count != 0)
          throw std::logic_error("shared capture replacement changed before reserve");
        // Slot and generation are recorded before the state changes, because rollback finds the
        // descriptor through them. Marked bound but not yet released, it would go back to
        // retained.
        tx.shared_slot = replaced->slot;
        tx.shared_generation = h.generation;
        tx.replaces_shared = true;
        storage.shared_header(replaced->slot).state = SlotState::bound;
      } else {
        // Takes the lowest free descriptor and stops as soon as shared_slot is set: with states
        // retained, free, free it reserves slot 1.
        for (std::uint32_t s = 0; s < storage.config().shared_capacity && !tx.shared_slot; ++s) {
          if (storage.shared_header(s).state != SlotState::free) continue;
          tx.shared_slot = s;
          tx.shared_generation = storage.shared_header(s).generation;
          storage.shared_header(s).state = SlotState::reserved;
        }
        if (!tx.shared_slot) throw std::logic_error("shared capture descriptor was not reserved by policy");
      }
    } catch (...) {
      // At this point the descriptor is the only thing that can be held. The cursor then steps
      // past this opportunity and pending_offer is cleared, as the offer itself no longer names
      // the lane's work.
      rollback(tx);
      RequestLane& lane = storage.lane(tx.lane);
      ++lane.staged->capture_cursor;
      lane.staged->pending_offer = 0;
      throw;
    }
  }
  // Set only once the reservation can no longer fail. The epoch change that follows makes plans
  // computed against the earlier epoch unusable in a later begin.
  tx.transfers_pending = a.has_transfers;
  *epoch_ = next_program_epoch(*epoch_);
  // While slot_ is occupied another begin throws; release and abort_all empty it.
  slot_.emplace(std::move(tx));
  return 0;
}

// Takes everything the capture needs, in the order descriptor, destination image, KV snapshots,
// freeze, fork. It does not undo a partial run itself: when it throws, prepared stays false and
// the tx.steps flags tell rollback what was reached.
void Captures::prepare(CaptureTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  if (tx.prepared || tx.lane >= env_->lane_count() || storage.lane(tx.lane).generation != tx.lane_generation)
    throw std::logic_error("active capture capacity preparation is stale");
  PrivateContinuation& c = storage.active_sequence(tx.lane);
  StateImageStore& store = state_store(storage);

  // Shared descriptor.
  if (tx.captures_shared) {
    if (!tx.shared_slot || *tx.shared_slot >= storage.config().shared_capacity)
      throw std::logic_error("shared capture has no reserved descriptor");
    SlotHeader& h = storage.shared_header(*tx.shared_slot);
    if (tx.replaces_shared) {
      if (!tx.replacement_released) {
        if (h.state != SlotState::bound || h.generation != tx.shared_generation)
          throw std::logic_error("shared capture replacement changed before preparation");
        // Tested before the release because the release cannot be undone: rollback frees the
        // descriptor afterwards but does not bring the old publication back.
        if (!storage.is_shared_publication_releasable(*tx.shared_slot, SlotState::bound))
          throw std::logic_error("shared capture replacement is not strictly releasable");
        const ContextResources released =
            storage.release_shared_publication(*tx.shared_slot, SlotState::bound);
        // Recorded directly after the release and before the comparison below can throw, so
        // rollback frees the reserved descriptor instead of returning it to retained. It lies
        // outside tx.steps, which rollback clears, so abort can still report it.
        tx.replacement_released = true;
        tx.steps.shared_released = true;
        // h is a reference, so this reads the generation as it stands after the release; rollback
        // ignores a descriptor whose generation differs from the recorded one.
        tx.shared_generation = h.generation;
        h.state = SlotState::reserved;
        if (!(released == tx.resources.shared_release))
          throw std::logic_error("shared capture preparation release changed");
      }
    } else if (h.state != SlotState::reserved || !is_zero(tx.resources.shared_release)) {
      throw std::logic_error("shared capture vacant descriptor changed before preparation");
    }
  } else if (!is_zero(tx.resources.shared_release)) {
    throw std::logic_error("private-only capture has shared preparation resources");
  }

  // Remembered before the fork below redirects c.execution; freeze, copies and rollback all work
  // on this image.
  tx.source = c.execution;

  // Destination image.
  if (tx.host_placement) {
    // A Host placement and a recycled rewrite image exclude each other, as the latter is a Device
    // destination.
    if (tx.recycled_rewrite || storage.stores().host_states == nullptr)
      throw std::logic_error("Host capture placement has no valid backing");
    const std::optional<StateImageHandle> d = store.reserve_logical_destination();
    if (!d) throw std::logic_error("selected capture has no prepared logical State capacity");
    tx.destination = *d;
    tx.steps.destination_taken = true;
  } else if (tx.recycled_rewrite) {
    if (!c.rewrite_present) throw std::logic_error("recycled rewrite destination is unavailable");
    if (!is_recyclable_checkpoint(store, c.rewrite))
      throw std::logic_error("StateImage checkpoint is not recyclable as a destination");
    StateImageSlot& r = store.slot(c.rewrite);
    // The identity is kept so that rollback can turn the image back into the checkpoint it was. A
    // saved value of zero makes rollback leave the image recycled.
    tx.saved_content_id = r.identity;
    r.checkpoint_references = 0;
    r.state = StateImageState::recycled;
    tx.destination = c.rewrite;
    tx.steps.destination_taken = true;
    tx.steps.rewrite_recycled = true;
  } else {
    const std::optional<StateImageHandle> d = store.reserve_device_destination();
    if (!d) throw std::logic_error("selected capture has no prepared Device State capacity");
    tx.destination = *d;
    tx.steps.destination_taken = true;
  }

  // KV snapshots of a shared capture.
  if (tx.captures_shared) {
    // The snapshot needs a lane that writes in place: one image serves as both primary and
    // execution, it is active, and no fork is pending.
    if (!c.bundle.present || c.fork_pending || !(c.primary == c.execution) ||
        store.slot(c.execution).state != StateImageState::active) {
      throw std::logic_error("active capture source is not an in-place writer");
    }
    // Read once, ahead of the trim, so that the trim and the backend snapshot use the same
    // frontier.
    const std::uint32_t backend_frontier = storage.backend_frontier(c);
    storage.trim_kv(c, c.committed_frontier, backend_frontier);
    tx.steps.kv_snapshots = true;
    // The address space is stored in the transaction before the snapshot is reserved, so a throw
    // in between still lets rollback release it.
    tx.main_destination = take_space(storage.stores().main_kv);
    if (!tx.main_destination) throw std::logic_error("selected capture has no Text KV address descriptor");
    tx.main_snapshot = reserve_active_snapshot(*storage.stores().main_kv, c.bundle.main, *tx.main_destination,
                                               c.committed_frontier);
    if (c.bundle.has_backend) {
      tx.backend_destination = take_space(storage.stores().backend_kv);
      if (!tx.backend_destination)
        throw std::logic_error("selected capture has no Backend KV address descriptor");
      tx.backend_snapshot = reserve_active_snapshot(*storage.stores().backend_kv, c.bundle.backend,
                                                    *tx.backend_destination, backend_frontier);
    }
  }

  // Freeze the lane's image into the captured checkpoint.
  if (!store.freeze_active(tx.source)) throw std::logic_error("StateImage active image is not freezable");
  tx.steps.source_frozen = true;
  // A Host capture stops here without a fork: the lane's primary and execution handles are
  // unchanged, and enqueue_transfers copies the frozen source to Host.
  if (tx.host_placement) {
    tx.prepared = true;
    return;
  }
  // The frozen source becomes the primary image and the lane's execution moves to the destination,
  // so later writes do not land in the captured checkpoint.
  bind_fork(store, tx.source, tx.destination);
  c.primary = tx.source;
  c.execution = tx.destination;
  c.fork_pending = true;
  c.fork_source = ForkSource::none;
  // Set after the continuation describes the fork, because rollback aborts it only when this flag
  // and the continuation's handles agree.
  tx.steps.fork_bound = true;
  // The execution image changed, so the hidden binding is renewed; rollback does the same after
  // thawing.
  storage.bind_continuation_hidden(c);
  tx.prepared = true;
}

void Captures::begin_timer(std::uint8_t resource_class) {
  if (device_.start_timer) device_.start_timer(resource_class);
}

// Besides stopping the optional timer, adds the class to a bit mask: State (0) and Backend KV (2)
// together give 1 | 4 = 5.
void Captures::end_timer(std::uint8_t resource_class, CaptureTransaction& tx) {
  if (device_.stop_timer) device_.stop_timer(resource_class);
  tx.transfer_classes |= static_cast<std::uint8_t>(1u << resource_class);
}

// Issues the batch once and returns without waiting; transfer_done marks its completion.
void Captures::enqueue_transfers(CaptureTransaction& tx) {
  if (!tx.prepared || !tx.transfers_pending || tx.transfers_enqueued)
    throw std::logic_error("active capture transfer batch is not enqueueable");
  if (device_.compute_done == nullptr || device_.transfer_done == nullptr)
    throw std::logic_error("capture transfers have no completion events");
  SequenceStorage& storage = *env_->storage;
  StateImageStore& store = state_store(storage);
  const cudaStream_t compute = env_->device->stream();
  const cudaStream_t transfer = env_->device->transfer_stream();
  device_.compute_done->record(compute);
  // Makes the transfer stream wait for the compute work already queued, so the copies do not read
  // images or pages that are still being written.
  device_.compute_done->wait_on(transfer);
  const bool dflash =
      env_->decode_backend() == DecodeBackend::dflash || env_->decode_backend() == DecodeBackend::dflash2;
  if (tx.host_placement) {
    begin_timer(0);
    tx.host_transfer.reset();
    std::optional<StateImageBinding> binding = begin_device_to_host(
        store, storage.stores().host_states, *storage.stores().state_slots, tx.source, transfer);
    if (!binding) throw std::logic_error("selected Host capture has no prepared State target");
    // Kept in the transaction because rollback must release this binding.
    tx.host_transfer = *binding;
    end_timer(0, tx);
  } else if (dflash) {
    const ExecutionSlots slots = bind_execution(store, tx.source, tx.destination);
    begin_timer(0);
    storage.stores().state_slots->copy_dflash_local(static_cast<std::int32_t>(slots.source),
                                                    static_cast<std::int32_t>(slots.destination), transfer);
    end_timer(0, tx);
  }
  auto copy_tail = [&](KvAddressSpaceTable* table, const ActiveKvSnapshotReservation& snapshot,
                       std::uint8_t resource_class) {
    // A private-only capture has empty snapshots and a backend may have no table, so both calls
    // below may copy nothing. Otherwise at most one page per table is copied.
    if (table == nullptr || snapshot.empty() || !snapshot.has_tail()) return;
    begin_timer(resource_class);
    table->page_store().cache().copy_page(snapshot_tail_source_page(*table, snapshot),
                                          snapshot_tail_destination_page(*table, snapshot), transfer);
    end_timer(resource_class, tx);
    ++tx.counters.partial_tail_cow_pages;
  };
  copy_tail(storage.stores().main_kv, tx.main_snapshot, 1);
  copy_tail(storage.stores().backend_kv, tx.backend_snapshot, 2);
  // Recorded behind the last copy, so one event covers the whole batch. The flags change only
  // afterwards; a throw on the way leaves the batch marked pending.
  device_.transfer_done->record(transfer);
  tx.transfers_pending = false;
  tx.transfers_enqueued = true;
}

// Undoes whatever subset of begin and prepare took place. Each part is checked against the present
// state before it is touched, and its marks are cleared.
void Captures::rollback(CaptureTransaction& tx) noexcept {
  SequenceStorage& storage = *env_->storage;
  StateImageStore* store = storage.stores().state_images;

  // The shared descriptor first, so that nothing below can hide it.
  if (tx.shared_slot && *tx.shared_slot < storage.config().shared_capacity) {
    SlotHeader& h = storage.shared_header(*tx.shared_slot);
    // A different generation means the descriptor has moved on to another use, so it is left
    // alone.
    if (h.generation == tx.shared_generation) {
      if (tx.replaces_shared && !tx.replacement_released) {
        if (h.state == SlotState::bound) h.state = SlotState::retained;
      } else if (h.state == SlotState::reserved) {
        h.state = SlotState::free;
      }
    }
  }
  if (tx.host_transfer && store != nullptr) store->release_binding(*tx.host_transfer);
  tx.host_transfer.reset();

  const bool lane_valid = tx.lane < env_->lane_count() &&
                          storage.lane(tx.lane).binding != storage.unbound() &&
                          storage.lane(tx.lane).generation == tx.lane_generation;
  // Without a valid lane the continuation is null; the image, snapshot and address space parts are
  // still given back.
  PrivateContinuation* c = lane_valid ? &storage.continuation(storage.lane(tx.lane).binding) : nullptr;
  if (store != nullptr) {
    // The fork is aborted only while the continuation still shows exactly the pair that prepare
    // bound. Primary and execution then both name the source again.
    if (tx.steps.fork_bound && c != nullptr && c->fork_pending && c->primary == tx.source &&
        c->execution == tx.destination) {
      try {
        abort_fork(*store, tx.source, tx.destination);
        c->primary = tx.source;
        c->execution = tx.source;
        c->fork_pending = false;
        c->fork_source = ForkSource::none;
      } catch (...) {
      }
    }
    tx.steps.fork_bound = false;
    // Follows the fork's abort, since the source has to leave the fork before the lane can write
    // to it again.
    if (tx.steps.source_frozen) {
      try {
        thaw_checkpoint(*store, tx.source);
        if (c != nullptr) storage.bind_continuation_hidden(*c);
      } catch (...) {
      }
      tx.steps.source_frozen = false;
    }
  }
  // The snapshots are cancelled before the address spaces they were reserved into are released.
  tx.backend_snapshot.cancel();
  tx.main_snapshot.cancel();
  if (tx.backend_destination && storage.stores().backend_kv != nullptr)
    storage.stores().backend_kv->release(*tx.backend_destination);
  if (tx.main_destination && storage.stores().main_kv != nullptr)
    storage.stores().main_kv->release(*tx.main_destination);
  tx.backend_destination.reset();
  tx.main_destination.reset();
  tx.steps.kv_snapshots = false;
  if (store != nullptr && tx.steps.destination_taken && store->is_live(tx.destination)) {
    // The recycled image is still the lane's rewrite checkpoint, so it is restored rather than
    // released.
    if (tx.steps.rewrite_recycled) {
      StateImageSlot& r = store->slot(tx.destination);
      // Restored only if it looks as prepare left it: present on the Device alone, unreferenced,
      // with no binding and no copy pending.
      if (r.state == StateImageState::recycled && tx.saved_content_id != 0 && r.device_present &&
          !r.host_present && r.checkpoint_references == 0 && r.source_bindings == 0 && !r.binding &&
          !r.pending_device_present && !r.pending_host_present && r.binding_id == 0) {
        r.identity = tx.saved_content_id;
        r.checkpoint_references = 1;
        r.state = StateImageState::checkpoint;
      }
    } else {
      store->release(tx.destination);
    }
  }
  tx.steps = CaptureTransaction::Prepared{};
  tx.prepared = false;
}

CaptureOutcome Captures::abort(CaptureTransaction& tx) noexcept {
  rollback(tx);
  // The offer is closed only if the lane is still in the generation that was captured; a reused
  // lane is not touched.
  if (tx.lane < env_->lane_count() && env_->storage->lane(tx.lane).generation == tx.lane_generation)
    close_offer(tx.lane);
  // Lets release empty slot_ and keeps abort_all from rolling back a second time.
  tx.terminal_returned = true;
  CaptureOutcome out;
  out.status = CaptureStatus::aborted;
  out.replacement_released = tx.replacement_released ? 1 : 0;
  report_victims(tx, out);
  out.observations = std::move(tx.observations);
  out.counters = tx.counters;
  return out;
}

// Does nothing while the outcome has not been returned, so an unfinished transaction stays in
// slot_.
void Captures::release() noexcept {
  if (slot_ && slot_->terminal_returned) slot_.reset();
}

void Captures::abort_all() noexcept {
  if (!slot_) return;
  // Unconditionally: an enqueue that failed part-way left copies in flight
  // without marking the batch enqueued, and rollback frees what they use.
  if (env_->device != nullptr) cudaStreamSynchronize(env_->device->transfer_stream());
  // Victim copies not committed give their Host reservations back.
  abort_shared_pressure_work(*env_->storage, slot_->shared_victims);
  abort_pressure_owner_work(*env_->storage, slot_->private_victims);
  slot_->victims_in_flight = false;
  // Comes after the stream has drained, because rollback releases the images and pages the copies
  // use.
  if (!slot_->terminal_returned) rollback(*slot_);
  slot_.reset();
}

}  // namespace drelix::models::qwen3_5
