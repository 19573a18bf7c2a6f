// The capture step: preparation, the transfer batch and its completion,
// then publication, which turns the frozen checkpoint into the
// continuation's rewrite checkpoint or long anchor and/or a live shared
// prefix and gives the lane its new StateImage and KV spaces.
#include <algorithm>
#include <new>
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "models/qwen3_5/program/storage/context/owner_resources.h"
#include "models/qwen3_5/program/storage/context/state_image_forks.h"
#include "models/qwen3_5/program/transactions/capture/captures.h"

namespace drelix::models::qwen3_5 {
namespace {

// An assessment lists at most one item per class, so the first match is the whole work of that
// class. A class without an item gives empty work.
TransferWork item_work(const std::vector<ContextTransfer>& items, std::uint8_t resource_class) {
  for (const ContextTransfer& item : items) {
    if (static_cast<std::uint8_t>(item.resource_class) == resource_class) return item.work;
  }
  return TransferWork{};
}

// Under mtp the backend runs one token behind: 128 gives 127. Frontier 0 is handled apart because
// the unsigned subtraction would wrap.
std::uint32_t backend_frontier_of(DecodeBackend backend, std::uint32_t frontier) {
  switch (backend) {
    case DecodeBackend::mtp:
      return frontier == 0 ? 0 : frontier - 1;
    case DecodeBackend::dflash:
      return frontier;
    default:
      return 0;
  }
}

}  // namespace

// Each call goes as far as it can without waiting for copies and returns a default outcome,
// `running`, when it must be called again. Victims settle first, then come preparation, the
// transfer batch, a poll for its completion and publication. A capture without transfers prepares
// and publishes in one call. Only a cancel or a failed enqueue waits for the transfer stream.
CaptureOutcome Captures::step(const std::atomic<bool>* cancel) {
  if (!slot_) throw std::logic_error("Program has no active capture transaction");
  CaptureTransaction& tx = *slot_;
  if (tx.terminal_returned) throw std::logic_error("active capture terminal result was already returned");
  // Either flag suffices. It is read again after the victims have advanced, since a cancel may
  // arrive in the meantime.
  const auto cancel_set = [&] {
    return (tx.cancel && tx.cancel->load()) || (cancel != nullptr && cancel->load());
  };
  const bool cancelled = cancel_set();
  if (!tx.victims_settled) {
    // A cancel is honoured before any victim changes, or once they all did
    // (their changes stand), never while their copies are in flight.
    if (cancelled && !tx.victims_in_flight) return abort(tx);
    // Moves the Host cannot place end the capture before any victim
    // changed; a Host copy that finds no room after all ends it with the
    // victims' reservations given back, as an abort, never as a failure.
    if (!tx.victims_in_flight && !victim_moves_place(tx)) return abort(tx);
    try {
      // False means that the victims' copies are still under way, so the caller has to step again.
      if (!advance_victims(tx)) return CaptureOutcome{};
    } catch (const std::bad_alloc&) {
      return abort(tx);
    }
  }
  // Preparation counts on the room the victims gave up, so it must not start before they have
  // settled.
  if ((!tx.private_victims.empty() || !tx.shared_victims.empty()) && !tx.victims_settled)
    throw std::logic_error("capture pressure transition did not reach a stable phase");
  if (cancelled || cancel_set()) {
    // A cancel ends the capture at once, its own copies in flight or not.
    // The abort gives back the pages and slots those copies write, so they
    // are waited for first; they are not observed (nothing is published).
    if (tx.transfers_enqueued) {
      if (env_->device != nullptr) cudaStreamSynchronize(env_->device->transfer_stream());
      tx.transfers_enqueued = false;
      tx.transfer_classes = 0;
    }
    return abort(tx);
  }
  if (!tx.prepared) {
    try {
      // A throw may leave preparation half done; the rollback undoes just the recorded steps.
      // Marking the result as returned makes a later step throw instead of resuming a transaction
      // already undone.
      prepare(tx);
    } catch (...) {
      rollback(tx);
      tx.terminal_returned = true;
      throw;
    }
  }
  if (tx.transfers_pending) {
    try {
      enqueue_transfers(tx);
    } catch (...) {
      // Part of the batch may already be on the stream when the enqueue throws. Those copies must
      // end before the rollback gives up the memory they write.
      cudaStreamSynchronize(env_->device->transfer_stream());
      rollback(tx);
      tx.terminal_returned = true;
      throw;
    }
    return CaptureOutcome{};
  }
  if (tx.transfers_enqueued) {
    // Polled, not awaited, so that the scheduler thread can go on with other work between steps.
    if (!device_.transfer_done->is_complete()) return CaptureOutcome{};
    record_observations(tx);
    tx.transfers_enqueued = false;
  }
  CaptureOutcome out;
  publish(tx, out);
  return out;
}

void Captures::record_observations(CaptureTransaction& tx) {
  const bool backend = env_->storage->backend_kv_cache() != nullptr;
  for (std::uint8_t resource_class = 0; resource_class < 3; ++resource_class) {
    // One bit per resource class: a mask of 5 records classes 0 and 2.
    if ((tx.transfer_classes & (1u << resource_class)) == 0) continue;
    if (resource_class == 2 && !backend) continue;
    // Only the state image can go to the Host; KV tail pages are always copied within the Device.
    const TransferDirection direction = resource_class == 0 && tx.host_placement
                                            ? TransferDirection::DeviceToHost
                                            : TransferDirection::DeviceToDevice;
    if (device_.sample) {
      tx.observations.push_back(device_.sample(resource_class, static_cast<std::uint8_t>(direction),
                                               item_work(tx.transfers, resource_class), 1, 1));
    }
  }
  tx.transfer_classes = 0;
}

// One opportunity can set both the rewrite checkpoint and a long anchor, and each takes its own
// reference on the same image. The returned sum is what the dropped references really freed, which
// `publish` checks against the reservation.
ContextResources Captures::register_private_anchor(PrivateContinuation& c,
                                                   const CaptureOpportunity& opportunity,
                                                   const StateImageHandle& checkpoint,
                                                   const std::optional<LongAnchorReplacement>& replacement) {
  SequenceStorage& storage = *env_->storage;
  StateImageStore& store = *storage.stores().state_images;
  ContextResources freed;
  const PrefillWork work = checkpoint_rebuild_work(opportunity.identity->rebuild_work, opportunity.frontier);
  if (opportunity.rewrite_tag) {
    // After a recycled rewrite nothing is dropped here, because `publish` has already cleared the
    // old entry.
    if (c.rewrite_present && !(c.rewrite == checkpoint))
      freed = add_context_resources(freed, drop_checkpoint_reference(store, c.rewrite));
    retain_checkpoint_reference(store, checkpoint);
    c.rewrite = checkpoint;
    c.rewrite_present = true;
    c.rewrite_checkpoint = RewriteCheckpoint{true, *opportunity.rewrite_tag != 0, opportunity.frontier, work};
  }
  const std::uint32_t n = storage.config().long_anchor_capacity;
  if (opportunity.private_marker && n > 0) {
    LongAnchorSet<LongAnchor>{c.long_anchors.data(), c.long_anchors.size()}.validate(n);
    std::uint32_t ordinal = 0;
    if (c.long_anchors.size() >= n) {
      if (!replacement || replacement->kind != 4)
        throw std::logic_error("full long-anchor set has no selected replacement");
      const auto held = std::find_if(c.long_anchors.begin(), c.long_anchors.end(), [&](const LongAnchor& a) {
        return a.frontier == replacement->frontier && a.ordinal == replacement->ordinal;
      });
      if (held == c.long_anchors.end()) throw std::logic_error("selected long-anchor replacement changed");
      freed = add_context_resources(freed, drop_checkpoint_reference(store, held->image));
      // The new anchor inherits the ordinal of the one it replaces: replacing ordinal 2 of 1, 2, 3
      // yields a new 2 at the end of the list. It is read before the erase, which invalidates
      // `held`.
      ordinal = held->ordinal;
      c.long_anchors.erase(held);
    } else {
      if (replacement) throw std::logic_error("non-full long-anchor set has a replacement");
      // Takes the lowest free ordinal, counting from 1: with 1 and 3 held and a capacity of 4 it
      // picks 2. Zero means none found yet.
      for (std::uint32_t k = 1; k <= n && ordinal == 0; ++k) {
        if (std::none_of(c.long_anchors.begin(), c.long_anchors.end(),
                         [&](const LongAnchor& a) { return a.ordinal == k; })) {
          ordinal = k;
        }
      }
    }
    if (ordinal == 0 || ordinal > n) throw std::logic_error("long-anchor capture has no valid ordinal");
    retain_checkpoint_reference(store, checkpoint);
    c.long_anchors.push_back(LongAnchor{checkpoint, opportunity.frontier, ordinal, work});
    LongAnchorSet<LongAnchor>{c.long_anchors.data(), c.long_anchors.size()}.validate(n);
  }
  return freed;
}

void Captures::publish(CaptureTransaction& tx, CaptureOutcome& out) {
  SequenceStorage& storage = *env_->storage;
  StateImageStore& store = *storage.stores().state_images;
  // The generation check catches a lane that was handed to another request since the capture
  // began.
  if (!tx.prepared || tx.published || tx.lane >= env_->lane_count() ||
      storage.lane(tx.lane).generation != tx.lane_generation) {
    throw std::logic_error("active capture transaction is stale");
  }
  RequestLane& lane = storage.lane(tx.lane);
  // The lane must still be waiting on this very offer, since closing it at the end advances the
  // capture cursor.
  if (!lane.staged || lane.staged->pending_offer != tx.offer_id ||
      lane.staged->capture_cursor >= lane.staged->captures.size()) {
    throw std::logic_error("active capture offer ownership changed");
  }
  PrivateContinuation& c = storage.active_sequence(tx.lane);

  // Checks and entitlement arithmetic that may throw come before any change.
  if (tx.host_placement &&
      (!tx.host_transfer || c.fork_pending || !(c.primary == tx.source) || !(c.execution == tx.source))) {
    throw std::logic_error("Host capture snapshot is not publishable");
  }
  // A recycled destination is the old rewrite image itself, so the continuation must still name it
  // as its rewrite checkpoint.
  if (tx.captures_private && tx.recycled_rewrite &&
      (!c.rewrite_present || !(c.rewrite == tx.destination) || !c.rewrite_checkpoint.rewrite)) {
    throw std::logic_error("recycled rewrite metadata changed before publication");
  }
  if (tx.replaces_shared) {
    if (!tx.shared_slot) throw std::logic_error("shared replacement has no descriptor");
    const SlotHeader& h = storage.shared_header(*tx.shared_slot);
    // Preparation released the old prefix but kept its slot reserved. Another state or generation
    // means the slot is no longer this capture's to fill.
    if (!tx.replacement_released || h.state != SlotState::reserved || h.generation != tx.shared_generation)
      throw std::logic_error("shared replacement generation changed before publication");
  }
  if (tx.captures_shared) {
    if (!tx.shared_slot || tx.main_snapshot.empty())
      throw std::logic_error("shared capture publication has no reserved descriptor");
    const SlotHeader& h = storage.shared_header(*tx.shared_slot);
    const SharedPrefix& record = storage.shared_prefix(*tx.shared_slot);
    if (h.state != SlotState::reserved || record.bundle.present)
      throw std::logic_error("shared capture descriptor changed before publication");
  }
  const ContextResources private_release =
      subtract_context_resources(tx.resources.replacement_release, tx.resources.shared_release);
  // The lane stops paying for pages the prefix now keeps and for private checkpoints that go. A
  // private-only capture adds its own image instead, as the continuation goes on holding it.
  ContextResources first = subtract_context_resources(lane.entitlement, tx.resources.retention);
  first = add_context_resources(first, tx.resources.private_only);
  ContextResources second = subtract_context_resources(lane.second_resources, private_release);
  if (tx.captures_private && !tx.captures_shared)
    second = add_context_resources(second, tx.resources.requirement);

  // Host placement: the checkpoint keeps the Host copy, the lane its slot.
  if (tx.host_placement) {
    publish_binding(store, *tx.host_transfer, true);
    // The binding is published, so the transaction must no longer own it and try to give it back.
    tx.host_transfer.reset();
    // From here `source` names the checkpoint with the Host copy and `destination` the lane's
    // Device slot. The continuation has to follow to `destination`, and its hidden state is bound
    // anew.
    split_replica_identity(store, tx.source, tx.destination);
    c.primary = tx.destination;
    c.execution = tx.destination;
    c.fork_pending = false;
    c.fork_source = ForkSource::none;
    storage.bind_continuation_hidden(c);
  }
  KvAddressBundle frozen;
  if (tx.captures_shared) {
    // Copied before the lane's spaces are swapped: the prefix takes over the old spaces, the lane
    // continues in the new ones.
    frozen = c.bundle;
    publish_active_snapshot(*storage.stores().main_kv, tx.main_snapshot, env_->device->stream());
    c.bundle.main = *tx.main_destination;
    // Ownership has passed to the continuation; clearing the handle keeps a later cleanup from
    // releasing a space in use.
    tx.main_destination.reset();
    if (!tx.backend_snapshot.empty()) {
      publish_active_snapshot(*storage.stores().backend_kv, tx.backend_snapshot, env_->device->stream());
      c.bundle.backend = *tx.backend_destination;
      tx.backend_destination.reset();
    }
    c.bundle.present = true;
    storage.activate_kv_bundle(c);
    const std::uint32_t p = lane.staged->prompt_tokens;
    std::uint32_t backend = 0;
    if (env_->decode_backend() == DecodeBackend::mtp) {
      const std::uint32_t extent = lane.staged->initial_mtp_extent;
      // A prompt of 100 with an initial extent of 4 gives 103, and an extent of 0 gives 100. The
      // context limit caps both.
      backend = std::min<std::uint32_t>(extent == 0 ? p : p + extent - 1, env_->max_context);
    } else if (env_->decode_backend() == DecodeBackend::dflash) {
      backend = p;
    }
    storage.materialize_kv(c, p, c.bundle.has_backend ? backend : 0);
    // This reference belongs to the shared prefix, apart from those a private capture takes below,
    // so either owner can go first.
    retain_checkpoint_reference(store, tx.source);
  }
  ContextResources released = tx.resources.shared_release;
  if (tx.captures_private) {
    if (tx.recycled_rewrite) {
      // The old rewrite image now serves as the lane's own. Left in place, the entry would make
      // `register_private_anchor` drop a reference to an image in use.
      c.rewrite = StateImageHandle{};
      c.rewrite_present = false;
      c.rewrite_checkpoint = RewriteCheckpoint{};
      storage.bind_continuation_hidden(c);
      // The old checkpoint's Device image is released as a checkpoint (the
      // assessment counted it in the replacement release) and taken again
      // as the lane's image, which the requirement counts.
      ContextResources recycled;
      recycled.state_images = 1;
      released = add_context_resources(released, recycled);
    }
    released = add_context_resources(released,
                                     register_private_anchor(c, tx.opportunity, tx.source, tx.replacement));
    storage.bind_continuation_hidden(c);
  }
  // The new entitlements were computed from the reserved release, so what really went must equal
  // it before they are stored.
  if (!(released == tx.resources.replacement_release))
    throw std::logic_error("active capture replacement effect changed after reservation");
  lane.entitlement = first;
  lane.second_resources = second;
  if (!tx.host_placement) ++tx.counters.forks;

  out.status = CaptureStatus::published;
  out.replacement_released = tx.replacement_released ? 1 : 0;
  if (tx.captures_private) out.continuation = storage.summarize_continuation(c);
  if (tx.captures_shared) {
    const std::uint32_t slot = *tx.shared_slot;
    SharedPrefix& record = storage.shared_prefix(slot);
    record.bundle = frozen;
    record.checkpoint = tx.source;
    record.identity = tx.opportunity.identity;
    record.key = PrefixKey{tx.opportunity.identity->prefix_hash.h0, tx.opportunity.identity->prefix_hash.h1,
                           tx.opportunity.frontier, config_tag(storage.config())};
    record.key_present = true;
    record.frontier = tx.opportunity.frontier;
    record.backend_frontier = backend_frontier_of(env_->decode_backend(), tx.opportunity.frontier);
    record.work = checkpoint_rebuild_work(tx.opportunity.identity->rebuild_work, tx.opportunity.frontier);
    record.rope_delta = c.rope_delta;
    record.tail_hidden_present = c.tail_hidden_present ? 1 : 0;
    record.pin_count = 1;
    // The pin count of 1 set above stands for this entry; the two must stay in step, or the prefix
    // would look replaceable too early or never.
    c.shared_pins.push_back(slot);
    SlotHeader& h = storage.shared_header(slot);
    // The slot leaves `reserved` only after its record is complete, and the handle below is made
    // with the generation it was reserved under.
    h.state = SlotState::retained;
    out.shared_prefix = SharedPrefixHandle{storage.owner(), slot, h.generation};
    out.shared_summary = storage.shared_prefix_summary(record);
  }
  report_victims(tx, out);
  out.observations = std::move(tx.observations);
  out.counters = tx.counters;
  // Comes after the last use of staged data, which this call may destroy. The prefix record was
  // filled from the transaction's own copy of the opportunity.
  close_offer(tx.lane);
  tx.published = true;
  tx.terminal_returned = true;
}

}  // namespace drelix::models::qwen3_5
