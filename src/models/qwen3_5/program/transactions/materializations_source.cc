// The steps of a materialization that consumes a retained private
// continuation: cut it back to the resume frontier, reserve its Main KV for
// the lane, and report it in the terminal result.
#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_device_restores.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_space_truncation.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "models/qwen3_5/program/storage/context/state_image_forks.h"
#include "models/qwen3_5/program/transactions/materializations.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;

// Frees a checkpoint image the continuation no longer names, once nothing
// else references it.
void release_superseded_state_image(StateImageStore& images, const PrivateContinuation& c,
                                    const StateImageHandle& h) {
  if ((c.endpoint_present && c.primary == h) || (c.rewrite_present && c.rewrite == h)) return;
  for (const LongAnchor& anchor : c.long_anchors) {
    if (anchor.image == h) return;
  }
  if (!images.is_live(h) || images.checkpoint_references(h) != 0) return;
  if (!images.release(h)) throw std::logic_error("superseded source StateImage remained pinned");
}

// Cuts an inactive KV space back to `frontier` tokens in place.
void cut_back(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t frontier) {
  const KvAddressSpaceSlot& space = table.slot_at(h.slot);
  const bool whole = space.committed_frontier == frontier &&
                     space.mapped_pages == (frontier + kPageTokens - 1) / kPageTokens;
  if (!whole) {
    if (!can_truncate(table, h, frontier, false))
      throw std::logic_error("consumed source KV is not destructively truncatable");
    truncate_inactive(table, h, frontier);
  }
  set_checkpoint_requirement(table, h, frontier);
}

// Cuts an inactive KV space that the lane forks back to its first
// `frontier` tokens: the pages after them lose the space's reference, the
// shared partial tail stays whole for the fork to copy.
void cut_before_fork(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t frontier) {
  if (table.slot_at(h.slot).committed_frontier != frontier ||
      table.slot_at(h.slot).mapped_pages != (frontier + kPageTokens - 1) / kPageTokens) {
    if (!is_prefix_truncatable(table, h, frontier))
      throw std::logic_error("COW source KV suffix is not releasable");
    truncate_checkpoint_prefix(table, h, frontier);
  }
  set_checkpoint_requirement(table, h, frontier);
}

// The Backend KV tokens that go with `frontier` Main KV tokens: the MTP KV
// stops one short (the MTP bridge writes the last entry again with the
// token that follows), the DFlash draft's Full KV goes as far.
std::uint32_t backend_frontier_at(DecodeBackend backend, std::uint32_t frontier) {
  if (backend == DecodeBackend::mtp) return frontier == 0 ? 0 : frontier - 1;
  return backend == DecodeBackend::dflash ? frontier : 0;
}

// Gives up the Host copies of the pages of the consumed space that the lane
// will own alone and that still have their Device copies: the partial last
// page the lane writes, and pages a cut drops or shortens (their copies no
// longer match). The full pages of the prefix keep theirs, as the lane's
// entitlement counts them. Pages on the Host alone keep their only copy
// until their restore is published.
void release_owned_host_copies(SequenceStorage& storage, KvAddressSpaceTable& table,
                               const KvAddressSpaceHandle& space, std::uint32_t frontier) {
  HostKvExtentStore* extents = storage.stores().host_kv_extents;
  if (extents == nullptr) return;
  LogicalKvPageStore& pages = table.page_store();
  std::vector<HostKvPageRef> owned;
  for (std::uint32_t i = 0; i < table.mapped_pages(space); ++i) {
    const LogicalKvPageHandle page = table.page_at(space, i);
    const LogicalKvPageSlot& p = pages.slot_at(page.slot);
    if (p.reference_count == 1 && p.host_present && p.device_present &&
        !SequenceStorage::resume_keeps_host_replica(p, i, frontier)) {
      owned.push_back({&pages, page});
    }
  }
  if (owned.empty()) return;
  if (!extents->select_release_pages(owned))
    throw std::logic_error("consumed source Host KV copies are not releasable");
  extents->partition_pending();
}

// Whether cutting the space back to `frontier` shortens a last page that is
// on the Host alone: that cut waits until the page's restore is published.
bool cut_waits_for_restore(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                           std::uint32_t frontier) {
  const std::uint32_t p = (frontier + kPageTokens - 1) / kPageTokens;
  if (p == 0 || p > table.mapped_pages(h)) return false;
  const LogicalKvPageSlot& last = table.page_store().slot_at(table.page_at(h, p - 1).slot);
  return !last.device_present && last.committed_coverage != frontier - kPageTokens * (p - 1);
}

