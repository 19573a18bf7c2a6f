// The steps of a materialization that forks a live shared prefix: reserve the
// lane's fork destinations, prepare the Text KV prefix fork and copy its
// partial tail page, and report the prefix in the terminal result.
#include <new>
#include <stdexcept>

#include "models/qwen3_5/program/transactions/materializations.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;

}  // namespace

SharedPrefix& Materializations::shared_source(const MaterializationTransaction& tx,
                                              const char* message) const {
  SequenceStorage& storage = *env_->storage;
  if (!tx.has_shared_source || tx.shared_slot >= storage.config().shared_capacity ||
      storage.shared_header(tx.shared_slot).state != SlotState::retained ||
      storage.shared_header(tx.shared_slot).generation != tx.shared_generation) {
    throw std::logic_error(message);
  }
  return storage.shared_prefix(tx.shared_slot);
}

void Materializations::prepare_shared_capacity(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  const SharedPrefix& source =
      shared_source(tx, "materialization shared source changed during capacity preparation");
  StateImageStore& images = *storage.stores().state_images;
  if (!images.is_live(source.checkpoint)) throw std::invalid_argument("StateImage handle is stale");
  const std::uint8_t replicas = images.replica_state(source.checkpoint);
  if (images.slot(source.checkpoint).state != StateImageState::checkpoint || replicas == 0) {
    throw std::logic_error("materialization source has no published StateImage replica");
  }
  if (replicas == 2) throw std::logic_error("Host StateImage restore is not supported by this Program yet");
  if (tx.state_images == 0 || tx.state_images > 2)
    throw std::logic_error("materialization state reservation exceeds the active contract");
  // The first image receives the fork of the prefix's checkpoint; a second
  // one waits as the destination of a later fork.
  while (tx.reserved_count < tx.state_images) {
    const std::optional<StateImageHandle> image = images.reserve_device_destination();
    if (!image) throw std::bad_alloc();
    tx.reserved_images[tx.reserved_count++] = *image;
  }
  if (!tx.continuation.present || tx.continuation.awaits_victim ||
      storage.private_header(tx.continuation.slot).state != SlotState::reserved) {
    throw std::logic_error("retained materialization destination is not reserved");
  }
  if (!source.bundle.present) throw std::logic_error("materialization source has no KV address space");
  if (source.bundle.has_backend)
    throw std::logic_error("speculative materialization is not supported by this Program yet");
  tx.main_destination = storage.stores().main_kv->take_free_slot();
  if (!tx.main_destination) throw std::logic_error("Text KV prefix-fork destination is unavailable");
  if (tx.requirements.entitlement.main_kv_pages == 0 || tx.requirements.entitlement.backend_kv_pages != 0) {
    throw std::logic_error("materialization KV addresses do not match their entitlements");
  }
  tx.main_prefix_tokens = tx.resume_frontier;
  tx.transfer_batch_prepared = true;
}

bool Materializations::prepare_prefix_forks(MaterializationTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  if (!tx.plan || tx.forks_prepared || tx.fork_copies_in_flight || !tx.main_fork.empty())
    throw std::logic_error("prefix fork preparation is invalid");
  if (!tx.main_destination) throw std::logic_error("planned prefix fork destinations are incomplete");
  const SharedPrefix& source = shared_source(tx, "prefix fork source is incomplete");
  if (!source.bundle.present || !tx.main_prefix_tokens)
    throw std::logic_error("prefix fork source is incomplete");
  KvAddressSpaceTable& main = *storage.stores().main_kv;
  const std::uint32_t tokens = *tx.main_prefix_tokens;
  // The lane's whole Main entitlement: the shared full pages, the tail copy
  // and what the rest of the prompt and the answer need.
  const std::uint32_t entitlement = tx.requirements.entitlement.main_kv_pages + tokens / kPageTokens;
  tx.main_fork = prepare_prefix_fork(main, source.bundle.main, *tx.main_destination, tokens, entitlement,
                                     tx.lane, false);
  if (tokens % kPageTokens == 0) {
    tx.forks_prepared = true;
    return false;
  }
  if (compute_done_ == nullptr || transfer_done_ == nullptr)
    throw std::logic_error("prefix fork copies have no completion events");
  const cudaStream_t transfer = env_->device->transfer_stream();
  // The source's tail page was last written on the compute stream.
  compute_done_->record(env_->device->stream());
  compute_done_->wait_on(transfer);
  main.page_store().cache().copy_page(prefix_fork_tail_source(main, tx.main_fork),
                                      prefix_fork_tail_destination(main, tx.main_fork), transfer);
  transfer_done_->record(transfer);
  ++tx.counters.partial_tail_cow_pages;
  tx.fork_copies_in_flight = true;
  return true;
}

void Materializations::report_shared_source(const MaterializationTransaction& tx,
                                            MaterializationResult& result, bool published) const {
  if (!tx.has_shared_source) return;
  const SharedPrefix& source = shared_source(tx, "retained materialization shared source is unavailable");
  result.shared_source = env_->storage->shared_prefix_summary(source);
  if (published && result.shared_source->pin_count == 0)
    throw std::logic_error("published shared source lost its active reference");
}

}  // namespace drelix::models::qwen3_5
