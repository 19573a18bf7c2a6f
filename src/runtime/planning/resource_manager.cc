/*
 * Keeps the logical record of lanes, private owner cells and shared publications, and moves them
 * through one resource transaction at a time. begin_transaction reserves a lane and holds the
 * owners a choice touches, adopt_materialization_result turns the program's result into new owner
 * and lane records, and activate_lane closes the transaction. A running lane then goes through
 * mark_terminal to finish_terminal, which either keeps its cell as a cached continuation or frees
 * it; cancelled lanes are released directly. Serials and generations tie keys, cells and lanes
 * together, so a key taken before a change no longer matches after it.
 */
#include "runtime/planning/resource_manager.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace drelix::runtime {
namespace {

// Wraps from the maximum to 1 instead of 0, so a generation that has advanced at least once is
// never 0 again.
std::uint64_t next_generation(std::uint64_t g) {
  return g == std::numeric_limits<std::uint64_t>::max() ? 1 : g + 1;
}

// Saturating add: the test compares against the maximum minus n because counter + n itself could
// wrap. A counter that reaches the maximum stays there.
void count(std::uint64_t& counter, std::uint64_t n = 1) {
  counter = counter > std::numeric_limits<std::uint64_t>::max() - n
                ? std::numeric_limits<std::uint64_t>::max()
                : counter + n;
}

// Empties a record's checkpoints, keeping its anchor list's reservation.
void clear_checkpoints(models::qwen3_5::ContinuationSummary& summary) {
  summary.endpoint.reset();
  summary.rewrite.reset();
  summary.long_anchors.clear();
  summary.bound = 0;
}

[[noreturn]] void lane_state_error() { throw std::logic_error("logical lane is not in the required state"); }

}  // namespace

ResourceManager::ResourceManager(std::uint32_t lanes, std::uint32_t private_slots, std::uint32_t shared_slots,
                                 bool prefix_reuse, std::uint32_t long_anchors, ContextCostProfile profile)
    : lane_count_(lanes),
      private_slots_(private_slots),
      shared_slots_(shared_slots),
      prefix_reuse_(prefix_reuse),
      long_anchors_(long_anchors),
      profile_(std::move(profile)) {
  // One entry for each checkpoint a private slot can hold (endpoint, rewrite and the long anchors)
  // plus one for each shared slot: 4 long anchors, 8 private slots and 3 shared slots give 6 * 8 +
  // 3 = 51. The operands are widened to 64 bits first, and an overflow throws before anything is
  // sized from the result.
  std::uint64_t prefix_entries = 0;
  if (__builtin_mul_overflow(std::uint64_t{long_anchors} + 2, std::uint64_t{private_slots},
                             &prefix_entries) ||
      __builtin_add_overflow(prefix_entries, std::uint64_t{shared_slots}, &prefix_entries)) {
    throw std::overflow_error("prefix index capacity overflow");
  }
  // Every running lane occupies a private cell of its own as its publication cell, so there cannot
  // be more lanes than private slots.
  if (lanes < 1 || lanes > 8 || lanes > private_slots) {
    throw std::invalid_argument("logical resource-manager bounds are invalid");
  }
  private_owners_.resize(private_slots);
  shared_publications_.resize(shared_slots);
  sessions_.resize(private_slots);
  prefix_index_.resize(prefix_entries);
  // Endpoint, rewrite and the long anchors, with one to spare.
  const std::size_t rows = std::size_t{long_anchors} + 3;
  outcome_rows_.reserve(rows);
  for (PrivateOwnerRecord& r : private_owners_) {
    r.observations.reserve(rows);
    r.summary.long_anchors.reserve(long_anchors);
  }
}

// Throws unless the lane is in the given reservation state. Active and Terminal also need an
// active lane record; Reserved does not, because a lane is reserved by begin_transaction before
// adoption fills its record in.
void ResourceManager::check_lane_state(std::uint32_t lane, LaneReservation state) const {
  if (lane >= lane_count_ || reservations_[lane] != state) lane_state_error();
  if ((state == LaneReservation::Active || state == LaneReservation::Terminal) && !lanes_[lane].active) {
    lane_state_error();
  }
}

