// Sequence-owner storage: the three fixed tables that tie requests to cached
// state (request lanes, private-continuation slots, shared-prefix slots), the
// liveness tests of the engine's capability tokens, the KV address bundles
// and StateImage bindings of a sequence, the release paths of a continuation,
// the checkpoint summaries and owner resources the context planner reads and
// the resource accounting of the Program's stores.
//
// The Program's implementation owns one SequenceStorage, built from the
// sequence plan's capacities and references to its stores, and calls it on
// the scheduler thread inside the engine's execution mutex; there are no
// locks of its own. Generations, not locks, protect the engine's tokens.
//
// Conventions: validation throws and changes nothing; the commit phase that
// follows cannot fail; the noexcept release and teardown routines end the
// process (std::terminate) when they meet a broken invariant.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/host_kv_arena.h"
#include "core/tensor.h"
#include "models/qwen3_5/program/host_kv_extents.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/state_image_store.h"
#include "models/qwen3_5/program/storage/context/sequence_records.h"
#include "models/qwen3_5/state/host_state_pool.h"
#include "models/qwen3_5/state/state_image_slots.h"
#include "runtime/planning/checkpoint_keys.h"
#include "runtime/planning/checkpoint_summary.h"
#include "runtime/planning/context_resources.h"

namespace drelix::models::qwen3_5 {

inline constexpr std::uint32_t kMaxRequestLanes = 8;

enum class DecodeBackend : std::uint8_t { ordinary = 0, mtp = 1, dflash = 2, dflash2 = 3 };

struct SequenceStorageConfig {
  std::uint32_t lanes = 1;  // max_concurrency, 1..8
  std::uint32_t private_capacity = 0;
  std::uint32_t shared_capacity = 0;
  std::uint32_t long_anchor_capacity = 0;  // 0 when long anchors are off
  std::uint32_t max_context = 0;
  DecodeBackend decode_backend = DecodeBackend::ordinary;
  std::array<std::uint8_t, 2> execution_options{};  // go into the prefix-key tag
};

// The Program's stores; each may be absent (null). The Backend table exists
// for backends with their own KV; every store outlives the storage.
// A retained continuation that keeps its KV spaces but gives up their pages
// from `main_from` and `backend_from` on (UINT32_MAX: none).
struct TruncatedKvOwner {
  std::uint32_t slot = 0;
  std::uint32_t main_from = UINT32_MAX;
  std::uint32_t backend_from = UINT32_MAX;
};

struct SequenceStorageStores {
  KvAddressSpaceTable* main_kv = nullptr;
  KvAddressSpaceTable* backend_kv = nullptr;
  StateImageStore* state_images = nullptr;
  StateImageSlots* state_slots = nullptr;  // the Device slots of the StateImageStore
  HostStatePool* host_states = nullptr;
  HostKvExtentStore* host_kv_extents = nullptr;
  HostKVArena* host_kv_arena = nullptr;
};

// The device stream and the round state's step scalars (one-element I32
// regions) the storage writes; a tensor with data 0 is absent.
struct SequenceStorageDevice {
  cudaStream_t stream = nullptr;
  Tensor step_text_kv_row;
  Tensor step_backend_kv_row;
  Tensor step_token;
  Tensor step_position;
  Tensor step_rope_delta;
  Tensor mtp_prefill_position;  // only with the MTP prefill part
  DeviceArena* scratch = nullptr;
};

// What the storage asks of the Program's transaction state. Never throw.
class SequenceStorageHooks {
 public:
  virtual ~SequenceStorageHooks() = default;
  virtual bool has_context_transaction() const noexcept = 0;
  virtual bool has_pending_batch() const noexcept = 0;
  // True when the open materialization takes this private slot as its source
  // or as a victim not yet done.
  virtual bool is_claimed_by_materialization(std::uint32_t slot, std::uint64_t generation) const noexcept = 0;
};

// One 4-byte host-to-device copy of `value` into the tensor's data on the
// stream; a failed copy aborts the process.
void upload_device_scalar(cudaStream_t stream, const Tensor& tensor, std::int32_t value);

class SequenceStorage {
 public:
  // std::invalid_argument "sequence storage lane count must be in [1,8]" or
  // "sequence storage capacity is too large" (a capacity of 2^32 - 1 or more,
  // which would collide with the unbound marker). `owner` is the Program the
  // tokens name; `hooks` may be null (no transactions, no pending batch).
  SequenceStorage(const Program* owner, const SequenceStorageConfig& config,
                  const SequenceStorageStores& stores, const SequenceStorageDevice& device,
                  const SequenceStorageHooks* hooks = nullptr);
  SequenceStorage(const SequenceStorage&) = delete;
  SequenceStorage& operator=(const SequenceStorage&) = delete;