// Cuts a consumed space back to `frontier` for the lane, after giving up the
// Host copies the lane will own alone. A last page on the Host alone that
// the cut would shorten keeps its coverage until its restore is published;
// returns whether that final cut waits.
// A partial tail page taken over in place is the lane's to write: any
// owner that shared it (a victim whose going made its copy a move) is gone.
// std::logic_error "taken-over KV tail is still shared".
void check_exclusive_tail(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                          std::uint32_t frontier) {
  if (frontier % kPageTokens == 0 || table.mapped_pages(h) <= frontier / kPageTokens) return;
  if (table.page_store().slot(table.page_at(h, frontier / kPageTokens)).reference_count > 1)
    throw std::logic_error("taken-over KV tail is still shared");
}

bool cut_for_restores(SequenceStorage& storage, KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                      std::uint32_t frontier) {
  check_exclusive_tail(table, h, frontier);
  release_owned_host_copies(storage, table, h, frontier);
  const bool deferred = cut_waits_for_restore(table, h, frontier);
  if (deferred) {
    cut_back(table, h,
             std::min(table.slot_at(h.slot).committed_frontier,
                      (frontier + kPageTokens - 1) / kPageTokens * kPageTokens));
  } else {
    cut_back(table, h, frontier);
  }
  return deferred;
}

}  // namespace

PrivateContinuation& Materializations::consumed_source(const MaterializationTransaction& tx,
                                                       const char* message) const {
  SequenceStorage& storage = *env_->storage;
  if (!tx.has_private_source || tx.source_slot >= storage.config().private_capacity ||
      storage.private_header(tx.source_slot).state != SlotState::retained ||
      storage.private_header(tx.source_slot).generation != tx.source_generation) {
    throw std::logic_error(message);
  }
  return storage.continuation(tx.source_slot);
}

void Materializations::prepare_consumed_source(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  PrivateContinuation& c = consumed_source(tx, "materialization source changed before dependency release");
  // A long anchor is never taken over: the lane forks it.
  if (!c.bundle.present || tx.reuse_path == 0 || tx.reuse_path > 3) {
    throw std::logic_error("consumed materialization source is incomplete");
  }
  const std::uint32_t t = tx.resume_frontier;
  const ContextResources before = storage.sequence_owner_resources(c);
  StateImageStore& images = *storage.stores().state_images;
  // An endpoint source resumes exactly where its state image stands; an
  // earlier checkpoint gives the endpoint up.
  if (tx.reuse_path == 1 && (!c.endpoint_present || c.committed_frontier != t)) {
    throw std::logic_error("materialization source changed before dependency release");
  }
  if (c.endpoint_present && t < c.committed_frontier) {
    const StateImageHandle endpoint = c.primary;
    c.primary = StateImageHandle{};
    c.execution = StateImageHandle{};
    c.fork_pending = false;
    c.fork_source = ForkSource::none;
    c.endpoint_present = false;
    c.tail_hidden_present = false;
    storage.bind_continuation_hidden(c);
    release_superseded_state_image(images, c, endpoint);
  }
  // A take-over at the endpoint gives the rewrite checkpoint up, unless it
  // serves the request's own.
  if (tx.reuse_path == 1 && tx.consume_rewrite && c.rewrite_present) {
    const StateImageHandle rewrite = c.rewrite;
    release_checkpoint_reference(images, rewrite);
    c.rewrite = StateImageHandle{};
    c.rewrite_present = false;
    c.rewrite_checkpoint = RewriteCheckpoint{};
    storage.bind_continuation_hidden(c);
    release_superseded_state_image(images, c, rewrite);
  }
  while (!c.long_anchors.empty() && c.long_anchors.back().frontier > t) {
    const StateImageHandle image = c.long_anchors.back().image;
    release_checkpoint_reference(images, image);
    c.long_anchors.pop_back();
    release_superseded_state_image(images, c, image);
  }

  // Pages on the Host alone come back on the transfer stream once the
  // capacity is reserved; a last page among them that the cut shortens is
  // cut once it is back (its Host copy then no longer matches).
  if (c.bundle.has_backend && storage.stores().backend_kv == nullptr)
    throw std::logic_error("consumed materialization source is incomplete");
  if (tx.main_cow) {
    cut_before_fork(*storage.stores().main_kv, c.bundle.main, t);
  } else {
    tx.deferred_cut = cut_for_restores(storage, *storage.stores().main_kv, c.bundle.main, t);
  }
  if (c.bundle.has_backend) {
    const std::uint32_t backend_tokens = backend_frontier_at(env_->decode_backend(), t);
    if (tx.backend_cow) {
      cut_before_fork(*storage.stores().backend_kv, c.bundle.backend, backend_tokens);
    } else {
      tx.backend_deferred_cut =
          cut_for_restores(storage, *storage.stores().backend_kv, c.bundle.backend, backend_tokens);
    }
  }
  if (storage.stores().host_kv_extents != nullptr) storage.stores().host_kv_extents->release_unprotected();
  // The speculative decoder's frontiers go down with the KV (an aborted
  // take-over leaves none above the cut): the MTP KV one short of it, the
  // DFlash draft context at it.
  c.committed_frontier = t;
  const DecodeBackend decode = env_->decode_backend();
  if (decode == DecodeBackend::mtp) c.mtp_frontier = t == 0 ? 0 : t - 1;
  if (decode == DecodeBackend::dflash || decode == DecodeBackend::dflash2) c.dflash_frontier = t;
  storage.bind_continuation_hidden(c);

  const ContextResources released = subtract_context_resources(before, storage.sequence_owner_resources(c));
  subtract_context_resources(tx.requirements.released, released);  // may not release beyond the plan
}