OwnerKey ResourceManager::private_owner_key(std::uint32_t slot) const {
  const PrivateOwnerRecord& r = private_owners_.at(slot);
  return {0, r.serial, slot, r.generation};
}

// True while an active lane still holds a source edge to this slot. check_resource_choice uses it
// to keep such an owner from being evicted, consumed or forked again until the lane lets the edge
// go.
bool ResourceManager::is_retained_source(std::uint32_t slot) const {
  for (std::uint32_t l = 0; l < lane_count_; ++l) {
    if (lanes_[l].active && lanes_[l].private_source && lanes_[l].private_source->slot == slot) return true;
  }
  return false;
}

std::optional<std::uint32_t> ResourceManager::free_lane() const {
  for (std::uint32_t l = 0; l < lane_count_; ++l) {
    if (reservations_[l] == LaneReservation::Free) return l;
  }
  return std::nullopt;
}

// Returns the lowest Free cell, or nullopt when all are taken; a choice can then still publish
// into a cell it consumes or evicts.
std::optional<std::uint32_t> ResourceManager::free_publication_cell() const {
  for (std::uint32_t s = 0; s < private_slots_; ++s) {
    if (private_owners_[s].state == OwnerState::Free) return s;
  }
  return std::nullopt;
}

// Checks a planned choice against the records as they stand now, since owners may have changed
// after planning. It changes nothing and throws std::logic_error on the first mismatch, so
// begin_transaction can call it before marking anything.
void ResourceManager::check_resource_choice(const ResourceChoice& choice, std::uint64_t program_epoch) const {
  if (!choice.candidate_present || choice.lane >= lane_count_ ||
      reservations_[choice.lane] != LaneReservation::Free || program_epoch == 0 ||
      choice.publication_cell >= private_slots_ || choice.publication_order == 0) {
    throw std::logic_error("resource choice is stale or malformed");
  }
  if (choice.private_source) {
    const OwnerKey& key = *choice.private_source;
    if (key.kind != 0 || key.slot >= private_slots_) throw std::logic_error("private source slot is invalid");
    // The key must still match in serial and generation, and no running lane may be resting on the
    // slot.
    if (!is_live_retained(key) || is_retained_source(key.slot))
      throw std::logic_error("private source changed after planning");
    // A consumed source's cell becomes the lane's; a source the lane forks
    // stays in its own cell.
    if (choice.in_place != (key.slot == choice.publication_cell))
      throw std::logic_error("resource choice has no publication cell");
  } else if (choice.in_place) {
    throw std::logic_error("resource choice is stale or malformed");
  }
  // The slots of the private actions must be distinct and must not include the source. Otherwise
  // one owner would be held for two purposes, and its result could not be assigned to a single
  // action.
  for (std::size_t k = 0; k < choice.private_actions.size(); ++k) {
    const PressureActionChoice& action = choice.private_actions[k];
    const std::uint32_t slot = action.key.slot;
    bool repeated = false;
    for (std::size_t j = 0; j < k; ++j) repeated = repeated || choice.private_actions[j].key.slot == slot;
    if (slot >= private_slots_ || repeated || (choice.private_source && choice.private_source->slot == slot))
      throw std::logic_error("private pressure owner is invalid");
    if (!is_live_retained(action.key) || is_retained_source(slot) || action.disposition > 3)
      throw std::logic_error("private pressure owner changed after planning");
  }
  check_shared_choice(choice);
  // The publication cell must be Free, be the source consumed in place, or belong to an owner this
  // same choice evicts with disposition 1. Any other occupant would be overwritten when the lane
  // is adopted.
  const std::uint32_t cell = choice.publication_cell;
  if (private_owners_[cell].state == OwnerState::Free) return;
  if (choice.private_source && choice.private_source->slot == cell) return;
  for (const PressureActionChoice& action : choice.private_actions) {
    if (action.key.slot == cell) {
      if (action.disposition == 1) return;
      break;
    }
  }
  throw std::logic_error("resource choice has no publication cell");
}