  const SequenceStorageConfig& config() const { return config_; }
  const SequenceStorageStores& stores() const { return stores_; }
  const Program* owner() const { return owner_; }
  std::uint32_t unbound() const { return config_.private_capacity; }

  // ---- tables and capabilities ----
  RequestLane& lane(std::uint32_t index) { return lanes_.at(index); }
  const RequestLane& lane(std::uint32_t index) const { return lanes_.at(index); }
  SlotHeader& private_header(std::uint32_t slot) { return private_headers_.at(slot); }
  const SlotHeader& private_header(std::uint32_t slot) const { return private_headers_.at(slot); }
  PrivateContinuation& continuation(std::uint32_t slot) { return continuations_.at(slot); }
  const PrivateContinuation& continuation(std::uint32_t slot) const { return continuations_.at(slot); }
  SlotHeader& shared_header(std::uint32_t slot) { return shared_headers_.at(slot); }
  const SlotHeader& shared_header(std::uint32_t slot) const { return shared_headers_.at(slot); }
  SharedPrefix& shared_prefix(std::uint32_t slot) { return shared_.at(slot); }
  const SharedPrefix& shared_prefix(std::uint32_t slot) const { return shared_.at(slot); }
  // The slot of a record of this storage's private table; the capacity when
  // it is not one.
  std::uint32_t slot_of(const PrivateContinuation& c) const noexcept;

  bool is_live_sequence(const SequenceCapability& capability) const noexcept;
  bool is_live_private_continuation(const ContinuationHandle& handle) const noexcept;
  bool is_live_shared_prefix(const SharedPrefixHandle& handle) const noexcept;
  // Owner, lane and generation match; the lane is prefilling or decode-ready
  // and holds a staged prefill whose pending offer (non-zero) is `offer_id`
  // and whose current capture opportunity ends at its prefill cursor.
  bool is_live_capture_offer(const Program* program, std::uint32_t lane, std::uint64_t generation,
                             std::uint64_t offer_id) const noexcept;
  // The per-row part of a pending batch's liveness: each row is a live
  // sequence of the recorded lane and generation, in state 3.
  bool are_live_pending_rows(std::span<const SequenceCapability> rows, std::span<const std::uint32_t> lanes,
                             std::span<const std::uint64_t> generations) const noexcept;

  // std::out_of_range "active lane is out of range"; std::logic_error "active
  // lane has no continuation binding".
  PrivateContinuation& active_sequence(std::uint32_t lane);
  // std::logic_error "prefill sequence capability is invalid" (pending batch
  // or dead capability), "prefill advance requires a prefilling sequence".
  void check_prefill_capability(const SequenceCapability& capability) const;
  // Runs one staged prefill step for the capability's lane after the checks
  // above. A throwing step abandons the lane, adds the nanoseconds spent
  // abandoning to *abandon_ns when given, and rethrows the same exception.
  template <class Step>
  decltype(auto) advance_prefill(const SequenceCapability& capability, std::uint64_t* abandon_ns,
                                 Step&& step);
  // Lenient teardown of the listed bound lanes, each followed by a generation
  // advance; nothing at all while a context transaction is open.
  void abandon_lanes(std::span<const std::uint32_t> lanes) noexcept;
  void advance_lane_generation(std::uint32_t lane) noexcept;
  bool has_busy_active_continuation() const noexcept;
  bool is_claimed_by_materialization(std::uint32_t slot, std::uint64_t generation) const noexcept;
  // The Backend cache, or null.
  const PagedKVCache* backend_kv_cache() const noexcept;
  // MTP: the MTP frontier; DFlash: the DFlash frontier; otherwise 0.
  std::uint32_t backend_frontier(const PrivateContinuation& c) const noexcept;
  // Resets a lane record to its empty state, keeping its generation.
  void reset_lane(std::uint32_t lane) noexcept;
  // A fresh capture offer id (never 0).
  std::uint64_t issue_offer_id() noexcept;

