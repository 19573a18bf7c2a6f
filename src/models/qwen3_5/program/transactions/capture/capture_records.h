// The records of context captures: what an offer would keep (the capture
// assessment with its nine resource entries, transfers and recovery
// alternatives), the long-anchor replacement a caller chooses, the pressure
// plan a capture may be begun with, the outcome a capture step returns and
// the transaction record itself. Plain values; scheduler thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "models/qwen3_5/program/facade/program_records.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/planning/capture_opportunity.h"
#include "models/qwen3_5/program/state_image_store.h"
#include "models/qwen3_5/program/storage/checkpoints/active_kv_snapshot.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"
#include "models/qwen3_5/program/storage/context/sequence_records.h"
#include "models/qwen3_5/program/transactions/materialization_transaction.h"
#include "runtime/planning/checkpoint_summary.h"
#include "runtime/planning/context_resources.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// One held long anchor of a private continuation, named by frontier and
// ordinal; kind is always 4.
struct LongAnchorReplacement {
  std::uint8_t kind = 4;
  std::uint32_t frontier = 0;
  std::uint32_t ordinal = 0;
  bool operator==(const LongAnchorReplacement&) const = default;
};

// The nine resource entries of an assessment, in this order.
struct CaptureResources {
  ContextResources zero;
  ContextResources requirement;
  ContextResources preparation_release;  // replaced shared prefix, + 1 StateImage for a recycled rewrite
  ContextResources net_requirement;      // shortfall of the requirement against the preparation release
  ContextResources replacement_release;  // private + shared replacement release
  ContextResources requirement_again;
  ContextResources retention;       // unique full pages kept by the prefix + private replacement release
  ContextResources private_only;    // the requirement of a private-only capture, else zero
  ContextResources shared_release;  // the replaced shared prefix's resources
};

struct CaptureAssessment {
  std::shared_ptr<const CaptureResources> resources;  // null in an empty assessment
  PrefixKey key;
  std::uint8_t marker_evidence = 0;
  PrefillWork rebuild_work;
  std::vector<ContextTransfer> transfers;
  std::vector<RecoveryAlternative> recovery_alternatives;
  std::vector<LongAnchorReplacement> long_anchor_candidates;
  std::uint32_t frontier = 0;
  bool captures_private = false;
  bool captures_shared = false;
  bool has_transfers = false;
  bool fits = false;
  bool recycled_rewrite = false;
  bool host_placement = false;
};

// A capture sealed by pressure planning, with the epoch it was made at. Its
// victims give way before its own preparation, so that the requirement fits
// once they did: a victim is released whole (disposition 1) or keeps its
// slot while its actions run (a private one: its Main KV pages moved to
// Host, its Host copies released, its state images moved, a checkpoint
// dropped; a shared one: its Main KV pages moved to Host, its Host copies
// released, its checkpoint image moved or one of its copies given up).
// Those that go whole go, and the checkpoint drops are applied, before any
// move is issued; the others change only once their copies completed. Once
// changed, a victim is never restored, even when the capture aborts later.
//
// As a pressure candidate it has the shape of an admission's: its frontier,
// the epoch, the assessment's first six resource entries (the net
// requirement, entry 3, is also `requirement`, which the planning and the
// victim check read), its transfers, the deficit of the net requirement
// (per class what must be freed before it fits), the transfers' work per
// direction, whether the net requirement does not fit, the item count
// (transfers + 1) and the fingerprint of epoch, frontier and that flag.
struct CapturePressurePlan {
  std::uint32_t frontier = 0;
  ProgramEpoch epoch = 0;
  std::uint8_t pressure_mark = 0;
  ContextResources requirement;
  std::array<ContextResources, 6> entries{};
  std::vector<ContextTransfer> transfers;
  bool has_transfers = false;
  ContextResources deficit;
  std::array<TransferWork, 3> transfer_totals{};  // index = TransferDirection
  bool infeasible = false;
  std::uint64_t item_count = 0;
  std::uint64_t fingerprint = 0;
  std::vector<PressureVictim> private_victims;       // retained continuations and their actions
  std::vector<SharedPressureVictim> shared_victims;  // live, unpinned shared prefixes and their actions
};

