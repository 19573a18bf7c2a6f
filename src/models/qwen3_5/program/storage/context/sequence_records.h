// The records of sequence-owner storage: a request lane, the private
// continuation a sequence owns (its KV address bundle, its StateImage
// bindings, its resident prefix and frontiers), a shared prefix that several
// requests may start from, the slot headers of both tables, and the
// capability tokens the engine holds. A token names its Program, a slot and
// the slot's generation; it is tested for liveness before every use.
//
// Plain values owned by SequenceStorage; scheduler thread only, no locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/tensor.h"
#include "models/qwen3_5/program/decode/lane_statistics.h"
#include "models/qwen3_5/program/decode/pending_round.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/prefill/staged_prefill.h"
#include "models/qwen3_5/program/prompt_identity.h"
#include "models/qwen3_5/program/state_image_store.h"
#include "ops/sampling_config.h"
#include "runtime/planning/checkpoint_summary.h"
#include "runtime/planning/context_resources.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

class Program;

enum class LaneState : std::uint8_t {
  free = 0,
  prefilling = 1,
  decode_ready = 2,
  pending = 3,   // member of the pending batch
  terminal = 4,  // the request ended; waits for retain or discard
};

enum class SlotState : std::uint8_t {
  free = 0,
  reserved = 1,  // taken by a materialization that has not published yet
  bound = 2,     // bound to a lane
  retained = 3,  // kept after its request ended; a live shared prefix
};

enum class ForkSource : std::uint8_t { none = 0, owned = 1, borrowed = 2 };

// The generation after g: 2^64 - 1 is followed by 1, never by 0.
constexpr std::uint64_t next_slot_generation(std::uint64_t g) { return g == ~std::uint64_t{0} ? 1 : g + 1; }

// Records added by staged prefill and commit join this record; a reset
// restores every field but the generation to its empty state.
struct RequestLane {
  LaneState state = LaneState::free;
  std::uint64_t generation = 1;
  std::uint32_t binding = 0;  // private slot; the private capacity means unbound

  // Set while the request runs in the lane.
  PendingTokenRecord pending;
  LaneStatistics statistics;
  ops::SamplingConfig sampling = ops::default_sampling_row();  // host copy of the lane's device row
  std::optional<StagedPrefill> staged;
  ContextResources entitlement;  // held while the request is active
  ContextResources second_resources;
  std::uint8_t retention = 0;  // retain the sequence when the request ends
};

// The Main space and, for backends with their own KV, the Backend space of a
// sequence; both are active or inactive together.
struct KvAddressBundle {
  KvAddressSpaceHandle main;
  KvAddressSpaceHandle backend;  // meaningful only with has_backend
  bool has_backend = false;
  bool present = false;
};

struct LongAnchor {
  StateImageHandle image;
  std::uint32_t frontier = 0;
  std::uint32_t ordinal = 0;  // 1-based long-anchor slot
  PrefillWork work;
};

struct RewriteCheckpoint {
  bool rewrite = false;
  bool rewrite_kind = false;  // restored by reuse path 3 instead of 2
  std::uint32_t frontier = 0;
  PrefillWork work;
};

struct PrivateContinuation {
  KvAddressBundle bundle;

  // StateImage bindings. `primary` is what the sequence continues from (the
  // fork source while a fork is pending); `execution` is the Active image
  // rounds read and write. Empty handles mean unset.
  StateImageHandle primary;
  StateImageHandle execution;
  bool fork_pending = false;  // also the continuation's busy flag
  ForkSource fork_source = ForkSource::none;
  StateImageHandle rewrite;
  bool rewrite_present = false;
  StateImageHandle reserved_destination;
  bool reserved_destination_present = false;
  Tensor execution_hidden;  // empty view: null data, dtype 0, extents 1
  Tensor rewrite_hidden;
  std::vector<LongAnchor> long_anchors;

  std::uint32_t bound_lane = 0;
  std::uint32_t verified_frontier = 0;
  std::uint32_t verified_ledger_length = 0;

  std::vector<TokenId> candidate_tokens;
  ResidentPrefixIdentity identity;
  PrefixShortlist shortlist;

  std::int32_t rope_delta = 0;
  std::uint32_t committed_frontier = 0;  // Main KV tokens
  std::uint32_t mtp_frontier = 0;
  std::uint32_t dflash_frontier = 0;
  std::array<std::uint32_t, 6> mtp_drafts{};
  std::uint32_t mtp_draft_count = 0;
  bool tail_hidden_present = false;
  bool endpoint_present = false;
  RewriteCheckpoint rewrite_checkpoint;
  std::vector<std::uint32_t> shared_pins;  // shared slots, one pin each
  PrefillWork endpoint_work;
  std::uint32_t rebuild_base_frontier = 0;
};

