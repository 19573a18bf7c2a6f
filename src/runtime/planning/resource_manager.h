// ResourceManager: the engine's logical view of its context resources, kept
// apart from the program's physical stores: which lanes are reserved, active
// or finishing, which private-continuation slot holds each lane's
// continuation, and the one resource transaction that runs at a time (an
// admission's materialization or a running request's capture). Every
// owner record carries a serial and a generation so that a choice made
// against an older view is recognised as stale.
//
// A request reuses nothing, takes over or forks a retained private
// continuation, or forks a shared-prefix publication (which its lane then
// references until it ends). Retained private continuations and
// publications no lane references may stand aside for it as pressure
// owners: the transaction holds them while it moves their state to Host or
// evicts them, and the adoption applies what the program committed. A
// capture fills a vacant publication slot, or replaces a publication, and
// the capturing lane references what it published. Owned by the generation
// core; scheduler thread only; no locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "runtime/planning/admission_history.h"
#include "runtime/planning/checkpoint_summary.h"
#include "runtime/planning/cost_profile.h"

namespace drelix::runtime {

inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

struct SessionKeyRecord {
  std::uint16_t length = 0;
  std::array<std::uint8_t, 256> bytes{};
  bool present = false;
};

// One entry of the session index: the retained continuation that the
// latest published turn of a prompt-cache session left, by the publication
// order of its request. The key bytes beyond its length are zero.
enum class SessionEntryState : std::uint8_t { Empty = 0, Used = 1, Deleted = 2 };

struct SessionIndexEntry {
  SessionEntryState state = SessionEntryState::Empty;
  std::uint16_t key_length = 0;
  std::array<std::uint8_t, 256> key{};
  std::uint32_t slot = kNoSlot;
  std::uint64_t serial = 0;
  std::uint64_t generation = 0;
  std::uint64_t publication_order = 0;
};

// FNV-1a over the key's `length` bytes.
std::uint64_t session_key_hash(const SessionKeyRecord& key) noexcept;

// {kind 0 private continuation / 1 shared publication, serial, slot, generation}.
struct OwnerKey {
  std::uint8_t kind = 0;
  std::uint64_t serial = 0;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const OwnerKey&, const OwnerKey&) = default;
};

struct SourceEdge {
  std::uint8_t kind = 0;
  std::uint64_t serial = 0;
  std::uint32_t slot = 0;
};

enum class LaneReservation : std::uint8_t { Free = 0, Reserved = 1, Active = 2, Terminal = 3 };

// States of an owner record: free, live, held by a transaction, bound to an
// active lane (private) or reserved for a capture (shared).
enum class OwnerState : std::uint8_t { Free = 0, Live = 1, Held = 2, Bound = 3 };

// What the planner has observed of one cached checkpoint: the retention
// kind of its owner, how many admissions resumed from it and the use clock
// at the latest of them (0: never).
struct ObservationData {
  std::uint8_t retention_kind = 2;
  std::uint64_t use_count = 0;
  std::uint64_t last_use = 0;
};

struct CheckpointObservation {
  models::qwen3_5::CheckpointKey key;
  ObservationData data;
};

struct PrivateOwnerRecord {
  OwnerState state = OwnerState::Free;
  std::uint64_t serial = 0;
  std::uint64_t generation = 1;
  bool retained = false;
  // The checkpoints its observation rows follow (its long-anchor list
  // reserved for the long-anchor capacity at construction).
  models::qwen3_5::ContinuationSummary summary;
  SessionKeyRecord session_key;
  // One row per checkpoint of the continuation (endpoint, rewrite, then
  // long anchors), in that order; reserved for the long-anchor capacity + 3
  // at construction and never grown.
  std::vector<CheckpointObservation> observations;
  std::uint8_t retention_kind = 2;
};

// The program's words for a shared publication (its slot and generation in
// the program's own store).
struct SharedPrefixCapability {
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  bool operator==(const SharedPrefixCapability&) const = default;
};

struct SharedPublicationRecord {
  OwnerState state = OwnerState::Free;
  std::uint64_t serial = 0;
  std::uint64_t generation = 1;
  models::qwen3_5::CheckpointSummary checkpoint;  // its one checkpoint
  SharedPrefixCapability capability;              // meaningless unless published
  bool published = false;
  // Its retention kind (0), the admissions that forked it and the use
  // clock at the latest of them.
  ObservationData observation{0, 0, 0};
  std::uint32_t pin_count = 0;  // transactions that read it as their source
  // An explicitly marked prefix counts as in demand until an admission
  // matches it or the admission history reaches `probation_limit` pushes.
  bool probation = false;
  std::uint64_t probation_limit = 0;
};