  // ---- KV address bundles ----
  void activate_kv_bundle(PrivateContinuation& c);
  void deactivate_kv_bundle(PrivateContinuation& c) noexcept;
  void release_kv_bundle(PrivateContinuation& c);
  void commit_kv(PrivateContinuation& c, std::uint32_t main, std::uint32_t backend);
  void materialize_kv(PrivateContinuation& c, std::uint32_t main, std::uint32_t backend);
  void trim_kv(PrivateContinuation& c, std::uint32_t main, std::uint32_t backend);
  void resize_kv_entitlement(PrivateContinuation& c, std::uint32_t main_pages, std::uint32_t backend_pages);
  void drop_kv_reservations(PrivateContinuation& c) noexcept;
  PagedKvExecutionMapping kv_execution_mapping(const PrivateContinuation& c) const;
  PagedKvExecutionMapping mtp_kv_execution_mapping(const PrivateContinuation& c) const;

  // ---- StateImage bindings ----
  ExecutionSlots active_state_binding(const PrivateContinuation& c) const;
  void bind_continuation_hidden(PrivateContinuation& c) const;
  void reset_state_image(PrivateContinuation& c);
  void check_state_entitlement(PrivateContinuation& c, std::uint32_t entitled);
  void settle_state_fork(PrivateContinuation& c);
  std::uint32_t references_state_image(const PrivateContinuation& c,
                                       const StateImageHandle& h) const noexcept;
  bool owns_state_image(const PrivateContinuation& c, const StateImageHandle& h) const noexcept;
  // Reuse paths: 0 root, 1 private endpoint, 2 and 3 rewrite checkpoint, 4
  // long anchor, 5 shared prefix.
  StateImageHandle materialization_path_state(const PrivateContinuation& c, std::uint8_t path,
                                              const std::optional<SelectedCheckpoint>& selected) const;
  std::uint32_t consume_state_references(const PrivateContinuation& c, std::uint8_t path,
                                         bool consume_rewrite,
                                         const std::optional<SelectedCheckpoint>& selected,
                                         std::uint32_t target_frontier) const;
  bool materialization_state_source(const PrivateContinuation& c, std::uint8_t path, bool consume_rewrite,
                                    const std::optional<SelectedCheckpoint>& selected,
                                    std::uint32_t target_frontier) const;
  bool can_reuse_rewrite_checkpoint(const PreparedPromptContents& prompt, std::uint32_t target_frontier,
                                    const PrivateContinuation& c, std::uint8_t path,
                                    std::uint32_t frontier) const;

  // ---- release and retirement ----
  void unbind_lane(PrivateContinuation& c, std::uint32_t lane) noexcept;
  bool release_lane_resources(PrivateContinuation& c, std::uint32_t lane) noexcept;
  bool can_release_lane_resources(const PrivateContinuation& c, std::uint32_t lane) const;
  bool is_continuation_releasable(std::uint32_t slot) const;
  void retire_continuation(std::uint32_t slot) noexcept;
  void free_continuation_slot(std::uint32_t slot) noexcept;
  void release_checkpoint_references(PrivateContinuation& c) noexcept;
  void release_lane_state_images(PrivateContinuation& c) noexcept;
  void release_retired_state_images(PrivateContinuation& c) noexcept;
  void clear_continuation_slot(std::uint32_t slot) noexcept;
  // Gives the Host KV arena back the copies of pages no owner holds any more
  // (an owner whose KV moved to Host was just released). A store that
  // refuses (its records disagree) keeps them. Never throws.
  void release_unheld_host_kv() noexcept;
  void unpin_shared_prefixes(PrivateContinuation& c) noexcept;
  bool can_release_state_reference(const PrivateContinuation& c, const StateImageHandle& h, bool final) const;
  // role 0 plain, 1 fork source, 2 fork destination.
  bool can_release_lane_state_reference(const PrivateContinuation& c, const StateImageHandle& h, bool final,
                                        std::uint8_t role) const;