// Tells whether a key still names the retained owner it was taken from. Serial and generation are
// both compared: a reused slot has another serial, and an owner whose record was refreshed has
// another generation.
bool ResourceManager::is_live_retained(const OwnerKey& key) const {
  if (key.kind != 0 || key.slot >= private_slots_) return false;
  const PrivateOwnerRecord& r = private_owners_[key.slot];
  return r.state == OwnerState::Live && r.retained && r.serial == key.serial &&
         r.generation == key.generation;
}

// Undoes a hold on a cell. Held replaces the former state, so the retained flag, which holding
// leaves alone, tells whether the cell was a Live owner or Free.
void ResourceManager::restore_cell(PrivateOwnerRecord& cell) {
  cell.state = cell.retained ? OwnerState::Live : OwnerState::Free;
}

// Drops one cached owner outside any transaction. A stale key throws instead of releasing whatever
// occupies the slot now.
void ResourceManager::release_retained(const OwnerKey& key) {
  if (transaction_kind_ != TransactionKind::None || !is_live_retained(key)) {
    throw std::logic_error("retained private owner is not releasable");
  }
  clear_activation(key.serial);
  reset_owner_slot(private_owners_[key.slot]);
}

// Reverses the marks made by begin_transaction when the program does not open its side or throws.
// It relies on check_resource_choice having required private owners to be Live beforehand, so
// setting them back to Live restores them.
void ResourceManager::unmark(const ResourceChoice& choice) {
  reservations_[choice.lane] = LaneReservation::Free;
  for (const PressureActionChoice& action : choice.private_actions)
    private_owners_[action.key.slot].state = OwnerState::Live;
  if (choice.private_source && !choice.in_place) private_owners_[choice.private_source->slot].state = OwnerState::Live;
  for (const PressureActionChoice& action : choice.shared_actions)
    shared_publications_[action.key.slot].state = OwnerState::Live;
  if (choice.shared_source) {
    std::uint32_t& pins = shared_publications_[choice.shared_source->slot].pin_count;
    if (pins > 0) --pins;
  }
  // Covers the remaining cases: an unused cell returns to Free, while a source consumed in place
  // or an owner due for eviction is still flagged retained and returns to Live.
  restore_cell(private_owners_[choice.publication_cell]);
  transaction_.reset();
  transaction_kind_ = TransactionKind::None;
}

// Opens a materialization. Returns 0 with the transaction left open, 1 when the choice belongs to
// another program epoch or the program answered 1, and 2 when the program answered 1 and the
// request was cancelled. In the last two cases no mark remains.
std::uint8_t ResourceManager::begin_transaction(const ResourceChoice& choice, std::uint64_t program_epoch,
                                                bool program_has_transaction,
                                                const std::function<std::uint8_t()>& begin_program,
                                                bool cancelled) {
  if (transaction_kind_ != TransactionKind::None || program_has_transaction) {
    throw std::logic_error("ResourceManager already owns a resource transaction");
  }
  if (!choice.candidate_present || program_epoch == 0) throw std::logic_error("resource choice is malformed");
  // A choice from another epoch is an ordinary outcome and not an error, so it is answered before
  // the strict check, which would throw.
  if (choice.program_epoch != program_epoch) return 1;
  check_resource_choice(choice, program_epoch);
  transaction_ = choice;
  transaction_kind_ = TransactionKind::Materialization;
  // All marks are set before begin_program runs, so the records already show the lane and owners
  // as taken during the call; unmark takes them back on an exception or an answer of 1.
  reservations_[choice.lane] = LaneReservation::Reserved;
  for (const PressureActionChoice& action : choice.private_actions)
    private_owners_[action.key.slot].state = OwnerState::Held;
  if (choice.private_source) private_owners_[choice.private_source->slot].state = OwnerState::Held;
  for (const PressureActionChoice& action : choice.shared_actions)
    shared_publications_[action.key.slot].state = OwnerState::Held;
  if (choice.shared_source) ++shared_publications_[choice.shared_source->slot].pin_count;
  private_owners_[choice.publication_cell].state = OwnerState::Held;
  std::uint8_t answer = 1;
  try {
    answer = begin_program();
  } catch (...) {
    unmark(choice);
    throw;
  }
  if (answer != 1) {
    // Search statistics are counted only for choices whose transaction really opened.
    if (choice.measures.stop_reason != 0) count(statistics_.searches);
    if (choice.measures.budget_exhausted) count(statistics_.search_budget_exhaustions);
    if (choice.measures.selected_maximal_fallback) count(statistics_.maximal_fallback_selections);
    return 0;
  }
  unmark(choice);
  return cancelled ? 2 : 1;
}