struct LogicalLaneRecord {
  bool active = false;
  std::uint32_t publication_cell = kNoSlot;
  std::uint64_t serial = 0;
  SessionKeyRecord session_key;
  std::uint8_t retention_kind = 2;
  std::uint8_t session_continuation = 1;
  std::uint64_t publication_order = 0;
  std::optional<SourceEdge> private_source;
  std::vector<SourceEdge> shared_sources;
};

// One entry of the prefix index: a cached prefix an admission may resume
// from, the checkpoint that holds it and the owner (a retained private
// continuation, or a shared publication when `shared`) with the serial and
// generation it had when the index was refreshed.
struct PrefixIndexEntry {
  bool live = false;
  bool shared = false;
  models::qwen3_5::PrefixKey prefix;
  std::uint32_t slot = kNoSlot;
  std::uint64_t serial = 0;
  std::uint64_t generation = 0;
  models::qwen3_5::CheckpointKey checkpoint;
};
// An owner that must give up state for an admission or a capture.
struct PressureActionChoice {
  std::uint32_t owner_id = 0;
  OwnerKey key;
  // 1: the whole owner goes; 0, 2 or 3: it stays (its KV moves, its Host
  // copies go, its state images move or its checkpoints drop).
  std::uint8_t disposition = 0;
  // The checkpoints it gives up: every one when it goes whole.
  std::vector<models::qwen3_5::CheckpointKey> victims;
  // A private owner's checkpoints when the transaction began (its record
  // is held, so nothing else changes them until adoption).
  models::qwen3_5::ContinuationSummary owner_summary;
};

// What the pressure search that produced a choice reports of itself.
struct SearchOutcomeMeasures {
  std::uint8_t stop_reason = 0;  // 0: no search was needed
  bool budget_exhausted = false;
  bool selected_maximal_fallback = false;
};

// Counters of what the transactions did to cached owners and of the searches
// behind them; each saturates.
struct PressureStatistics {
  std::uint64_t private_owners_degraded = 0;  // kept, with part of their state moved
  std::uint64_t private_owners_evicted = 0;
  std::uint64_t shared_owners_degraded = 0;
  std::uint64_t shared_owners_evicted = 0;
  std::uint64_t checkpoints_dropped = 0;
  std::uint64_t searches = 0;
  std::uint64_t search_budget_exhaustions = 0;
  std::uint64_t maximal_fallback_selections = 0;
};

// What outcome selection chose for one admission.
struct ResourceChoice {
  std::uint32_t lane = 0;
  bool candidate_present = false;
  std::uint64_t program_epoch = 0;  // the epoch the candidate was planned at
  bool in_place = false;
  std::optional<OwnerKey> private_source;
  std::optional<OwnerKey> shared_source;
  std::uint32_t publication_cell = kNoSlot;
  std::vector<PressureActionChoice> private_actions;
  std::vector<PressureActionChoice> shared_actions;
  SessionKeyRecord session_key;
  std::uint8_t retention_kind = 2;
  std::uint8_t session_continuation = 1;
  std::uint64_t publication_order = 0;
  // The checkpoint of the private source the admission resumes from; its
  // use is counted when the materialization is published.
  std::optional<models::qwen3_5::CheckpointKey> source_checkpoint;
  SearchOutcomeMeasures measures;
  AdmissionIdentity identity;  // pushed into the admission history when published
};

// What the program did to one private pressure owner of a transaction,
// found by its action's owner ID. `disposition` is what happened: 1 the
// owner went whole, else the action's (0 when it was not committed);
// committed means the action took effect, whether or not the transaction
// published. `final_summary`: the owner's checkpoints afterwards, absent
// when it no longer exists (or, not committed, when unchanged).
struct PressureOwnerResult {
  std::uint32_t owner_id = 0;
  std::uint8_t disposition = 0;
  bool committed = false;
  std::optional<models::qwen3_5::ContinuationSummary> final_summary;
};