void Materializations::prepare_consumed_capacity(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  PrivateContinuation& c = consumed_source(tx, "materialization source changed during capacity preparation");
  StateImageStore& images = *storage.stores().state_images;
  const StateImageHandle source = storage.materialization_path_state(c, tx.reuse_path, tx.anchor);
  if (!images.is_live(source)) throw std::invalid_argument("StateImage handle is stale");
  const std::uint8_t replicas = images.replica_state(source);
  if (images.slot(source).state != StateImageState::checkpoint || replicas == 0) {
    throw std::logic_error("materialization source has no published StateImage replica");
  }
  // A resumed image on the Host alone comes back in place into the Device
  // slot its plan reserved (the endpoint given up may have freed it).
  if (replicas == 2 && tx.state_images == 0)
    throw std::logic_error("Host StateImage restore has no Device reservation");
  if (tx.copies_source_state) {
    // The image stays its other holders': the lane's copy goes into an
    // image of its own (a restore takes its Device slot when it opens).
    if (tx.state_images == 0 || tx.reserved_count != 0)
      throw std::logic_error("materialization state reservation exceeds the active contract");
    const std::optional<StateImageHandle> image =
        replicas == 2 ? images.reserve_logical_destination() : images.reserve_device_destination();
    if (!image) throw std::bad_alloc();
    tx.reserved_images[tx.reserved_count++] = *image;
  } else if (tx.state_images != (replicas == 2 ? 1u : 0u)) {
    // The endpoint image itself becomes the lane's: nothing is reserved.
    throw std::logic_error("materialization state reservation exceeds the active contract");
  }
  if (!c.bundle.present) throw std::logic_error("materialization source has no KV address space");
  const std::uint32_t main_pages = tx.requirements.entitlement.main_kv_pages;
  if (main_pages == 0 || c.bundle.has_backend != (tx.requirements.entitlement.backend_kv_pages != 0) ||
      (tx.backend_cow && !c.bundle.has_backend)) {
    throw std::logic_error("materialization KV addresses do not match their entitlements");
  }
  const std::uint32_t backend_tokens = backend_frontier_at(env_->decode_backend(), tx.resume_frontier);
  // A space taken over in place is activated for the lane; one forked for
  // its shared tail gets a destination of its own, and its pages on the
  // Host alone come back into a restore reservation the fork then takes.
  if (tx.main_cow) {
    tx.main_destination = storage.stores().main_kv->take_free_slot();
    if (!tx.main_destination) throw std::logic_error("Text KV prefix-fork destination is unavailable");
    tx.main_prefix_tokens = tx.resume_frontier;
  } else {
    tx.main_activation =
        storage.stores().main_kv->reserve_activation(c.bundle.main, main_pages, tx.lane, tx.resume_frontier);
  }
  if (c.bundle.has_backend && tx.backend_cow) {
    tx.backend_destination = storage.stores().backend_kv->take_free_slot();
    if (!tx.backend_destination) throw std::logic_error("Backend KV prefix-fork destination is unavailable");
    tx.backend_prefix_tokens = backend_tokens;
  } else if (c.bundle.has_backend) {
    tx.backend_activation = storage.stores().backend_kv->reserve_activation(
        c.bundle.backend, tx.requirements.entitlement.backend_kv_pages, tx.lane, backend_tokens);
  }
  if (storage.stores().host_kv_extents != nullptr) {
    plan_kv_device_restores(*storage.stores().main_kv, c.bundle.main, tx.resume_frontier, tx.main_cow, true,
                            tx.main_cow ? tx.main_restore_pages : tx.main_activation->reservation,
                            tx.main_restores);
    if (c.bundle.has_backend) {
      plan_kv_device_restores(*storage.stores().backend_kv, c.bundle.backend, backend_tokens, tx.backend_cow,
                              true, tx.backend_cow ? tx.backend_restore_pages : tx.backend_activation->reservation,
                              tx.backend_restores);
    }
  }
  if (replicas == 2 || !tx.main_restores.empty() || !tx.backend_restores.empty()) {
    if (compute_done_ == nullptr || transfer_done_ == nullptr)
      throw std::logic_error("materialization transfer batch is not enqueueable");
    // The free Device slot and pages may still be read by work on the
    // compute stream.
    compute_done_->record(env_->device->stream());
    compute_done_->wait_on(env_->device->transfer_stream());
  }
  if (replicas == 2) {
    const SequenceStorageStores& stores = storage.stores();
    if (stores.state_slots == nullptr) throw std::logic_error("materialization transfer batch is not enqueueable");
    start_timer(0);
    if (tx.copies_source_state) {
      tx.state_restore = restore_host_checkpoint_into(images, stores.host_states, *stores.state_slots, source,
                                                      tx.reserved_images[0], env_->device->transfer_stream());
    } else {
      tx.state_restore = begin_host_to_device(images, stores.host_states, *stores.state_slots, source,
                                              env_->device->transfer_stream());
    }
    if (!tx.state_restore) throw std::logic_error("Host StateImage restore has no Device reservation");
    stop_timer(tx, 0);
    if (!tx.copies_source_state) tx.state_images = 0;
  }
  tx.transfer_batch_prepared = true;
}