// Applies a finished materialization and returns the lane, or nullopt when nothing was published.
// On publication the transaction stays open and the lane stays Reserved until activate_lane is
// called for it.
std::optional<std::uint32_t> ResourceManager::adopt_materialization_result(const MaterializationResult& outcome,
                                                                           bool program_has_transaction) {
  if (transaction_kind_ != TransactionKind::Materialization || !transaction_ || !program_has_transaction) {
    throw std::logic_error("materialization result has no logical transaction");
  }
  if (outcome.status == 0) throw std::logic_error("terminal materialization result is marked in progress");
  // This refers into transaction_, so it must not be used after transaction_ is reset.
  const ResourceChoice& choice = *transaction_;
  const std::span<const PressureOwnerResult> owners = outcome.private_owners;
  const std::span<const SharedOwnerResult> shared_owners = outcome.shared_owners;
  // There must be one result per action; which result belongs to which action is settled by owner
  // ID through claimed_result.
  if (owners.size() != choice.private_actions.size() || shared_owners.size() != choice.shared_actions.size())
    throw std::logic_error("materialization result is not action aligned");
  if ((outcome.status != 1 && outcome.status != 2) || outcome.activation != outcome.published())
    throw std::logic_error("materialization terminal status is invalid");
  const bool published = outcome.published();
  const std::uint32_t l = choice.lane;
  // The lane must be exactly as begin_transaction left it: reserved, with no record, no source
  // edges and its publication cell held.
  if (l >= lane_count_ || reservations_[l] != LaneReservation::Reserved || lanes_[l].active ||
      lanes_[l].private_source || !lanes_[l].shared_sources.empty() ||
      choice.publication_cell >= private_slots_ ||
      private_owners_[choice.publication_cell].state != OwnerState::Held) {
    throw std::logic_error("materialization logical destination changed before adoption");
  }
  std::optional<std::uint32_t> source_slot;
  if (choice.private_source) source_slot = choice.private_source->slot;
  std::optional<std::uint32_t> shared_slot;
  if (choice.shared_source) shared_slot = choice.shared_source->slot;
  // Actions and sources are checked together, so an owner claimed twice is found before results
  // are matched to actions.
  check_claim_manifests({choice.private_actions, source_slot, choice.shared_actions, shared_slot,
                         "materialization private claim manifest is not unique",
                         "materialization owner ID changes kind",
                         "materialization shared claim manifest is not unique"});
  const char* const private_id = "materialization private result ID is not unique";
  const char* const shared_id = "materialization shared result ID is not unique";
  for (const PressureActionChoice& action : choice.private_actions)
    adopt_private_action(action, published, claimed_result(owners, action.owner_id, private_id));
  for (const PressureActionChoice& action : choice.shared_actions)
    adopt_shared_action(action, published, claimed_result(shared_owners, action.owner_id, shared_id));
  check_private_source(choice, outcome);
  check_shared_source(choice, outcome);
  // The publication cell may be an owner the transaction evicts.
  const PressureOwnerResult* cell_owner = nullptr;
  for (const PressureActionChoice& action : choice.private_actions) {
    if (action.key.slot == choice.publication_cell) {
      cell_owner = &claimed_result(owners, action.owner_id, private_id);
      break;
    }
  }
  // If the cell had an occupant to evict, publication needs that eviction to be committed; the new
  // lane would otherwise take the cell from an owner that still exists.
  if (published && cell_owner != nullptr && !(cell_owner->committed && cell_owner->disposition == 1))
    throw std::logic_error("materialization result cannot release its publication cell");
  // The use must be counted before the cell is rewritten below: with an in-place source the cell
  // is the source's own record, and its checkpoints are cleared there.
  if (published && choice.private_source && choice.source_checkpoint)
    count_checkpoint_use(private_owners_[choice.private_source->slot], *choice.source_checkpoint);
  // Owners are retired only after the checks above have passed for all private and shared actions.
  for (const PressureActionChoice& action : choice.private_actions)
    retire_owner_slot(action, claimed_result(owners, action.owner_id, private_id));
  for (const PressureActionChoice& action : choice.shared_actions)
    open_owner_slot(action, claimed_result(shared_owners, action.owner_id, shared_id));
  std::optional<models::qwen3_5::CheckpointSummary> refreshed_source;
  if (outcome.shared_source) refreshed_source = outcome.shared_source->checkpoint;
  adopt_shared_source(choice, published, refreshed_source);
  // A source the lane forked stays cached; once published its pages are
  // shared, so its record changes generation.
  std::optional<SourceEdge> kept_source;
  if (choice.private_source && !choice.in_place) {
    PrivateOwnerRecord& source = private_owners_[choice.private_source->slot];
    source.state = OwnerState::Live;
    if (published) {
      // A key taken at generation 7 stops matching once the source moves to 8, so choices planned
      // earlier are rejected. The session entry is given the new generation as well, and the
      // lane's edge records only kind, serial and slot, so it stays valid.
      source.generation = next_generation(source.generation);
      update_session_generation(source.serial, choice.private_source->slot, source.generation);
      kept_source = SourceEdge{0, source.serial, choice.private_source->slot};
    }
  }
  PrivateOwnerRecord& cell = private_owners_[choice.publication_cell];
  // Without publication the lane is given back. A cell that was itself under a pressure action
  // keeps what retire_owner_slot made of it, and any other cell goes back to its state before the
  // hold.
  if (!published) {
    if (cell_owner == nullptr) restore_cell(cell);
    reservations_[l] = LaneReservation::Free;
    transaction_.reset();
    transaction_kind_ = TransactionKind::None;
    return std::nullopt;
  }
  // A source taken over in place is no longer its session's continuation.
  if (choice.in_place) clear_activation(cell.serial);
  // Serial 0 marks an empty slot, so it is skipped, including after the counter wraps.
  if (private_serial_ == 0) private_serial_ = 1;
  cell.state = OwnerState::Bound;
  cell.retained = false;  // a consumed source now belongs to the lane
  cell.observations.clear();
  clear_checkpoints(cell.summary);
  // From here the cell carries the lane's identity. The same serial goes into the lane record, and
  // finish_terminal compares the two before it keeps a continuation.
  cell.serial = private_serial_++;
  cell.session_key = choice.session_key;
  cell.retention_kind = choice.retention_kind;
  cell.generation = next_generation(cell.generation);
  LogicalLaneRecord& record = lanes_[l];
  record.active = true;
  record.publication_cell = choice.publication_cell;
  record.serial = cell.serial;
  record.session_key = choice.session_key;
  record.retention_kind = choice.retention_kind;
  record.session_continuation = choice.session_continuation;
  record.publication_order = choice.publication_order;
  record.private_source = kept_source;
  if (choice.shared_source) {
    // Room for one edge per shared slot is enough, since check_source_edge rejects a slot that
    // appears twice.
    record.shared_sources.reserve(shared_slots_);
    record.shared_sources.push_back(SourceEdge{1, choice.shared_source->serial, choice.shared_source->slot});
  }
  // Only the identity is moved out; the rest of transaction_ stays because activate_lane still
  // compares its lane.
  history_.push(std::move(transaction_->identity));
  settle_probation();
  return l;
}