  // ---- shared-prefix publications ----
  // Whether the shared slot, in `state`, could be released now: no pins, its
  // KV spaces releasable and its checkpoint either still referenced by
  // others or freeable. std::invalid_argument "StateImage handle is stale"
  // when the checkpoint's Host replica no longer resolves.
  bool is_shared_publication_releasable(std::uint32_t slot, SlotState state) const;
  // Releases a releasable publication: its KV spaces, one checkpoint
  // reference (the image when it was the last), the record; the slot becomes
  // free with a new generation. Returns the prefix's owner resources. A
  // publication that is not releasable is a broken invariant: the process
  // ends.
  ContextResources release_shared_publication(std::uint32_t slot, SlotState state) noexcept;
  // Releases every live shared prefix (pins set to 0 first); the abort of
  // everything. Never throws.
  void release_all_shared_prefixes() noexcept;

  // ---- summaries and owner resources ----
  CheckpointSummary checkpoint_summary(const PrivateContinuation& c, const CheckpointKey& key,
                                       const StateImageHandle& h, const PrefillWork& work) const;
  void continuation_summary(const PrivateContinuation& c, ContinuationSummary& out) const;
  ContinuationSummary summarize_continuation(const PrivateContinuation& c) const;
  SharedPrefixSummary shared_prefix_summary(const SharedPrefix& s) const;
  ContextResources sequence_owner_resources(const PrivateContinuation& c) const;
  ContextResources shared_owner_resources(const SharedPrefix& s) const;
  ContextResources owned_state_image_resources(const PrivateContinuation& c) const;
  // What giving up the retained continuations in `private_slots` and the
  // shared prefixes in `shared_slots` whole frees beyond the sum of what
  // each frees alone: the KV pages they share with one another (which the
  // two owner counts above leave out, each page being held by more than one
  // space) that lose every reference with them and are neither pinned nor
  // being written, on the Device and on the Host; and the checkpoint
  // StateImages several of them reference that lose every reference with
  // them, neither read by a fork nor run on by a continuation that stays.
  // The continuations of `truncated` keep their spaces but give up their
  // pages from the first page given on (the suffix their dropped
  // checkpoints alone needed): those pages count as theirs to share. Every
  // slot must hold a live owner with its KV; std::logic_error "stale KV
  // address space" otherwise.
  ContextResources joint_owner_release(std::span<const std::uint32_t> private_slots,
                                       std::span<const std::uint32_t> shared_slots,
                                       std::span<const TruncatedKvOwner> truncated = {}) const;
  // The pages of the same owners (whole spaces, and the truncated suffixes)
  // whose Host copies go with them: those that lose every reference, are
  // neither pinned nor being written and have a Host copy, Main then
  // Backend, each once in the order first met, with the references that go.
  // std::logic_error "stale KV address space" as above.
  std::vector<HostKvPageRef> joint_owner_host_release(std::span<const std::uint32_t> private_slots,
                                                      std::span<const std::uint32_t> shared_slots,
                                                      std::span<const TruncatedKvOwner> truncated = {}) const;