// What the program did to one shared pressure owner, likewise; `summary`
// is the publication's checkpoint afterwards while it stays published.
struct SharedOwnerResult {
  std::uint32_t owner_id = 0;
  std::uint8_t disposition = 0;
  bool committed = false;
  std::optional<models::qwen3_5::CheckpointSummary> summary;
};

// What the program reports of a materialization's private source: whether
// the lane took it over in place, and the checkpoints it holds afterwards
// (none when taken over; none also when it did not survive an abort).
struct PrivateSourceResult {
  bool in_place = false;
  std::optional<models::qwen3_5::ContinuationSummary> summary;
};

// A materialization's terminal result as the program reports it.
struct MaterializationResult {
  std::uint8_t status = 2;  // 0 running, 1 published, 2 aborted
  bool activation = false;  // the program bound a sequence to the lane
  // One result per action of the choice, found by its owner ID.
  std::vector<PressureOwnerResult> private_owners;
  std::vector<SharedOwnerResult> shared_owners;
  std::optional<PrivateSourceResult> private_source;  // reported for a private source
  // Reported for a shared source: the publication afterwards, with the
  // lanes that read it.
  std::optional<models::qwen3_5::SharedPrefixSummary> shared_source;

  bool published() const noexcept { return status == 1; }
};

// Whether a shared checkpoint is one a committed publication may hold:
// kind 3, its frontier non-zero and equal to its Main KV tokens, ordinal
// 0, marked shared, with pages and rebuild work.
bool is_committed_shared_action(const models::qwen3_5::CheckpointSummary& summary) noexcept;

// The shared publication a capture made.
struct SharedPublication {
  models::qwen3_5::CheckpointSummary checkpoint;
  SharedPrefixCapability capability;
};

enum class TransactionKind : std::uint8_t { None = 0, Materialization = 1, Capture = 2 };

// A capture's transaction: the lane whose state it captures, the shared
// slot it publishes into (vacant, or holding the publication it replaces:
// `expected_serial` and `expected_generation` name it, serial 0 for a
// vacant slot), and the retained continuations and publications that give
// way to it: released whole (disposition 1) or kept with a lesser action
// (0, 2, 3) to make room.
struct CaptureRecord {
  std::uint32_t lane = 0;
  bool private_capture = false;  // the lane's own continuation takes the capture
  std::vector<PressureActionChoice> private_actions;
  std::vector<PressureActionChoice> shared_actions;
  bool shared_capture = false;
  std::uint32_t shared_slot = kNoSlot;
  std::uint64_t expected_serial = 0;
  std::uint64_t expected_generation = 0;
  std::uint8_t capture_flags = 0;  // bit 0 or 1: the publication starts in demand probation
};

// What a capture's program outcome says of its shared slot and owners.
struct CaptureResult {
  std::uint8_t status = 2;  // 0 running, 1 published, 2 aborted
  // One result per action of the record, found by its owner ID.
  std::vector<PressureOwnerResult> private_owners;
  std::vector<SharedOwnerResult> shared_owners;
  bool replaced = false;                         // the publication in its slot was released
  std::optional<SharedPublication> publication;  // the publication it made
  // The lane's continuation after a private capture.
  std::optional<models::qwen3_5::ContinuationSummary> continuation;

  bool published() const noexcept { return status == 1; }
};

class ResourceManager {
 public:
  // std::overflow_error "prefix index capacity overflow";
  // std::invalid_argument "logical resource-manager bounds are invalid"
  // unless 1 <= lanes <= 8 and lanes <= private slots.
  ResourceManager(std::uint32_t lanes, std::uint32_t private_slots, std::uint32_t shared_slots,
                  bool prefix_reuse, std::uint32_t long_anchors, ContextCostProfile profile);

  std::uint32_t lane_count() const { return lane_count_; }
  std::uint32_t private_slots() const { return private_slots_; }
  std::uint32_t shared_slots() const { return shared_slots_; }
  std::uint32_t long_anchors() const { return long_anchors_; }
  bool prefix_reuse() const { return prefix_reuse_; }
  LaneReservation reservation(std::uint32_t lane) const { return reservations_.at(lane); }
  const LogicalLaneRecord& lane(std::uint32_t lane) const { return lanes_.at(lane); }
  const PrivateOwnerRecord& private_owner(std::uint32_t slot) const { return private_owners_.at(slot); }
  const SharedPublicationRecord& shared_publication(std::uint32_t slot) const {
    return shared_publications_.at(slot);
  }
  TransactionKind transaction_kind() const { return transaction_kind_; }
  // The open materialization's choice.
  const std::optional<ResourceChoice>& transaction() const { return transaction_; }
  const ContextCostProfile& cost_profile() const { return profile_; }
  const PressureStatistics& statistics() const { return statistics_; }
  // The identities of the last admissions that were published.
  const PressureHistory& history() const { return history_; }

