// The steps of a materialization that forks its source (a live shared
// prefix, or a retained private continuation that stays cached): reserve the
// lane's fork destinations, prepare the KV prefix forks and copy their
// partial tail pages, and report a shared source in the terminal result.
#include <exception>
#include <new>
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_device_restores.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "models/qwen3_5/program/transactions/materializations.h"

namespace drelix::models::qwen3_5 {
namespace {

// Carries a forking materialization through its stages, with the transaction holding what each
// stage hands to the next. prepare_fork_capacity validates the source, reserves lane images and KV
// destinations and plans the Host restores; issue_restores enqueues the page copies, and
// publish_restores or abort_restores settles them. prepare_prefix_forks then shares the full pages
// and copies the partial tails, while copy_retained_tails and release_retained_tails deal with the
// source's staged tails. Steps that return bool say whether work went onto the transfer stream, in
// which case transfer_done_ was recorded behind it. Both events belong to the object, not to the
// transaction, so successive batches reuse them.
constexpr std::uint32_t kPageTokens = 64;

}  // namespace

// Looks the source up again from slot and generation on each call instead of keeping a pointer in
// the transaction. The generation catches a slot that was freed and refilled: a transaction that
// saw generation 4 is refused once the header says 5, even though the state is again retained.
SharedPrefix& Materializations::shared_source(const MaterializationTransaction& tx,
                                              const char* message) const {
  SequenceStorage& storage = *env_->storage;
  // The capacity test has to stay ahead of the header reads, since short-circuiting is what keeps
  // an out-of-range slot from being used as an index.
  if (!tx.has_shared_source || tx.shared_slot >= storage.config().shared_capacity ||
      storage.shared_header(tx.shared_slot).state != SlotState::retained ||
      storage.shared_header(tx.shared_slot).generation != tx.shared_generation) {
    throw std::logic_error(message);
  }
  return storage.shared_prefix(tx.shared_slot);
}

// Gives shared and private sources one shape, so the callers need not branch on the kind. The view
// points at the bundle inside storage rather than copying it, so it is for use within the calling
// step; later steps call this again and thereby repeat the slot and generation check.
Materializations::ForkSourceView Materializations::fork_source(const MaterializationTransaction& tx,
                                                              const char* message) const {
  if (tx.has_shared_source) {
    const SharedPrefix& s = shared_source(tx, message);
    return {&s.bundle, s.checkpoint, s.backend_frontier};
  }
  // A take-over forks only the spaces whose shared tails it copies.
  if (tx.consumes_private_source && !tx.main_cow && !tx.backend_cow) throw std::logic_error(message);
  const PrivateContinuation& c = consumed_source(tx, message);
  return {&c.bundle, env_->storage->materialization_path_state(c, tx.reuse_path, tx.anchor),
          env_->storage->backend_frontier(c)};
}

// Each reservation is written into the transaction as soon as it is obtained, so a throw further
// down leaves the earlier ones recorded there. Page copies are only planned here, whereas an image
// restore is already enqueued on the transfer stream before this returns.
void Materializations::prepare_fork_capacity(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  const ForkSourceView source =
      fork_source(tx, tx.has_shared_source ? "materialization shared source changed during capacity preparation"
                                           : "materialization source changed during capacity preparation");
  StateImageStore& images = *storage.stores().state_images;
  if (!images.is_live(source.image)) throw std::invalid_argument("StateImage handle is stale");
  // Zero means there is nothing to read and is rejected below. Two is the image that lives on the
  // Host alone, and it is the value that selects the restore path in the rest of this method.
  const std::uint8_t replicas = images.replica_state(source.image);
  if (images.slot(source.image).state != StateImageState::checkpoint || replicas == 0) {
    throw std::logic_error("materialization source has no published StateImage replica");
  }
  reserve_fork_destinations(tx, replicas == 2);
  if (!tx.continuation.present || tx.continuation.awaits_victim ||
      storage.private_header(tx.continuation.slot).state != SlotState::reserved) {
    throw std::logic_error("retained materialization destination is not reserved");
  }
  const KvAddressBundle& bundle = *source.bundle;
  if (!bundle.present) throw std::logic_error("materialization source has no KV address space");
  // A backend entitlement of zero is accepted when the bundle has a backend, because the
  // entitlement leaves out the prefix's full pages, which prepare_prefix_forks adds back. The
  // presence of a backend is therefore compared with the plan's page count, not with the
  // entitlement.
  if (tx.requirements.entitlement.main_kv_pages == 0 || bundle.has_backend != (tx.plan->backend_kv_pages != 0) ||
      (!bundle.has_backend && tx.requirements.entitlement.backend_kv_pages != 0)) {
    throw std::logic_error("materialization KV addresses do not match their entitlements");
  }
  tx.main_destination = storage.stores().main_kv->take_free_slot();
  if (!tx.main_destination) throw std::logic_error("Text KV prefix-fork destination is unavailable");
  tx.main_prefix_tokens = tx.resume_frontier;
  if (bundle.has_backend) {
    // The MTP KV holds one entry fewer than the tokens; the DFlash draft's
    // Full KV all of them.
    const std::uint32_t tokens =
        env_->decode_backend() == DecodeBackend::mtp ? tx.resume_frontier - 1 : tx.resume_frontier;
    // With MTP a resume frontier of 0 makes the unsigned subtraction above wrap to the largest
    // value, hence the separate test for it. A frontier of 1 gives 0 tokens, which is refused as
    // well. The last test keeps the fork from reaching past what the source's backend has
    // committed.
    if (storage.stores().backend_kv == nullptr || tx.resume_frontier == 0 || tokens == 0 ||
        tokens > source.backend_frontier) {
      throw std::logic_error("Backend KV prefix-fork destination is unavailable");
    }
    tx.backend_destination = storage.stores().backend_kv->take_free_slot();
    if (!tx.backend_destination) throw std::logic_error("Backend KV prefix-fork destination is unavailable");
    tx.backend_prefix_tokens = tokens;
  }
  // The Host restores: the image on the Host alone into the lane's image,
  // and the prefix's pages moved to Host for the fork to share (the source
  // keeps their Host copies). Their Device slot and pages may still be read
  // by work on the compute stream.
  const auto restores_from = [&](const KvAddressSpaceTable* table, const KvAddressSpaceHandle& space,
                                 std::uint32_t tokens) {
    return storage.stores().host_kv_extents != nullptr && table != nullptr &&
           storage.checkpoint_device_pages(*table, space, tokens) < (tokens + kPageTokens - 1) / kPageTokens;
  };
  // The page count is rounded up so that a partial tail counts: 130 tokens need (130 + 63) / 64 =
  // 3 pages, and a source with 2 of them on the Device needs a restore.
  const bool restores_pages = restores_from(storage.stores().main_kv, bundle.main, tx.resume_frontier);
  const bool restores_backend =
      tx.backend_prefix_tokens &&
      restores_from(storage.stores().backend_kv, bundle.backend, *tx.backend_prefix_tokens);
  if (replicas == 2 || restores_pages || restores_backend) {
    if (compute_done_ == nullptr || transfer_done_ == nullptr)
      throw std::logic_error("materialization transfer batch is not enqueueable");
    // One record and wait serves the whole restore batch: the image copy started below and the
    // page copies issue_restores puts on the same stream later, which adds no wait of its own. It
    // must therefore come before the first of them.
    compute_done_->record(env_->device->stream());
    compute_done_->wait_on(env_->device->transfer_stream());
  }
  if (replicas == 2) {
    const SequenceStorageStores& stores = storage.stores();
    if (stores.state_slots == nullptr) throw std::logic_error("Host StateImage restore has no Device reservation");
    start_timer(0);
    // Index 0 is the destination reserve_fork_destinations set aside without a Device slot; the
    // slot is supplied here through state_slots. Reserving in another order would aim the restore
    // at an image that already has one.
    tx.state_restore = restore_host_checkpoint_into(images, stores.host_states, *stores.state_slots, source.image,
                                                    tx.reserved_images[0], env_->device->transfer_stream());
    if (!tx.state_restore) throw std::logic_error("Host StateImage restore has no Device reservation");
    stop_timer(tx, 0);
  }
  if (restores_pages) {
    // Fills the rows and their page reservation without copying anything; issue_restores turns the
    // rows into copies.
    plan_kv_device_restores(*storage.stores().main_kv, bundle.main, tx.resume_frontier, true, true,
                            tx.main_restore_pages, tx.main_restores);
  }
  if (restores_backend) {
    plan_kv_device_restores(*storage.stores().backend_kv, bundle.backend, *tx.backend_prefix_tokens, true, true,
                            tx.backend_restore_pages, tx.backend_restores);
  }
  tx.transfer_batch_prepared = true;
}

// Returns false with no event recorded when the transaction has nothing to restore. An image
// restore alone still yields true, although its copy was enqueued during capacity preparation,
// because its binding still has to be published.
bool Materializations::issue_restores(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  if (!tx.state_restore && tx.main_restores.empty() && tx.backend_restores.empty()) return false;
  const cudaStream_t transfer = env_->device->transfer_stream();
  // Set before the first copy is enqueued, so that an exception halfway through still leaves the
  // transaction marked as having transfers outstanding.
  tx.restores_in_flight = true;
  // Main KV with class 1, then Backend KV with class 2.
  // Rows exist only for a plane whose store exists.
  const auto issue = [&](std::uint8_t resource_class, KvAddressSpaceTable* table, const KvDeviceRestores& rows) {
    if (rows.empty()) return;
    start_timer(resource_class);
    issue_kv_device_restores(*storage.stores().host_kv_extents, *storage.stores().host_kv_arena,
                             table->page_store().cache(), rows, transfer);
    stop_timer(tx, resource_class);
  };
  issue(1, storage.stores().main_kv, tx.main_restores);
  issue(2, storage.stores().backend_kv, tx.backend_restores);
  // Recorded after the last copy, so this one event also covers the image restore enqueued earlier
  // on the same stream.
  transfer_done_->record(transfer);
  return true;
}

// Makes the restored replicas visible, so it may run only once the copies behind transfer_done_
// have completed. The checks come first because a failure after part of the batch was published
// could not be undone; from then on an inconsistency ends the process instead of throwing.
void Materializations::publish_restores(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  // Every KV page is checked before anything is published.
  check_kv_device_restores(storage.stores().main_kv->page_store(), tx.main_restores);
  if (!tx.backend_restores.empty()) {
    if (storage.stores().backend_kv == nullptr) std::terminate();
    check_kv_device_restores(storage.stores().backend_kv->page_store(), tx.backend_restores);
  }
  if (tx.state_restore) {
    try {
      // The Host replica stays: a fork's source keeps it, and a taken-over
      // image gives it up when the lane takes the image over.
      publish_binding(*storage.stores().state_images, *tx.state_restore, true);
    } catch (...) {
      std::terminate();  // the copy has landed: there is no state to return to
    }
    tx.state_restore.reset();
    tx.state_restored = true;
  }
  kv_restored_pages_ += tx.main_restores.rows.size();
  tx.counters.main_kv_pages_restored += tx.main_restores.rows.size();
  publish_kv_device_restores(storage.stores().main_kv->page_store(), tx.main_restores);
  // Empty-handed for a space taken over in place, whose restores draw on the activation's
  // reservation instead.
  tx.main_restore_pages.release();
  if (!tx.backend_restores.empty()) {
    if (storage.stores().backend_kv == nullptr) std::terminate();
    publish_kv_device_restores(storage.stores().backend_kv->page_store(), tx.backend_restores);
  }
  tx.backend_restore_pages.release();
  tx.restores_in_flight = false;
}

// Drops the unpublished image binding and hands the planned rows back to the reservation they came
// from, then releases the transaction's own restore pages. Being noexcept, it turns an exception
// from the stores into process termination.
void Materializations::abort_restores(MaterializationTransaction& tx) noexcept {
  SequenceStorage& storage = *env_->storage;
  if (tx.state_restore) {
    storage.stores().state_images->release_binding(*tx.state_restore);
    tx.state_restore.reset();
  }
  // A take-over's restores took their pages from the lane's activation.
  abort_kv_device_restores(storage.stores().main_kv->page_store(), tx.main_restores,
                           tx.main_activation ? tx.main_activation->reservation : tx.main_restore_pages);
  tx.main_restore_pages.release();
  if (storage.stores().backend_kv != nullptr) {
    abort_kv_device_restores(storage.stores().backend_kv->page_store(), tx.backend_restores,
                             tx.backend_activation ? tx.backend_activation->reservation : tx.backend_restore_pages);
  }
  tx.backend_restore_pages.release();
  tx.restores_in_flight = false;
  tx.state_restored = false;
}

// Fills reserved_images from index 0 up to state_images, at most two. A replica split claims index
// 0 first and a Host restore claims it otherwise; the loop then adds images with Device slots.
// With two images and a source on the Host alone, index 0 has no Device slot yet and index 1 has
// one.
void Materializations::reserve_fork_destinations(MaterializationTransaction& tx, bool restores_image) {
  if (tx.state_images == 0 || tx.state_images > 2)
    throw std::logic_error("materialization state reservation exceeds the active contract");
  reserve_split_destination(tx);
  StateImageStore& images = *env_->storage->stores().state_images;
  if (restores_image && tx.reserved_count == 0) {
    // The restore takes the Device slot when it opens.
    const std::optional<StateImageHandle> image = images.reserve_logical_destination();
    if (!image) throw std::bad_alloc();
    tx.reserved_images[tx.reserved_count++] = *image;
  }
  while (tx.reserved_count < tx.state_images) {
    const std::optional<StateImageHandle> image = images.reserve_device_destination();
    if (!image) throw std::bad_alloc();
    tx.reserved_images[tx.reserved_count++] = *image;
  }
}

// Returns false when no tail had to be copied, in which case the forks are already marked
// prepared. True means copies are in flight behind transfer_done_, and forks_prepared stays unset
// until release_retained_tails sets it.
bool Materializations::prepare_prefix_forks(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  // Refuses a second run, which would overwrite forks that already hold pages and destinations.
  if (!tx.plan || tx.forks_prepared || tx.fork_copies_in_flight || !tx.main_fork.empty() ||
      !tx.backend_fork.empty()) {
    throw std::logic_error("prefix fork preparation is invalid");
  }
  // A take-over forks the spaces whose shared tails it copies and activates
  // the others in place; every other source forks both.
  const bool consumed = tx.consumes_private_source != 0;
  if (tx.main_destination.has_value() != (!consumed || tx.main_cow) ||
      tx.backend_destination.has_value() != tx.backend_prefix_tokens.has_value())
    throw std::logic_error("planned prefix fork destinations are incomplete");
  const KvAddressBundle& bundle = *fork_source(tx, "prefix fork source is incomplete").bundle;
  if (!bundle.present || tx.main_destination.has_value() != tx.main_prefix_tokens.has_value() ||
      (tx.backend_destination && !bundle.has_backend) ||
      (!consumed && bundle.has_backend != tx.backend_destination.has_value())) {
    throw std::logic_error("prefix fork source is incomplete");
  }
  // Each space shares the prefix's full pages; the lane's entitlement covers
  // them (a take-over's leaves out those others share), the tail copy and
  // what the rest of the prompt and the answer need.
  KvAddressSpaceTable& main = *storage.stores().main_kv;
  const std::uint32_t tokens = tx.main_prefix_tokens.value_or(0);
  if (tx.main_destination) {
    // The two page counts start from different bases. An ordinary fork's entitlement omits the
    // shared full pages, so 130 tokens with an entitlement of 5 give 5 + 130 / 64 = 7 pages; a
    // take-over uses the plan's total as it stands.
    const std::uint32_t pages = consumed ? tx.plan->main_kv_pages
                                         : tx.requirements.entitlement.main_kv_pages + tokens / kPageTokens;
    tx.main_fork =
        prepare_prefix_fork(main, bundle.main, *tx.main_destination, tokens, pages, tx.lane, tx.main_staged);
    stage_retained_tail(main, storage.stores().host_kv_extents, tx.main_fork, tx.main_tail);
  }
  KvAddressSpaceTable* backend = storage.stores().backend_kv;
  const std::uint32_t backend_tokens = tx.backend_prefix_tokens.value_or(0);
  if (tx.backend_destination) {
    const std::uint32_t pages = consumed
                                    ? tx.plan->backend_kv_pages
                                    : tx.requirements.entitlement.backend_kv_pages + backend_tokens / kPageTokens;
    tx.backend_fork = prepare_prefix_fork(*backend, bundle.backend, *tx.backend_destination, backend_tokens,
                                          pages, tx.lane, tx.backend_staged);
    stage_retained_tail(*backend, storage.stores().host_kv_extents, tx.backend_fork, tx.backend_tail);
  }
  // A prefix that ends on a page boundary has no tail: 128 tokens are two full pages, both shared,
  // while 130 leave 2 tokens in a third page that the lane must have as its own copy before
  // writing to it.
  const bool main_tail = tx.main_destination && tokens % kPageTokens != 0;
  const bool backend_tail = tx.backend_destination && backend_tokens % kPageTokens != 0;
  if (!main_tail && !backend_tail) {
    tx.forks_prepared = true;
    return false;
  }
  if (compute_done_ == nullptr || transfer_done_ == nullptr)
    throw std::logic_error("prefix fork copies have no completion events");
  const cudaStream_t transfer = env_->device->transfer_stream();
  // The source's tail pages were last written on the compute stream.
  compute_done_->record(env_->device->stream());
  // The fork copies need their own wait even after a restore batch, since the compute stream may
  // have received work since that batch recorded the event.
  compute_done_->wait_on(transfer);
  tx.fork_copies_in_flight = true;
  if (main_tail) {
    start_timer(1);
    main.page_store().cache().copy_page(prefix_fork_tail_source(main, tx.main_fork),
                                        prefix_fork_tail_destination(main, tx.main_fork), transfer);
    stop_timer(tx, 1);
    ++tx.counters.partial_tail_cow_pages;
  }
  if (backend_tail) {
    start_timer(2);
    backend->page_store().cache().copy_page(prefix_fork_tail_source(*backend, tx.backend_fork),
                                            prefix_fork_tail_destination(*backend, tx.backend_fork),
                                            transfer);
    stop_timer(tx, 2);
    ++tx.counters.partial_tail_cow_pages;
  }
  transfer_done_->record(transfer);
  return true;
}

// Sends the tails staged by prepare_prefix_forks to the Host, skipping a space whose tail has no
// reservation. If neither space issues a copy it returns false, leaving both the event and
// tail_copies_in_flight untouched.
bool Materializations::copy_retained_tails(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  const cudaStream_t transfer = env_->device->transfer_stream();
  // Main KV with class 1, then Backend KV with class 2.
  bool issued = false;
  const auto copy = [&](std::uint8_t resource_class, const KvAddressSpaceTable* table,
                        const RetainedKvTail& tail) {
    if (!tail.reservation) return;
    if (table == nullptr) throw std::logic_error("staged Backend KV tail store is unavailable");
    start_timer(resource_class);
    if (!copy_retained_tail_to_host(storage.stores().host_kv_extents, table->page_store().cache(), tail,
                                    transfer))
      return;
    stop_timer(tx, resource_class);
    issued = true;
  };
  copy(1, storage.stores().main_kv, tx.main_tail);
  copy(2, storage.stores().backend_kv, tx.backend_tail);
  if (!issued) return false;
  // A single record after both spaces lets one completion stand for both tails.
  transfer_done_->record(transfer);
  tx.tail_copies_in_flight = true;
  return true;
}

// Closes the path on which prepare_prefix_forks returned true, by marking the forks prepared. It
// has to follow the completion of the tail copies, because it gives up tails those copies read
// from.
void Materializations::release_retained_tails(MaterializationTransaction& tx) {
  if (!tx.plan) throw std::logic_error("retained KV tail release lost its admission plan");
  SequenceStorage& storage = *env_->storage;
  release_retained_tail(*storage.stores().main_kv, storage.stores().host_kv_extents, tx.main_fork, tx.main_tail);
  if (!tx.backend_staged) {
    // A backend that was not staged must have left its tail empty; anything in it would otherwise
    // stay held with nobody to release it.
    if (!tx.backend_tail.empty()) throw std::logic_error("unstaged Backend KV tail release was prepared");
  } else {
    if (storage.stores().backend_kv == nullptr)
      throw std::logic_error("staged Backend KV tail store is unavailable");
    release_retained_tail(*storage.stores().backend_kv, storage.stores().host_kv_extents, tx.backend_fork,
                          tx.backend_tail);
  }
  tx.forks_prepared = true;
}

// Leaves the result alone for a transaction without a shared source. The source is validated again
// here, so a slot that changed hands is reported as an error instead of being summarized as if it
// were the original.
void Materializations::report_shared_source(const MaterializationTransaction& tx,
                                            MaterializationResult& result, bool published) const {
  if (!tx.has_shared_source) return;
  const SharedPrefix& source = shared_source(tx, "retained materialization shared source is unavailable");
  result.shared_source = env_->storage->shared_prefix_summary(source);
  // Once published, the lane's use of the prefix must show up as at least one pin. An unpublished
  // outcome may report zero.
  if (published && result.shared_source->pin_count == 0)
    throw std::logic_error("published shared source lost its active reference");
}

}  // namespace drelix::models::qwen3_5