void Materializations::finish_consumed_restores(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  PrivateContinuation& c = consumed_source(tx, "materialization source changed during capacity preparation");
  KvAddressSpaceTable& main = *storage.stores().main_kv;
  // A forked space keeps its Host copies until it is given up.
  if (!tx.main_cow) release_owned_host_copies(storage, main, c.bundle.main, tx.resume_frontier);
  if (tx.deferred_cut) {
    cut_back(main, c.bundle.main, tx.resume_frontier);
    tx.deferred_cut = false;
  }
  if (c.bundle.has_backend && storage.stores().backend_kv != nullptr && !tx.backend_cow) {
    KvAddressSpaceTable& backend = *storage.stores().backend_kv;
    const std::uint32_t frontier = backend_frontier_at(env_->decode_backend(), tx.resume_frontier);
    release_owned_host_copies(storage, backend, c.bundle.backend, frontier);
    if (tx.backend_deferred_cut) {
      cut_back(backend, c.bundle.backend, frontier);
      tx.backend_deferred_cut = false;
    }
  }
  if (storage.stores().host_kv_extents != nullptr) storage.stores().host_kv_extents->release_unprotected();
}

void Materializations::reserve_split_destination(MaterializationTransaction& tx) {
  if (!tx.plans_replica_split) return;
  if (!tx.has_private_source || tx.consumes_private_source || tx.has_shared_source || tx.reserved_count != 0)
    throw std::logic_error("StateImage replica identity split is invalid");
  SequenceStorage& storage = *env_->storage;
  const PrivateContinuation& c = consumed_source(tx, "materialization source changed during capacity preparation");
  StateImageStore& images = *storage.stores().state_images;
  // The plan priced the split by the same test: an image that became busy
  // since is a plan the live Program no longer matches.
  if (!is_splittable_checkpoint(images, storage.materialization_path_state(c, tx.reuse_path, tx.anchor)))
    throw std::logic_error("StateImage replica identity split is invalid");
  if (tx.state_images == 0) throw std::logic_error("Both StateImage split has no active destination");
  const std::optional<StateImageHandle> image = images.reserve_logical_destination();
  if (!image) throw std::bad_alloc();
  tx.reserved_images[tx.reserved_count++] = *image;
  tx.replica_split = true;
}

void Materializations::report_private_source(const MaterializationTransaction& tx,
                                             MaterializationResult& result, bool published) const {
  if (!tx.has_private_source) return;
  if (published && tx.consumes_private_source) {
    result.private_source = PrivateSourceResult{true, std::nullopt};
    return;
  }
  const PrivateContinuation& c = consumed_source(tx, "retained materialization source is unavailable");
  result.private_source = PrivateSourceResult{false, env_->storage->summarize_continuation(c)};
}

}  // namespace drelix::models::qwen3_5