// Second half of a publication: the adopted lane becomes Active and the transaction closes. Until
// this call no other transaction can begin and no retained owner can be released.
void ResourceManager::activate_lane(std::uint32_t lane) {
  if (transaction_kind_ != TransactionKind::Materialization || !transaction_ || transaction_->lane != lane) {
    throw std::logic_error("published activation is empty");
  }
  check_lane_state(lane, LaneReservation::Reserved);
  // check_lane_state does not look at the record for a Reserved lane, so a lane that was reserved
  // but never adopted is caught here.
  if (!lanes_[lane].active) lane_state_error();
  reservations_[lane] = LaneReservation::Active;
  transaction_.reset();
  transaction_kind_ = TransactionKind::None;
}

// Active to Terminal is the step finish_terminal requires; it throws for a lane still Active.
void ResourceManager::mark_terminal(std::uint32_t lane) {
  check_lane_state(lane, LaneReservation::Active);
  reservations_[lane] = LaneReservation::Terminal;
}

// Verifies that the sources a lane rests on are still the same owners, then drops its edges. All
// checks come before the first reset, so a failure leaves the edges in place, and a second call on
// the same lane finds none and passes.
void ResourceManager::check_source_edge(std::uint32_t lane) {
  LogicalLaneRecord& record = lanes_.at(lane);
  if (record.private_source) {
    const SourceEdge& edge = *record.private_source;
    if (edge.kind != 0 || edge.slot >= private_slots_)
      throw std::logic_error("retained private source edge is malformed");
    const PrivateOwnerRecord& source = private_owners_[edge.slot];
    if (source.state != OwnerState::Live || !source.retained || source.serial != edge.serial)
      throw std::logic_error("retained private source edge is stale");
  }
  for (std::size_t k = 0; k < record.shared_sources.size(); ++k) {
    const SourceEdge& edge = record.shared_sources[k];
    bool repeated = false;
    for (std::size_t j = 0; j < k; ++j) repeated = repeated || record.shared_sources[j].slot == edge.slot;
    if (edge.kind != 1 || edge.slot >= shared_slots_ || repeated)
      throw std::logic_error("shared source edge is malformed");
    const SharedPublicationRecord& source = shared_publications_[edge.slot];
    if (source.state != OwnerState::Live || !source.published || source.serial != edge.serial)
      throw std::logic_error("shared source edge is stale");
  }
  record.private_source.reset();
  record.shared_sources.clear();
}