  // std::logic_error "logical lane is not in the required state".
  void check_lane_state(std::uint32_t lane, LaneReservation state) const;
  // std::out_of_range for a slot beyond the table.
  OwnerKey private_owner_key(std::uint32_t slot) const;
  bool is_retained_source(std::uint32_t slot) const;
  // The lowest free lane.
  std::optional<std::uint32_t> free_lane() const;
  // The lowest free private slot, as the publication cell of a root choice.
  std::optional<std::uint32_t> free_publication_cell() const;

  // std::out_of_range for a slot beyond the table.
  OwnerKey shared_owner_key(std::uint32_t slot) const;
  // Whether `key` names a live published record with its serial and
  // generation.
  bool is_live_published(const OwnerKey& key) const;
  // The active lanes' shared source edges that name the slot.
  std::uint32_t count_owner_references(std::uint32_t slot) const;
  // Whether a publication may give up state now: live, published, not
  // pinned by a transaction and referenced by no lane.
  bool is_shared_pressure_owner(const OwnerKey& key) const;
  // The lowest vacant publication slot, and how many are vacant.
  std::optional<std::uint32_t> free_shared_slot() const;
  std::uint32_t vacant_shared_slots() const;
  // Forgets a publication the program released or no longer holds; outside
  // a transaction only. std::logic_error "shared publication is not
  // releasable" for a stale key, or one a lane or transaction still reads.
  void release_shared(const OwnerKey& key);