struct SharedPrefix {
  KvAddressBundle bundle;
  StateImageHandle checkpoint;
  // The prefix the capture kept: token ids and resident identity, for exact
  // comparison before anything reuses it (prefix hashes may collide).
  std::shared_ptr<const PreparedCaptureIdentity> identity;
  PrefixKey key;
  bool key_present = false;
  std::uint32_t frontier = 0;
  std::uint32_t backend_frontier = 0;
  PrefillWork work;
  std::int32_t rope_delta = 0;
  std::uint8_t tail_hidden_present = 0;
  std::uint32_t pin_count = 0;
};

struct SlotHeader {
  SlotState state = SlotState::free;
  std::uint64_t generation = 1;
};

struct SequenceCapability {
  const Program* program = nullptr;
  std::uint32_t lane = 0;
  std::uint64_t generation = 0;
  bool operator==(const SequenceCapability&) const = default;
};

struct ContinuationHandle {
  const Program* program = nullptr;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  bool operator==(const ContinuationHandle&) const = default;
};

// A retained private continuation that gives way to an admission under
// memory pressure, inside the admission's transaction.
struct PressureVictim {
  ContinuationHandle owner;
  // 1: released whole; 0: its KV pages (Main and Backend) move to Host; 2:
  // the Host copies of its KV pages that also have a Device copy are
  // released; 3: its KV stays (only the actions below apply).
  std::uint8_t disposition = 0;
  // Unless released whole: StateImage actions on its endpoint image (1-3)
  // and rewrite-checkpoint image (4-6): 1/4 give up the Device copy of an
  // image that also has a Host copy, 2/5 move the image to the Host state
  // pool, 3/6 release its Host copy.
  std::vector<std::uint8_t> state_actions;
  // Unless released whole: the checkpoints it drops. Its KV actions then
  // act only on the pages kept after the drops, and its StateImage actions
  // only on images of checkpoints it keeps.
  std::vector<CheckpointKey> checkpoint_drops;
  // With disposition 0: at most this many of its Main KV pages move, the
  // highest movable ones; with 2: the Host copies of at most this many
  // Main pages' worth of Host bytes are released, the highest ones (all of
  // them by default).
  std::uint32_t kv_pages = UINT32_MAX;
  // With disposition 0: the Host copies worth this many Host KV bytes are
  // released first (the Main plane's highest pages that keep a Device copy,
  // then the Backend plane's), and the pages that need Host room move only
  // once every byte was found.
  std::uint64_t kv_host_bytes = 0;
  // With disposition 0: at most this many of its Backend KV pages move.
  std::uint32_t backend_kv_pages = UINT32_MAX;
};

struct SharedPrefixHandle {
  const Program* program = nullptr;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  bool operator==(const SharedPrefixHandle&) const = default;
};

// A live shared prefix no request reads that gives way to an admission
// under memory pressure, inside the admission's transaction.
struct SharedPressureVictim {
  SharedPrefixHandle owner;
  // 1: released whole; 0: its KV pages (Main and Backend) move to Host; 2:
  // the Host copies of its KV pages that also have a Device copy are
  // released; 3: its KV stays (only the actions below apply).
  std::uint8_t disposition = 1;
  // Unless released whole: at most one StateImage action on its checkpoint
  // image: 7 give up the Device copy (a Host copy holds the state), 8 move
  // the image to the Host state pool, 9 release its Host copy.
  std::vector<std::uint8_t> state_actions;
  // With disposition 0 or 2: at most this many of its Main KV pages move,
  // or this many Main pages' worth of Host copies are released, as
  // PressureVictim's (all of them by default).
  std::uint32_t kv_pages = UINT32_MAX;
  // With disposition 0: Host copies released first, as PressureVictim's.
  std::uint64_t kv_host_bytes = 0;
  // With disposition 0: at most this many of its Backend KV pages move.
  std::uint32_t backend_kv_pages = UINT32_MAX;
};

// The Device slots a round reads (source) and writes (destination); equal
// for in-place execution.
struct ExecutionSlots {
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  bool operator==(const ExecutionSlots&) const = default;
};

// A selected checkpoint of a materialization path.
struct SelectedCheckpoint {
  std::uint8_t kind = 0;
  std::uint32_t frontier = 0;
  std::uint32_t ordinal = 0;
};

// The Main-cache (or MTP-cache) block-table row of an active space; an empty
// mapping has no cache and a row view with null data and extents 1, 1, 1, 1.
struct PagedKvExecutionMapping {
  const PagedKVCache* cache = nullptr;
  Tensor row;
};

}  // namespace drelix::models::qwen3_5