enum class CaptureStatus : std::uint8_t { running = 0, published = 1, aborted = 2 };

struct CaptureOutcome {
  CaptureStatus status = CaptureStatus::running;
  std::uint8_t replacement_released = 0;
  // Parallel to the plan's victims: 1 where the victim was released.
  std::vector<std::uint8_t> private_victims_released;
  std::vector<std::uint8_t> shared_victims_released;
  // Parallel to each side's victims: 1 where the victim's action was
  // applied (released whole or changed in place), and what one that kept
  // its slot holds afterwards (a continuation's summary, a publication's
  // checkpoint).
  std::vector<std::uint8_t> private_victims_committed;
  std::vector<std::optional<ContinuationSummary>> private_victim_summaries;
  std::vector<std::uint8_t> shared_victims_committed;
  std::vector<std::optional<CheckpointSummary>> shared_victim_checkpoints;
  std::optional<ContinuationSummary> continuation;
  std::optional<SharedPrefixHandle> shared_prefix;
  std::optional<SharedPrefixSummary> shared_summary;
  std::vector<TransferTimingSample> observations;
  TransactionCounters counters;
};

// The capture transaction: snapshots one lane's state (and, for a shared
// capture, its KV) at an offered frontier. Moved only while not installed.
struct CaptureTransaction {
  std::uint64_t offer_id = 0;
  std::uint32_t lane = 0;
  std::uint64_t lane_generation = 0;
  CaptureOpportunity opportunity;
  bool captures_private = false;
  bool captures_shared = false;
  bool replaces_shared = false;
  std::optional<LongAnchorReplacement> replacement;
  std::optional<std::uint32_t> shared_slot;
  std::uint64_t shared_generation = 0;
  StateImageHandle source;
  StateImageHandle destination;
  bool host_placement = false;
  std::optional<StateImageBinding> host_transfer;
  std::optional<KvAddressSpaceHandle> main_destination;
  std::optional<KvAddressSpaceHandle> backend_destination;
  ActiveKvSnapshotReservation main_snapshot;
  ActiveKvSnapshotReservation backend_snapshot;
  CaptureResources resources;  // entries 4 to 8 are read
  std::vector<ContextTransfer> transfers;
  std::vector<TransferTimingSample> observations;
  TransactionCounters counters;
  std::shared_ptr<const std::atomic<bool>> cancel;
  // The plan's victims (each records whether it went) and the private
  // ones' changes.
  std::vector<PressureOwnerWork> private_victims;
  std::vector<SharedPressureWork> shared_victims;
  std::vector<std::optional<ContinuationSummary>> private_victim_summaries;
  bool victims_in_flight = false;  // their copies were issued, not yet committed
  bool victims_settled = false;
  // The classes (bit 0 State, bit 1 Main KV) whose victim copies were timed,
  // and what they copy Device to Host: work, units (images or pages).
  std::uint8_t victim_classes = 0;
  std::array<TransferWork, 3> victim_work{};
  std::array<std::uint32_t, 3> victim_units{};

  // What preparation changed, step by step, so that a rollback undoes
  // exactly that, in reverse order.
  struct Prepared {
    bool shared_released = false;    // the replaced shared prefix was released
    bool destination_taken = false;  // destination reserved (or recycled rewrite taken)
    bool rewrite_recycled = false;   // the rewrite checkpoint was turned into the destination
    bool kv_snapshots = false;       // destination spaces taken / snapshots reserved
    bool source_frozen = false;
    bool fork_bound = false;
  } steps;

  bool recycled_rewrite = false;
  bool replacement_released = false;
  bool prepared = false;
  bool published = false;
  std::uint64_t saved_content_id = 0;
  bool transfers_pending = false;
  bool transfers_enqueued = false;
  std::uint8_t transfer_classes = 0;  // bit = resource class
  bool terminal_returned = false;
};

// The result of stepping whichever transaction the Program holds: kind 0
// still running, 1 a materialization outcome, 2 a capture outcome.
struct ContextTransactionProgress {
  std::uint8_t kind = 0;
  std::optional<MaterializationResult> materialization;
  std::optional<CaptureOutcome> capture;
};

}  // namespace drelix::models::qwen3_5