  // Validates a choice against the records; std::logic_error "resource choice
  // is stale or malformed", "private source slot is invalid", "private source
  // changed after planning", "private pressure owner is invalid", "private
  // pressure owner changed after planning", "resource choice has no
  // publication cell" (also for a private source used in place that is not
  // the publication cell, or forked into its own cell), "shared source slot
  // is invalid", "shared source changed after planning", "shared pressure
  // owner is invalid" (beyond the table, repeated or the shared source), and
  // "shared pressure owner changed after planning" (no longer live and
  // published with its serial and generation, pinned, or referenced by a
  // lane).
  void check_resource_choice(const ResourceChoice& choice, std::uint64_t program_epoch) const;
  // Opens the materialization transaction for `choice` and asks the program
  // to begin it (`begin_program`: 0 installed, 1 not started). Answers 0
  // installed, 1 not started, 2 not started with the request cancelled; a
  // choice planned at another epoch answers 1 and changes nothing.
  std::uint8_t begin_transaction(const ResourceChoice& choice, std::uint64_t program_epoch,
                                 bool program_has_transaction,
                                 const std::function<std::uint8_t()>& begin_program, bool cancelled);
  // The program's materialization ended, its transaction still open
  // (`program_has_transaction`): published binds the lane record (it stays
  // reserved until `activate_lane`) and enters the choice's identity into
  // the admission history; aborted undoes the begin. Each action's result
  // is found by its owner ID and applied as `retire_owner_slot` and
  // `open_owner_slot` say. Every check passes before anything is applied;
  // each failure is a std::logic_error, in this order: "materialization
  // result has no logical transaction", "terminal materialization result is
  // marked in progress", "materialization result is not action aligned"
  // (result and action counts differ), "materialization terminal status is
  // invalid" (not 1 or 2, or published without an activation or aborted
  // with one), "materialization logical destination changed before
  // adoption", "materialization private claim manifest is not unique" (two
  // private actions with one owner ID or slot, or one on the private
  // source), "materialization owner ID changes kind", "materialization
  // shared claim manifest is not unique" (likewise, or one on the shared
  // source); per private action "materialization private result ID is not
  // unique" then the checks of `adopt_private_action`, per shared action
  // "materialization shared result ID is not unique" then those of
  // `adopt_shared_action`; then those of `check_private_source` and
  // `check_shared_source`; published into the cell of an owner that did
  // not go whole, "materialization result cannot release its publication
  // cell". A shared source is unpinned; published, its use is counted, the
  // lane references it, and a reported checkpoint that differs from its
  // record replaces it (new generation). Answers the destination lane when
  // published.
  std::optional<std::uint32_t> adopt_materialization_result(const MaterializationResult& outcome,
                                                            bool program_has_transaction);
  // The private source's report: "materialization private source
  // capability is malformed" (not a private key, or its slot beyond the
  // table); "materialization private source result is invalid" (no report,
  // the owner no longer held with its serial and generation, taken over in
  // place unlike the choice when published or at all when aborted, an
  // invalid summary or one beside an in-place take-over, or a source kept
  // beside the lane that another active lane keeps as its source); without
  // a private source, a report is "root materialization returned a private
  // source result". Changes nothing.
  void check_private_source(const ResourceChoice& choice, const MaterializationResult& outcome) const;
  // The shared source's report: "materialization shared source capability
  // is malformed" (not a shared key, or its slot beyond the table);
  // "materialization shared source result is invalid" (no report, or the
  // record no longer pinned with its serial and generation);
  // "materialization shared source summary is invalid" (a checkpoint that
  // is not `is_committed_shared_action`, names another checkpoint or
  // prefix, or read by other than the lanes that reference it, plus the
  // destination lane when published); without a shared source, a report is
  // "materialization returned an unexpected shared source result". Changes
  // nothing.
  void check_shared_source(const ResourceChoice& choice, const MaterializationResult& outcome) const;
  // Whether a continuation's checkpoints are well formed: at least one, at
  // most the long-anchor bound of anchors; an endpoint of kind 0, a rewrite
  // of a kind other than 0, 3 and 4, anchors of kind 4 with distinct
  // ordinals in 1..bound; each with a non-zero frontier (its prefix's
  // length), ordinal 0 but for anchors, not marked shared, with Main KV
  // pages and rebuild work.
  bool is_valid_owner_summary(const models::qwen3_5::ContinuationSummary& summary) const;
  // Checks one action's result against the held owner and the action;
  // changes nothing. Each failure is a std::logic_error, in this order:
  // "private action result has an invalid slot", "private action owner
  // changed before adoption" (not the held, retained owner the key names),
  // "private action returned an invalid final summary", "selected private
  // pressure action was not committed" (published), "private owner outcome
  // differs from the selected target" (committed with another disposition,
  // or its final summary is not its summary less the action's victims; a
  // lesser action that fell back to a whole release is accepted), "private
  // eviction result is malformed" (gone whole uncommitted or with a final
  // summary), "private pressure action returned an invalid disposition",
  // "committed private pressure action has no final summary", "uncommitted
  // private pressure action changed checkpoints".
  void adopt_private_action(const PressureActionChoice& action, bool published,
                            const PressureOwnerResult& result) const;
  // The same for a shared owner: "shared action result has an invalid
  // slot", "shared action owner changed before adoption", "shared action
  // returned an invalid final summary" (not `is_committed_shared_action`),
  // "selected shared pressure action was not committed", "shared owner
  // outcome differs from the selected target" (gone whole without its one
  // checkpoint named the victim, or staying without its checkpoint),
  // "shared eviction result is malformed", "shared pressure action
  // returned an invalid disposition", "committed shared pressure action has
  // no final summary", "uncommitted shared pressure action changed
  // checkpoint identity".
  void adopt_shared_action(const PressureActionChoice& action, bool published,
                           const SharedOwnerResult& result) const;
  // Opens the capture transaction of an active lane, holding its pressure
  // owners and reserving its shared slot, and asks the program to begin it
  // (`begin_program`: 0 installed, 1 not started); answers the same. When
  // the program does not start it (or throws) every record is as before.
  // std::logic_error "capture observes inconsistent transaction ownership"
  // while a transaction is open; "shared capture private pressure owner is
  // invalid" / "... is stale" for a private owner outside the table / not a
  // live retained continuation no lane reads (or named twice); "shared
  // capture shared pressure owner is duplicated" / "... is stale" for a
  // publication named twice or in the capture's own slot / not an unpinned
  // publication no lane reads; "selected shared publication slot is
  // invalid", "selected vacant shared publication slot changed", "selected
  // shared replacement changed before reservation" for the capture's slot;
  // "private capture has shared publication state" for a private capture
  // that names a slot.
  std::uint8_t begin_capture_transaction(CaptureRecord record, bool program_has_transaction,
                                         const std::function<std::uint8_t()>& begin_program);
  // The capture ended, published or aborted; the program's transaction is
  // still open (`program_has_transaction`) and is released last
  // (`release_program`). Every check passes before anything is applied;
  // each failure is a std::logic_error, in this order: "active capture
  // result has no logical transaction" (no capture here, or none in the
  // program), "terminal capture result is marked in progress", "active
  // capture result is not pressure-action aligned" (result and action
  // counts differ), "active capture terminal status is invalid"; the claim
  // manifests: "active capture private claim manifest is not unique" (two
  // private actions with one owner ID or slot), "active capture owner ID
  // changes kind" (a shared action with a private action's ID), "active
  // capture shared claim manifest is not unique" (a shared action on the
  // capture's own slot, or two with one ID or slot); per private action
  // "active capture private result ID is not unique" unless it has exactly
  // one result with its owner ID, then the checks of
  // `adopt_private_action`; per shared action "active capture shared result
  // ID is not unique", then those of `adopt_shared_action`; "active capture
  // owner left its lane"; for a shared capture "active capture shared
  // publication slot is invalid", "active capture publication changed
  // before adoption", for a record without one "private capture has shared
  // publication state"; "aborted active capture published a shared
  // prefix"; published, "active capture returned an invalid private
  // summary" (absent or not `is_valid_owner_summary`), "active private
  // publication changed during capture", "active capture returned an
  // invalid shared publication" (absent, not `is_committed_shared_action`,
  // or no room in the lane's shared sources), "private capture returned an
  // unexpected shared publication".
  // Then every action result applies (`retire_owner_slot`,
  // `open_owner_slot`). A shared capture's slot is published (state live, a
  // new serial, the lane references it; in demand probation when its flags
  // ask) or, when the capture aborted, cleared if it was vacant or its
  // publication was released, else restored. The transaction closes and the
  // program's is released. Answers 1 published, 2 aborted.
  std::uint8_t adopt_capture_result(const CaptureResult& result, bool program_has_transaction,
                                    const std::function<void()>& release_program);
  // A capture without shared parts whose program transaction is open;
  // `owners` parallel to the record's private actions (each takes its
  // action's owner ID).
  std::uint8_t adopt_capture_result(bool published, std::span<const PressureOwnerResult> owners);
  const std::optional<CaptureRecord>& capture_record() const { return capture_; }