// Releases a lane whether it is still Active or already Terminal. A Reserved lane is refused,
// because the open transaction still owns it.
void ResourceManager::release_lane(std::uint32_t lane) {
  if (lane >= lane_count_ || !lanes_[lane].active ||
      (reservations_[lane] != LaneReservation::Active && reservations_[lane] != LaneReservation::Terminal)) {
    throw std::logic_error("cancelled lane has no logical active owner");
  }
  release_terminal(lane);
}

// Order matters: the edges are checked first, and the cell is reset while the lane record still
// names it. The cell's contents are dropped, so nothing remains cached from this lane.
void ResourceManager::release_terminal(std::uint32_t lane) {
  check_source_edge(lane);
  LogicalLaneRecord& record = lanes_[lane];
  if (record.publication_cell >= private_slots_)
    throw std::out_of_range("lane publication cell is out of range");
  reset_owner_slot(private_owners_[record.publication_cell]);
  record = LogicalLaneRecord{};
  reservations_[lane] = LaneReservation::Free;
}

void ResourceManager::release_cancelled_lane(std::uint32_t lane) { release_lane(lane); }

void ResourceManager::release_finished_lanes(std::span<const std::uint32_t> lanes) {
  for (const std::uint32_t lane : lanes) {
    // Lanes out of range or already released are skipped, so a lane listed twice is released once.
    if (lane >= lane_count_ || !lanes_[lane].active) continue;
    release_lane(lane);
  }
}

void ResourceManager::discard_cancelled_lanes(std::span<const std::uint32_t> lanes, bool refused,
                                              std::uint64_t rows) {
  // The reported row count must equal the number of lanes before any is released; 2 rows for 3
  // lanes throws and leaves all three as they were.
  if (refused || rows != lanes.size())
    throw std::logic_error("pending discard did not consume its membership");
  for (const std::uint32_t lane : lanes) release_lane(lane);
}

