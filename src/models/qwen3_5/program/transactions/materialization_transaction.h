// The materialization transaction: admitting one planned request into a free
// lane. Begun from a sealed assessment, it reserves what the lane needs
// (StateImages, KV address spaces and their Device pages, a continuation
// slot), stages the prompt and, when it is published, binds everything to
// the lane, which is then ready to prefill. Abort gives back whatever it
// still holds. One at a time per Program; scheduler thread only.
//
// A request either reuses nothing (a root) or takes over a retained private
// continuation at its endpoint or its rewrite checkpoint (the continuation
// is cut back to the checkpoint, whose state image becomes the lane's, and
// its KV is extended in place), or forks a live shared prefix (the lane runs
// on a fork of the prefix's checkpoint image, and its new KV space shares
// the prefix's full pages and receives a copy of its partial tail page), or
// forks a retained private continuation the same way while it stays cached
// for its own session. Retained continuations may give way first (memory pressure): the
// transaction releases them or moves their Main KV pages to Host, issuing
// every copy before anything changes and committing once all completed, so
// an abort before the commit leaves every owner as it was.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "models/qwen3_5/frontend/tokenizer_types.h"
#include "models/qwen3_5/program/facade/program_records.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/planning/request_plan.h"
#include "models/qwen3_5/program/prompt_identity.h"
#include "models/qwen3_5/program/state_image_store.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_device_restores.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"
#include "models/qwen3_5/program/storage/context/sequence_records.h"
#include "models/qwen3_5/program/transactions/forks/kv_prefix_fork.h"
#include "models/qwen3_5/program/transactions/forks/retained_kv_tail.h"

namespace drelix::models::qwen3_5 {

// The counters a transaction reports, in this order: the six of every
// transaction, then the Main KV pages a materialization moved to Host under
// pressure and restored from Host into its lane (part of what its
// transfers copy; a capture reports 0 for both).
struct TransactionCounters {
  std::uint64_t moves = 0;
  std::uint64_t forks = 0;
  std::uint64_t restores = 0;
  std::uint64_t spill_pages = 0;
  std::uint64_t partial_tail_cow_pages = 0;
  std::uint64_t historical_fork_hits = 0;
  std::uint64_t main_kv_pages_to_host = 0;
  std::uint64_t main_kv_pages_restored = 0;

  bool operator==(const TransactionCounters&) const = default;
};

struct ContinuationDestination {
  std::uint32_t slot = 0;
  bool present = false;
  bool awaits_victim = false;
  bool used = false;
};

// What the transaction did to one owner, in the order they were given.
struct PressureOwnerOutcome {
  bool committed = false;
  bool released = false;
  // An owner that dropped checkpoints: how many, and what it can still
  // resume from.
  std::uint32_t dropped_checkpoints = 0;
  std::optional<ContinuationSummary> summary;
};

struct MaterializationTransaction {
  std::uint64_t serial = 0;
  std::uint32_t lane = 0;
  std::uint64_t lane_generation = 0;
  std::uint8_t has_private_source = 0;
  std::uint8_t has_shared_source = 0;
  std::uint8_t consumes_private_source = 0;
  std::uint8_t phase = 0;  // 0 releases, 1 transfers, 2 awaiting, 3 settlement, 4 stable
  ContinuationDestination continuation;
  std::shared_ptr<const RequestPlanRecord> plan;
  std::uint32_t state_images = 0;  // Device StateImages the plan reserves
  // The admission as assessed: its reuse path and resume frontier, the
  // private source it consumes and the requirement vectors it was planned
  // with (the request plan's own for a root).
  std::uint8_t reuse_path = 0;
  std::uint32_t resume_frontier = 0;
  // Clear when the consumed source's rewrite checkpoint serves the
  // request's: it stays with the continuation (a lane resumed at it runs
  // on a copy of its image).
  bool consume_rewrite = true;
  // The long anchor a take-over resumes from (reuse path 4): it stays with
  // the continuation and the lane runs on a fork of its image.
  std::optional<SelectedCheckpoint> anchor;
  std::uint32_t source_slot = 0;
  std::uint64_t source_generation = 0;
  std::uint32_t shared_slot = 0;
  std::uint64_t shared_generation = 0;
  ContextRequirements requirements;