  // The request is bound to its lane: reservation active, transaction closed.
  void activate_lane(std::uint32_t lane);
  // A round finished the lane's request: active -> terminal.
  void mark_terminal(std::uint32_t lane);
  // std::logic_error "cancelled lane has no logical active owner" unless the
  // lane is active or terminal; releases its continuation and the lane
  // after checking its source edges (`check_source_edge`).
  void release_cancelled_lane(std::uint32_t lane);
  // Releases the listed lanes, skipping those out of range or inactive.
  void release_finished_lanes(std::span<const std::uint32_t> lanes);
  // The lanes of an aborted pending batch: the program's abort must have
  // unbound exactly these (`rows` of them, not refused), else
  // std::logic_error "pending discard did not consume its membership";
  // then each is released as `release_cancelled_lane` releases one.
  void discard_cancelled_lanes(std::span<const std::uint32_t> lanes, bool refused, std::uint64_t rows);
  // The lane's source edges must name what it reads: a private source of
  // kind 0 in the table ("retained private source edge is malformed") whose
  // record is live, retained and of the edge's serial ("... is stale");
  // shared sources of kind 1 in the table, none twice ("shared source edge
  // is malformed"), each live, published and of its serial ("shared source
  // edge is stale"). Then the edges are dropped.
  void check_source_edge(std::uint32_t lane);