// Ends a Terminal lane by asking the program to retain its sequence. Three answers are accepted:
// unhandled, which leads to a discard; kind 1 without a continuation, which frees the cell; and
// kind 0 with a valid continuation, which turns the cell into a cached owner. Anything else
// throws.
ResourceManager::TerminalAnswer ResourceManager::finish_terminal(std::uint32_t lane,
                                                                 bool program_has_transaction,
                                                                 const TerminalProgram& program) {
  check_lane_state(lane, LaneReservation::Terminal);
  if (transaction_kind_ != TransactionKind::None || program_has_transaction) {
    throw std::logic_error("terminal finish overlaps an open resource transaction");
  }
  TerminalAnswer answer = program.retain();
  if (!answer.handled) {
    // The program may refuse to keep the sequence (a fork from it still
    // pending): it is discarded instead.
    if (!program.discard())
      throw std::logic_error("Program could neither retain nor discard terminal sequence");
    release_terminal(lane);
    return TerminalAnswer{true, 1, std::nullopt};
  }
  if (answer.kind == 1 && !answer.continuation) {
    release_terminal(lane);
    return answer;
  }
  if (!prefix_reuse_ || answer.kind == 1) throw std::logic_error("released finish returned a continuation");
  LogicalLaneRecord& record = lanes_[lane];
  if (record.publication_cell >= private_slots_)
    throw std::out_of_range("lane publication cell is out of range");
  PrivateOwnerRecord& cell = private_owners_[record.publication_cell];
  // The cell must still be bound to this lane by serial. If not, or if the summary is invalid, a
  // continuation the program handed over is released before throwing, so it is not left without an
  // owner.
  if (answer.kind != 0 || !answer.continuation || !is_valid_owner_summary(*answer.continuation) ||
      cell.state != OwnerState::Bound || cell.serial != record.serial) {
    if (answer.continuation) program.release_continuation();
    throw std::logic_error("Program returned an invalid terminal continuation");
  }
  check_source_edge(lane);
  // Rows are built while the lane record still exists, because they take its retention kind.
  rebuild_outcome_rows(record.publication_cell, *answer.continuation, record.retention_kind);
  cell.state = OwnerState::Live;
  cell.retained = true;
  cell.session_key = record.session_key;
  cell.retention_kind = record.retention_kind;
  // The cell turns from a lane's workspace into a cached owner, so keys from its bound time must
  // not match it.
  cell.generation = next_generation(cell.generation);
  // A session's turn that an older one's continuation outlives keeps it
  // as the session's; an older turn finishing late keeps no session key.
  if (cell.session_key.present && record.session_continuation != 0 &&
      !assign_publication_order(cell.session_key, record.publication_cell, cell.serial, cell.generation,
                                record.publication_order)) {
    cell.session_key = SessionKeyRecord{};
    cell.retention_kind = 2;
    // The rows were built with the lane's retention kind and have to follow the cell's change to
    // 2. The owner itself stays cached and Live, only without a session.
    for (CheckpointObservation& row : cell.observations) row.data.retention_kind = 2;
  }
  record = LogicalLaneRecord{};
  reservations_[lane] = LaneReservation::Free;
  return answer;
}

// Returns a cell to Free. The generation is advanced and not cleared, so a key to the former
// occupant cannot match a later one in the same slot.
void ResourceManager::reset_owner_slot(PrivateOwnerRecord& record) {
  record.state = OwnerState::Free;
  record.serial = 0;
  record.retained = false;
  record.session_key = SessionKeyRecord{};
  record.observations.clear();
  clear_checkpoints(record.summary);
  record.retention_kind = 2;
  record.generation = next_generation(record.generation);
}

// Clears all owners, lanes, sessions and history at once. An open transaction is dropped without
// unmark, since every record it marked is reset here anyway. private_serial_ is left alone, so new
// owners do not repeat the serials given out before the reset.
void ResourceManager::reset_logical_state() {
  transaction_.reset();
  capture_.reset();
  transaction_kind_ = TransactionKind::None;
  for (PrivateOwnerRecord& r : private_owners_) reset_owner_slot(r);
  for (SharedPublicationRecord& r : shared_publications_) clear_owner_slot(r);
  use_clock_ = 0;
  for (LogicalLaneRecord& l : lanes_) l = LogicalLaneRecord{};
  for (SessionIndexEntry& e : sessions_) e = SessionIndexEntry{};
  reservations_.fill(LaneReservation::Free);
  history_.reset();
}

}  // namespace drelix::runtime