  // Reservations, made by the capacity preparation.
  std::array<StateImageHandle, 2> reserved_images{};
  std::uint32_t reserved_count = 0;
  // The plan prices the lane's image as the retained source's Device
  // replica (the source keeps its Host one).
  bool plans_replica_split = false;
  // The first reserved image has no Device slot of its own: the lane takes
  // the Device replica of the retained source's image, which keeps its Host
  // replica.
  bool replica_split = false;
  // A taken-over source whose resumed image others still reference: the
  // lane runs on a copy of it in the first reserved image (a fork of its
  // Device replica, or a restore of its Host one), and the image stays
  // theirs.
  bool copies_source_state = false;
  // A taken-over space whose partial tail page other owners share: the lane
  // runs on a fork of its prefix (the tail copied into a page of its own)
  // and the space is given up once the fork is published (Main, Backend).
  bool main_cow = false;
  bool backend_cow = false;
  std::optional<KvAddressSpaceHandle> main_destination;
  std::optional<KvAddressSpaceHandle> backend_destination;
  std::optional<KvActivationReservation> main_activation;
  std::optional<KvActivationReservation> backend_activation;
  // A Text KV prefix fork of the forked source into the Main destination:
  // prepared once the capacity is reserved, its tail copy in flight until
  // the transfer stream's event completes.
  std::optional<std::uint32_t> main_prefix_tokens;
  KvPrefixForkReservation main_fork;
  // The same for the Backend KV (the MTP KV or the DFlash draft's Full KV)
  // when the prefix has a Backend space.
  std::optional<std::uint32_t> backend_prefix_tokens;
  KvPrefixForkReservation backend_fork;
  // The Host restores of a fork's source, issued on the transfer stream once
  // the capacity is reserved and published when their copies completed: the
  // image's copy from its Host replica into the lane's image, and the
  // prefix's Host-only Main and Backend pages (pending Device pages taken
  // from a reservation of their own, or from a take-over's activation). The
  // source keeps its Host copies. An abort gives back the Device slot and
  // pages.
  std::optional<StateImageBinding> state_restore;
  KvDeviceRestores main_restores;
  PagedKVReservation main_restore_pages;
  KvDeviceRestores backend_restores;
  PagedKVReservation backend_restore_pages;
  bool restores_in_flight = false;
  // A taken-over space whose last page, on the Host alone, the cut shortens:
  // cut once the page's restore is published (Main, Backend).
  bool deferred_cut = false;
  bool backend_deferred_cut = false;
  bool state_restored = false;
  bool fork_copies_in_flight = false;
  bool forks_prepared = false;
  // A staged fork (Main, Backend): the source's tail page gives its Device
  // page up for a Host copy once the fork's tail copy is done; the fork
  // then grows.
  bool main_staged = false;
  RetainedKvTail main_tail;
  bool backend_staged = false;
  RetainedKvTail backend_tail;
  bool tail_copies_in_flight = false;

  // The prompt staged for the lane's sequence.
  std::vector<TokenId> staged_tokens;
  ResidentPrefixIdentity staged_identity;
  PrefixShortlist staged_shortlist;
  bool staging_engaged = false;

  // Memory-pressure work on cached owners, done before the capacity is
  // reserved: copies in flight until the transfer stream's event completes.
  std::vector<PressureOwnerWork> pressure_owners;
  // Shared prefixes that give way: released whole or changed in place
  // once the copies completed.
  std::vector<SharedPressureWork> shared_victims;
  bool pressure_in_flight = false;
  bool pressure_settled = false;
  // A consumed source's pages that it shares with other owners, with the
  // victims' references on them: those the victims give up are the
  // source's alone once the victims gave way.
  std::vector<SourcePageShare> source_shares;

  TransactionCounters counters;
  // Timed copies: each class (bit 1 << class: State, Main KV, Backend KV)
  // whose timer ran over the batch in flight, and over the pressure moves
  // with their totals. An observation is taken once the copies completed.
  std::uint8_t batch_classes = 0;
  std::uint8_t pressure_classes = 0;
  std::array<TransferWork, 3> pressure_work{};
  std::array<std::uint32_t, 3> pressure_units{};
  std::vector<TransferTimingSample> observations;
  // The request's cancel flag, shared with its owner so that it outlives
  // either of them.
  std::shared_ptr<const std::atomic<bool>> cancel;
  bool cancel_requested = false;
  bool source_prepared = false;
  bool transfer_batch_prepared = false;
  bool terminal = false;
};

// What a finished transaction reports of its private source: whether it was
// consumed (then the continuation is the new lane's), else its summary.
struct PrivateSourceResult {
  bool consumed = false;
  std::optional<ContinuationSummary> summary;
};

// What a finished transaction reports (status 1 published, 2 aborted).
struct MaterializationResult {
  std::uint8_t status = 0;
  std::optional<SequenceCapability> published;
  std::optional<PrivateSourceResult> private_source;  // with a private source
  std::optional<SharedPrefixSummary> shared_source;   // with a shared source
  std::vector<PressureOwnerOutcome> pressure_owners;  // one per victim
  // One per shared victim; `summary` holds the publication's checkpoint as
  // its endpoint while it stays published.
  std::vector<PressureOwnerOutcome> shared_owners;
  // The timed copies the transaction completed, for the engine's transfer
  // statistics: the direction is `flag`, the units moved `figure`.
  std::vector<TransferTimingSample> observations;
  TransactionCounters counters;
};

}  // namespace drelix::models::qwen3_5