  // The program's answer to a terminal finish: handled, and whether it kept
  // the lane's continuation (kind 0, with its summary) or released the
  // sequence (kind 1).
  struct TerminalAnswer {
    bool handled = false;
    std::uint8_t kind = 1;
    std::optional<models::qwen3_5::ContinuationSummary> continuation;
  };
  // The program's side of a terminal finish: retain the lane's sequence,
  // discard it (true when handled), or release a continuation `retain`
  // returned.
  struct TerminalProgram {
    std::function<TerminalAnswer()> retain;
    std::function<bool()> discard;
    std::function<void()> release_continuation;
  };
  // Frees a terminal lane, asking the program to retain its sequence. A
  // released sequence frees the lane's cell; a kept continuation makes the
  // cell a retained owner (observation rows rebuilt for its summary with
  // the lane's retention kind; a continuation of a session the lane
  // continues becomes the session's, assign_publication_order, and one
  // that an entry of a newer turn outranks loses its session key and takes
  // retention kind 2). A program that refuses to retain is asked to discard
  // instead, and the answer is then {handled, released}. std::logic_error:
  // "logical lane is not in the required state"; "terminal finish overlaps
  // an open resource transaction"; "released finish returned a
  // continuation" (a release with a continuation, or a continuation
  // without prefix reuse); "Program returned an invalid terminal
  // continuation" (a kept continuation without a valid summary, or the
  // lane's cell no longer bound to it: the continuation is released
  // first); "Program could neither retain nor discard terminal sequence".
  TerminalAnswer finish_terminal(std::uint32_t lane, bool program_has_transaction,
                                 const TerminalProgram& program);
  // The private owner in `slot` now holds `summary`: its observation rows
  // follow it (a checkpoint that stays keeps its use count and last use, a
  // new one starts at zero, a gone one's row is dropped), each with
  // `retention_kind`. Never allocates; std::logic_error "checkpoint
  // observation rows exceed their reservation" for more checkpoints than
  // the long-anchor capacity + 3, leaving the rows as they were;
  // std::out_of_range for a slot beyond the table.
  void rebuild_outcome_rows(std::uint32_t slot, const models::qwen3_5::ContinuationSummary& summary,
                            std::uint8_t retention_kind);
  // The data of the first row with `key`, or null.
  static const ObservationData* find_owner(std::span<const CheckpointObservation> rows,
                                           const models::qwen3_5::CheckpointKey& key);
  // Whether `key` names a retained continuation that is not in use.
  bool is_live_retained(const OwnerKey& key) const;
  // Forgets a retained continuation the program released; std::logic_error
  // "retained private owner is not releasable" during a transaction or for
  // a stale key.
  void release_retained(const OwnerKey& key);
  // Rebuilds the prefix index in one pass: for each live retained private
  // continuation in slot order its endpoint, rewrite checkpoint and long
  // anchors, in that order, then each live published shared publication.
  // Its entries are allocated at construction, (long anchors + 2) per
  // private slot plus one per shared slot; std::logic_error "prefix index
  // exceeded fixed capacity" when the records hold more checkpoints.
  void refresh_prefix_index();
  // The entries of the latest refresh, in table order.
  std::span<const PrefixIndexEntry> prefix_index() const { return {prefix_index_.data(), prefix_entries_}; }
  std::size_t prefix_index_capacity() const { return prefix_index_.size(); }
  // Forgets every lane, owner and transaction (the engine failed everything).
  void reset_logical_state();

  // The session index: one entry per private slot, open addressing with
  // tombstones.
  const SessionIndexEntry& session_entry(std::uint32_t index) const { return sessions_.at(index); }
  // The entry `key` is published in: the used entry with the same length
  // and bytes, else the first tombstone passed, else the empty entry that
  // ends the probe. std::logic_error "session publication has no index
  // capacity" for an index of no entries, "session index is full" when P
  // probes find neither.
  std::uint32_t publish_session(const SessionKeyRecord& key) const;
  // The continuation in `slot` (`serial`, `generation`) was left by the
  // session's turn of publication order `order`: it becomes the session's
  // entry unless a greater order holds it (false). An equal order must name
  // the same continuation (std::logic_error "equal publication order names
  // two continuations") and refreshes its generation. A smaller order is
  // replaced, and the continuation it named, while its record is still
  // live, retained and the same, is no longer the session's: its session
  // key goes, and it and its observation rows take retention kind 2.
  bool assign_publication_order(const SessionKeyRecord& key, std::uint32_t slot, std::uint64_t serial,
                                std::uint64_t generation, std::uint64_t order);
  // Every used entry of the continuation `serial` (non-zero) becomes a
  // tombstone.
  void clear_activation(std::uint64_t serial);
  // The first used entry of the continuation `serial` (non-zero) in `slot`
  // (below P) takes `generation`.
  void update_session_generation(std::uint64_t serial, std::uint32_t slot, std::uint64_t generation);