  // ---- checkpoint recovery (checkpoint_recovery.h) ----
  // Root rebuild first, then the restore of every listed checkpoint at or
  // before the target, with the rebuild from there. std::logic_error
  // "checkpoint recovery owner is stale", "checkpoint recovery owner has no
  // KV bundle", "rewrite checkpoint has no StateImage", "long-anchor
  // recovery profile is misaligned", "checkpoint recovery target is
  // unavailable"; the restore requirement's refusals.
  std::vector<RecoveryAlternative> checkpoint_recovery_alternatives(const ContinuationHandle& owner,
                                                                    const CheckpointKey& target,
                                                                    std::uint32_t prefill_chunk) const;
  // The root rebuild and the restore of the prefix's checkpoint.
  // std::logic_error "shared checkpoint recovery owner is stale", "shared
  // checkpoint recovery owner has no KV bundle", "shared checkpoint recovery
  // target is unavailable".
  std::vector<RecoveryAlternative> shared_checkpoint_recovery_alternatives(const SharedPrefixHandle& owner,
                                                                           const CheckpointKey& target) const;
  // Host-to-Device items restoring one checkpoint: its StateImage when it is
  // Host-only, then its Host-only Main and Backend KV pages.
  // std::logic_error "checkpoint restore requirement source is incomplete",
  // "Host-only checkpoint has no Host StateImage pool", "checkpoint Backend KV
  // requirement has no typed store".
  std::vector<ContextTransfer> checkpoint_restore_requirement(const KvAddressBundle& bundle,
                                                              std::uint32_t main_pages,
                                                              std::uint32_t backend_pages,
                                                              const StateImageHandle& h) const;

  // ---- checkpoint page census and accounting ----
  std::uint32_t checkpoint_device_pages(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                        std::uint32_t frontier) const;
  std::uint32_t checkpoint_shared_device_pages(const KvAddressSpaceTable& table,
                                               const KvAddressSpaceHandle& h, std::uint32_t frontier) const;
  std::uint32_t checkpoint_shared_host_pages(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                             std::uint32_t frontier) const;
  std::uint32_t checkpoint_shared_full_pages(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                             std::uint32_t frontier) const;
  std::uint32_t checkpoint_kv_requirement(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                          std::uint32_t frontier) const;
  // The Host bytes of the pages a lane resuming the space at `frontier`
  // keeps Host replicas of (resume_keeps_host_replica).
  std::uint64_t checkpoint_exclusive_host_bytes(const KvAddressSpaceTable& table,
                                                const KvAddressSpaceHandle& h,
                                                std::uint32_t frontier) const noexcept;
  // Whether page `index` of a space keeps its Host replica when a lane
  // resumes the space at `frontier`: held by this space alone, with a Host
  // replica, and a full page inside the prefix. The lane writes a partial
  // last page and a cut needs its pages Device-only, so those give their
  // Host replicas up.
  static bool resume_keeps_host_replica(const LogicalKvPageSlot& page, std::uint32_t index,
                                        std::uint32_t frontier) noexcept;
  // Lanes, Device StateImage slots, Main and Backend KV pages, Host
  // StateImage slots and Host KV bytes of the stores.
  ContextResources capacity_totals() const;
  ContextResources resource_usage() const;
  bool fits_resources(const ContextResources& requirement) const;
  ContextResources resource_deficit(const ContextResources& requirement) const;
  ContextResources pressure_guidance_resources(const ContextResources& requirement,
                                               const ContextResources& released,
                                               const ContextResources& consumed) const;

 private:
  bool transaction_open() const noexcept { return hooks_ != nullptr && hooks_->has_context_transaction(); }

  const Program* owner_;
  SequenceStorageConfig config_;
  SequenceStorageStores stores_;
  SequenceStorageDevice device_;
  const SequenceStorageHooks* hooks_;
  std::array<RequestLane, kMaxRequestLanes> lanes_;
  std::vector<SlotHeader> private_headers_;
  std::vector<PrivateContinuation> continuations_;
  std::vector<SlotHeader> shared_headers_;
  std::vector<SharedPrefix> shared_;
  std::uint64_t offer_counter_ = 0;
};

std::uint64_t steady_nanoseconds() noexcept;

template <class Step>
decltype(auto) SequenceStorage::advance_prefill(const SequenceCapability& capability,
                                                std::uint64_t* abandon_ns, Step&& step) {
  check_prefill_capability(capability);
  try {
    return step(capability.lane);
  } catch (...) {
    const std::uint64_t start = steady_nanoseconds();
    const std::uint32_t lane = capability.lane;
    abandon_lanes(std::span<const std::uint32_t>(&lane, 1));
    if (abandon_ns != nullptr) *abandon_ns += steady_nanoseconds() - start;
    throw;
  }
}

}  // namespace drelix::models::qwen3_5