 private:
  void release_lane(std::uint32_t lane);
  // Releases a checked terminal lane whose sequence the program released.
  void release_terminal(std::uint32_t lane);
  void reset_owner_slot(PrivateOwnerRecord& record);
  // One more admission resumed from the checkpoint `key` of `record`: its
  // use count goes up and its last use takes the next tick of the use
  // clock. A key without a row counts nothing.
  void count_checkpoint_use(PrivateOwnerRecord& record, const models::qwen3_5::CheckpointKey& key);
  // A cell a transaction held goes back to what it was.
  static void restore_cell(PrivateOwnerRecord& cell);
  // Undoes the marks of a begin (the program did not start).
  void unmark(const ResourceChoice& choice);
  // Applies a checked private action result: an owner that went whole is
  // reset and counted as evicted with every checkpoint lost; one whose
  // action took effect gets a new generation and counts as degraded, with
  // the checkpoints its final summary no longer holds counted lost; either
  // way one that stays comes back live.
  void retire_owner_slot(const PressureActionChoice& action, const PressureOwnerResult& result);
  // The same for a checked shared action result; a publication that stays
  // takes its final checkpoint summary.
  void open_owner_slot(const PressureActionChoice& action, const SharedOwnerResult& result);
  // The owner claims of a transaction and the messages of its kind.
  struct ClaimManifest {
    std::span<const PressureActionChoice> private_actions;
    std::optional<std::uint32_t> private_excluded;  // the slot no private action may name
    std::span<const PressureActionChoice> shared_actions;
    std::optional<std::uint32_t> shared_excluded;
    const char* private_unique;  // two private actions with one owner ID or slot, or the excluded slot
    const char* changes_kind;    // a shared action with a private action's owner ID
    const char* shared_unique;
  };
  static void check_claim_manifest(std::span<const PressureActionChoice> actions,
                                   std::optional<std::uint32_t> excluded_slot, const char* message);
  static void check_claim_manifests(const ClaimManifest& claims);
  // The one result of `results` with owner ID `id`; std::logic_error
  // `message` when there is none or more than one.
  template <typename Results>
  static const auto& claimed_result(const Results& results, std::uint32_t id, const char* message) {
    const typename Results::value_type* found = nullptr;
    for (const auto& r : results) {
      if (r.owner_id != id) continue;
      if (found != nullptr) throw std::logic_error(message);
      found = &r;
    }
    if (found == nullptr) throw std::logic_error(message);
    return *found;
  }
  // Every field cleared but the generation, which moves on.
  void clear_owner_slot(SharedPublicationRecord& record);
  // The shared half of a choice's checks.
  void check_shared_choice(const ResourceChoice& choice) const;
  // Unpins a materialization's shared source; published, counts its use
  // and takes a refreshed summary that differs.
  void adopt_shared_source(const ResourceChoice& choice, bool published,
                           const std::optional<models::qwen3_5::CheckpointSummary>& refreshed);
  // Ends the probation of the publications the latest history push matched
  // or whose probation ran out.
  void settle_probation();
  // The checks of a capture's result, before anything is applied.
  void check_capture_owners(const CaptureRecord& record, const CaptureResult& result) const;
  void check_capture_shared(const CaptureRecord& record, const CaptureResult& result) const;

  std::uint32_t lane_count_;
  std::uint32_t private_slots_;
  std::uint32_t shared_slots_;
  bool prefix_reuse_;
  std::uint32_t long_anchors_;
  std::array<LaneReservation, 8> reservations_{};
  std::vector<PrivateOwnerRecord> private_owners_;
  std::vector<SharedPublicationRecord> shared_publications_;
  std::array<LogicalLaneRecord, 8> lanes_;
  std::vector<SessionIndexEntry> sessions_;  // one per private slot
  std::vector<PrefixIndexEntry> prefix_index_;  // sized at construction, never grown
  std::size_t prefix_entries_ = 0;              // the entries the latest refresh filled
  std::optional<ResourceChoice> transaction_;
  std::optional<CaptureRecord> capture_;  // the open capture transaction
  TransactionKind transaction_kind_ = TransactionKind::None;
  ContextCostProfile profile_;
  std::uint64_t private_serial_ = 1;
  std::uint64_t shared_serial_ = 1;
  std::uint64_t use_clock_ = 0;
  // Where rebuild_outcome_rows builds a record's rows before copying them
  // back; reserved like each record's rows.
  std::vector<CheckpointObservation> outcome_rows_;
  PressureStatistics statistics_;
  PressureHistory history_;
};

}  // namespace drelix::runtime
