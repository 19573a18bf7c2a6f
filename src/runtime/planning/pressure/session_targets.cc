// The planning session's start, its target arena and hash index, candidate
// preparation and the all-maximal targets.
#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>

#include "runtime/planning/checked_arithmetic.h"
#include "runtime/planning/pressure/planning_session.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

// Keeps the session's targets, each a candidate index plus one choice per victim, in a flat arena
// with an open-addressed hash table that finds a row again. The constructor sizes the arenas and
// adds an all-zero identity target per candidate, whose ordinal equals the candidate's index.
// prepare_candidate() later gives each victim its whole-owner option, and base_target() and
// maximal_target() add the row that selects those. Target references are honoured only while
// session, generation and epoch match and no expansion is live.
constexpr std::uint64_t kHashBasis = 0x14650fb0739d0383ull;
constexpr std::uint64_t kHashPrime = 0x100000001b3ull;
// Cannot collide with an ordinal: the constructor requires fewer than 2^32 targets, so the highest
// ordinal is 0xFFFFFFFE at most.
constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

std::atomic<std::uint32_t> session_counter{0};

// Numbers start at 1 and skip 0 when the counter wraps. A session built at the address of an
// earlier one still gets another generation, which the pointer comparison in check_current() could
// not tell apart.
std::uint32_t next_generation() noexcept {
  std::uint32_t g = session_counter.fetch_add(1) + 1;
  while (g == 0) g = session_counter.fetch_add(1) + 1;
  return g;
}

}  // namespace

bool PressureOwnerTarget::operator==(const PressureOwnerTarget& o) const noexcept {
  // Transfers are compared field by field and in order, so the same transfers listed in another
  // order make two options differ.
  const auto same_transfers = [](const std::vector<models::qwen3_5::ContextTransfer>& a,
                                 const std::vector<models::qwen3_5::ContextTransfer>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (a[k].resource_class != b[k].resource_class || a[k].direction != b[k].direction ||
          a[k].amount != b[k].amount || a[k].pages != b[k].pages || a[k].work.bytes != b[k].work.bytes ||
          a[k].work.operations != b[k].work.operations)
      return false;
  }
    return true;
  };
  return owner_key == o.owner_key && state_actions == o.state_actions &&
         main_kv_actions == o.main_kv_actions && backend_kv_actions == o.backend_kv_actions &&
         checkpoint_drops == o.checkpoint_drops && drop_freed == o.drop_freed &&
         drop_required == o.drop_required && freed == o.freed && required == o.required &&
         same_transfers(transfers, o.transfers) && checkpoint_inventory == o.checkpoint_inventory &&
         whole_owner == o.whole_owner && shared_owner == o.shared_owner && row == o.row;
}

std::uint32_t option_action_count(const PressureOwnerTarget& o) noexcept {
  // Added in 64 bits so the sum cannot wrap before it is clamped. Two State actions, one Main KV
  // action, a whole eviction and an inventory of 3 give 7; checkpoint_drops itself is not counted.
  const std::uint64_t n = std::uint64_t{o.state_actions.size()} + o.main_kv_actions.size() +
                          o.backend_kv_actions.size() + (o.whole_owner != 0 ? 1 : 0) + o.checkpoint_inventory;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
}

std::array<models::qwen3_5::TransferWork, 3> option_transfer_work(const PressureOwnerTarget& o) {
  std::array<models::qwen3_5::TransferWork, 3> sums{};
  for (const models::qwen3_5::ContextTransfer& t : o.transfers) {
    const auto d = static_cast<std::size_t>(t.direction);
    // Checked before the index is used, as sums has exactly three entries.
    if (d > 2) throw std::logic_error("materialization transfer direction is invalid");
    sums[d].bytes = saturating_add(sums[d].bytes, t.work.bytes);
    sums[d].operations = saturating_add_u32(sums[d].operations, t.work.operations);
  }
  return sums;
}

// Checks the owners and sorts them before anything is sized, since victims refer to owners by
// their position in owners_. The epoch is read first, and every later check compares against that
// value.
PressurePlanningSession::PressurePlanningSession(PressureSessionProgram& program,
                                                 std::span<const std::uint32_t> candidate_ids,
                                                 std::span<const std::uint32_t> private_owner_ids,
                                                 std::span<const std::uint32_t> shared_owner_ids,
                                                 std::uint32_t long_anchor_slots)
    : program_(program), epoch_(program.epoch()) {
  if (candidate_ids.empty() || program.busy())
    throw std::logic_error("pressure planning session cannot start in the current state");
  // Candidate IDs must be unique because resolve() returns the first match and would hide a second
  // one.
  for (std::size_t a = 0; a < candidate_ids.size(); ++a) {
    if (std::find(candidate_ids.begin(), candidate_ids.begin() + a, candidate_ids[a]) !=
        candidate_ids.begin() + a)
      throw std::logic_error("pressure planning candidate ID is duplicated");
  }
  for (const std::uint32_t id : private_owner_ids) {
    if (!program.owner_live({id, 0})) throw std::logic_error("pressure planning private owner is stale");
    owners_.push_back({id, 0});
  }
  for (const std::uint32_t id : shared_owner_ids) {
    if (!program.owner_live({id, 1})) throw std::logic_error("pressure planning shared owner is stale");
    owners_.push_back({id, 1});
  }
  // Sorting makes the session order independent of the order in which the caller listed the
  // owners, and puts equal IDs next to each other for the check that follows.
  std::sort(owners_.begin(), owners_.end(), [](const SessionOwnerId& a, const SessionOwnerId& b) {
    return a.id != b.id ? a.id < b.id : a.shared < b.shared;
  });
  for (std::size_t k = 1; k < owners_.size(); ++k) {
    // Compares the ID alone, so owner 5 listed once as private and once as shared is refused as
    // well.
    if (owners_[k].id == owners_[k - 1].id)
      throw std::logic_error("pressure planning owner ID is duplicated");
  }
  // Reservations: T targets, E successors of one expansion, O choices each.
  const std::uint64_t c = candidate_ids.size();
  const std::uint64_t o = owners_.size();
  const std::uint64_t t = c + kSessionSearchTargets;
  // With 4 owners and 2 long anchors this is 4 * (2 + 11) = 52 successors. If t were 100, the
  // choice arena would hold 4 * (100 + 52) = 608 choices.
  successor_capacity_ =
      checked_mul(o, checked_add(long_anchor_slots, 11, "pressure expansion arena size overflow"),
                  "pressure expansion arena size overflow");
  choice_capacity_ =
      checked_mul(o, checked_add(t, successor_capacity_, "pressure target choice arena size overflow"),
                  "pressure target choice arena size overflow");
  if (t >= kU32Limit) throw std::overflow_error("pressure target choice arena size overflow");
  capacity_ = static_cast<std::uint32_t>(t);
  // add_target() refuses to grow past this reservation, so references into targets_ stay valid
  // while targets are added.
  targets_.reserve(capacity_);
  choice_arena_.reserve(choice_capacity_);
  // A power of two lets the probe use a mask in place of a modulo, and at least 2t slots keep the
  // table no more than half full with t targets. For t = 100 the size is 256.
  std::uint64_t table = 1;
  while (table < 2 * t) table <<= 1;
  hash_.assign(table, kEmptySlot);
  scratch_choices_.reserve(o);
  prepared_.reserve(successor_capacity_);
  committed_.reserve(successor_capacity_);
  summaries_.reserve(o);
  dropped_.reserve(o * (std::uint64_t{long_anchor_slots} + 2));  // every checkpoint of every owner
  restore_work_.reserve(o);
  acting_.reserve(o);
  reserve_recovery(long_anchor_slots, private_owner_ids.size(), shared_owner_ids.size());
  for (Cursor& cursor : cursors_) {
    cursor.choices.reserve(o);
    cursor.options.reserve(o + successor_capacity_);
  }
  candidates_.resize(candidate_ids.size());
  std::vector<std::uint16_t> identity;
  for (std::uint32_t k = 0; k < candidates_.size(); ++k) {
    // The program is addressed by the candidate's position k, not by its ID, which is only stored
    // for resolve().
    if (!program.candidate_current(k, epoch_)) throw std::logic_error("pressure planning candidate is stale");
    Candidate& candidate = candidates_[k];
    candidate.id = candidate_ids[k];
    const std::optional<SessionOwnerId> source = program.candidate_source(k);
    // The source is left out because the candidate reuses it. Victim positions therefore differ
    // between candidates: with owners 3, 5, 8 and source 5, the victims hold owner indices 0 and
    // 2.
    for (std::uint32_t u = 0; u < owners_.size(); ++u) {
      if (source && *source == owners_[u]) continue;
      candidate.victims.push_back(Victim{u, {}, 0});
    }
    identity.assign(candidate.victims.size(), 0);
    // candidate_index() builds its reference straight from k, so the identity target must sit at
    // exactly that ordinal.
    if (add_target(k, identity, false) != k)
      throw std::logic_error("pressure identity target ordinal changed");
  }
  generation_ = next_generation();
}

PressurePlanningSession::~PressurePlanningSession() {
  // A lease left behind would later call release_slot() through a pointer to a destroyed session,
  // so the process ends here instead.
  for (const ResultSlot& slot : slots_) {
    if (slot.leased) std::terminate();  // an assessment outlives its session
  }
}

std::uint32_t PressurePlanningSession::victim_count(std::uint32_t candidate) const {
  if (candidate >= candidates_.size()) throw std::out_of_range("pressure candidate index is invalid");
  return static_cast<std::uint32_t>(candidates_[candidate].victims.size());
}

// Also checks the stored owner index, which lets victim_owner() index owners_ directly.
const PressurePlanningSession::Victim& PressurePlanningSession::victim_at(std::uint32_t candidate,
                                                                          std::uint32_t position) const {
  if (candidate >= candidates_.size()) throw std::out_of_range("pressure candidate index is invalid");
  const std::vector<Victim>& victims = candidates_[candidate].victims;
  if (position >= victims.size() || victims[position].owner >= owners_.size())
    throw std::logic_error("pressure planning victim owner is invalid");
  return victims[position];
}

SessionOwnerId PressurePlanningSession::victim_owner(std::uint32_t candidate, std::uint32_t position) const {
  return owners_[victim_at(candidate, position).owner];
}

// Returns null for choice 0 and options[choice - 1] otherwise. Until prepare_candidate() has run
// there are no options, so a nonzero choice throws. The pointer lasts only as long as the victim's
// options stay unchanged.
const PressureOwnerTarget* PressurePlanningSession::victim_option(std::uint32_t candidate,
                                                                  std::uint32_t position,
                                                                  std::uint16_t choice) const {
  const Victim& victim = victim_at(candidate, position);
  if (choice > victim.options.size()) throw std::logic_error("pressure target owner choice is invalid");
  return choice == 0 ? nullptr : &victim.options[choice - 1];
}

// Only picks the starting slot; equality is settled by comparing candidate and choices. The row
// length need not be mixed in, because rows of one candidate are equally long.
std::uint64_t PressurePlanningSession::hash_of(std::uint32_t candidate,
                                               std::span<const std::uint16_t> choices) const noexcept {
  std::uint64_t h = candidate ^ kHashBasis;
  for (const std::uint16_t x : choices) h = (h * kHashPrime) ^ x;
  return h * kHashPrime;
}

std::span<const std::uint16_t> PressurePlanningSession::span_of(const Target& target) const {
  // Widened to 64 bits so that offset plus count cannot wrap and slip past the bound.
  if (std::uint64_t{target.offset} + target.count > choice_arena_.size())
    throw std::logic_error("pressure target choice span is invalid");
  return {choice_arena_.data() + target.offset, target.count};
}

// Probes linearly from the hashed slot, wrapping at the end of the table, and takes an empty slot
// as proof of absence. Emptying a slot in the middle of a chain would hide the entries behind it.
std::optional<std::uint32_t> PressurePlanningSession::find_target(
    std::uint32_t candidate, std::span<const std::uint16_t> choices) const {
  const std::uint64_t mask = hash_.size() - 1;
  std::uint64_t slot = hash_of(candidate, choices) & mask;
  for (std::uint64_t probe = 0; probe < hash_.size(); ++probe, slot = (slot + 1) & mask) {
    const std::uint32_t ordinal = hash_[slot];
    if (ordinal == kEmptySlot) return std::nullopt;
    const Target& t = targets_[ordinal];
    if (t.candidate == candidate && std::ranges::equal(span_of(t), choices)) return ordinal;
  }
  return std::nullopt;
}

// The target must already be in targets_ with its choices in the arena, as both are read back
// here. Indexing the same ordinal twice is harmless, but a second ordinal with an equal row is an
// error.
void PressurePlanningSession::index_target(std::uint32_t ordinal) {
  if (ordinal >= targets_.size() || hash_.empty())
    throw std::logic_error("pressure target hash index is invalid");
  const Target& target = targets_[ordinal];
  const std::span<const std::uint16_t> choices = span_of(target);
  const std::uint64_t mask = hash_.size() - 1;
  std::uint64_t slot = hash_of(target.candidate, choices) & mask;
  for (std::uint64_t probe = 0; probe < hash_.size(); ++probe, slot = (slot + 1) & mask) {
    const std::uint32_t other = hash_[slot];
    if (other == kEmptySlot) {
      hash_[slot] = ordinal;
      return;
    }
    if (other == ordinal) return;
    if (targets_[other].candidate == target.candidate &&
        std::ranges::equal(span_of(targets_[other]), choices))
      throw std::logic_error("pressure target hash index is duplicated");
  }
  throw std::length_error("pressure target hash table is full");
}

// Returns the existing ordinal for a known row, so each combination of candidate and choices has
// one target and its assessment state is shared. `choices` must not point into choice_arena_,
// because the row is inserted there from that range.
std::uint32_t PressurePlanningSession::add_target(std::uint32_t candidate,
                                                  std::span<const std::uint16_t> choices, bool maximal) {
  if (choices.size() != victim_count(candidate))
    throw std::logic_error("pressure target does not match its candidate victim domain");
  if (const std::optional<std::uint32_t> found = find_target(candidate, choices)) {
    // The mark is only ever added here: asking for the same row again without it leaves it set.
    targets_[*found].maximal |= maximal ? 1 : 0;
    return *found;
  }
  // Tested before anything is written, so a full arena leaves the session unchanged. Staying
  // within the reserved capacity also keeps spans returned by choices() valid, and the 2^32 limit
  // lets offsets fit 32 bits.
  if (targets_.size() >= capacity_ || choice_arena_.size() + choices.size() > choice_capacity_ ||
      choice_arena_.size() + choices.size() >= kU32Limit)
    throw std::length_error("pressure target arena is full");
  Target target;
  target.candidate = candidate;
  // Read before the insert, while the arena's size is still the start of the new row.
  target.offset = static_cast<std::uint32_t>(choice_arena_.size());
  target.count = static_cast<std::uint32_t>(choices.size());
  target.maximal = maximal ? 1 : 0;
  choice_arena_.insert(choice_arena_.end(), choices.begin(), choices.end());
  targets_.push_back(target);
  const auto ordinal = static_cast<std::uint32_t>(targets_.size() - 1);
  index_target(ordinal);
  return ordinal;
}

void PressurePlanningSession::check_epoch(const char* message) const {
  if (program_.epoch() != epoch_) throw std::logic_error(message);
}

// Refuses even a genuine reference while an expansion is live, so callers must finish the
// expansion before they read or run a target.
void PressurePlanningSession::check_current(PressureTargetRef target, const char* message) const {
  if (target.session != this || target.session_generation != generation_ ||
      target.ordinal >= targets_.size() || program_.epoch() != epoch_ || expansion_live_)
    throw std::logic_error(message);
}

std::span<const std::uint16_t> PressurePlanningSession::choices(PressureTargetRef target) const {
  check_current(target, "pressure target reference is stale");
  return span_of(targets_[target.ordinal]);
}

std::uint32_t PressurePlanningSession::candidate_of(PressureTargetRef target) const {
  check_current(target, "pressure target reference is stale");
  return targets_[target.ordinal].candidate;
}

// Runs its work once per candidate. `prepared` is set only at the end, so a failure halfway makes
// the next call start over, and clearing each option list avoids a second maximal entry.
void PressurePlanningSession::prepare_candidate(std::uint32_t candidate) {
  if (candidate >= candidates_.size()) throw std::out_of_range("pressure candidate index is invalid");
  Candidate& c = candidates_[candidate];
  if (c.prepared) return;
  if (!program_.source_protected(candidate))
    throw std::logic_error("pressure planning candidate source protection is stale");
  for (Victim& victim : c.victims) {
    if (victim.owner >= owners_.size()) throw std::logic_error("pressure planning victim owner is invalid");
    const SessionOwnerId owner = owners_[victim.owner];
    std::optional<PressureOwnerTarget> maximal = program_.maximal_outcome(owner);
    // Every victim needs an outcome that evicts it whole; a single victim without one makes the
    // entire candidate fail.
    if (!maximal || maximal->whole_owner == 0) {
      throw std::logic_error(owner.shared != 0 ? "shared pressure owner has no maximal outcome"
                                               : "private pressure owner has no maximal outcome");
    }
    victim.options.clear();
    victim.options.push_back(std::move(*maximal));
    // This is a choice number, not an index: 1 selects options[0], and 0 would mean no action.
    victim.maximal = 1;
  }
  c.prepared = true;
}

std::uint32_t PressurePlanningSession::resolve(std::uint32_t candidate_id) const {
  for (std::uint32_t k = 0; k < candidates_.size(); ++k)
    if (candidates_[k].id == candidate_id) return k;
  throw std::invalid_argument("pressure target candidate does not belong to this session");
}

// Returns a reference to the candidate's identity target, the row without actions. It neither
// prepares the candidate nor touches the scratch, so it has no check for a live expansion.
PressureTargetRef PressurePlanningSession::candidate_index(std::uint32_t candidate_id) const {
  return ref(resolve(candidate_id));
}

// Selects the `maximal` choice of every victim, not the all-zero row. It yields the same target as
// maximal_target() but does not mark it. The live-expansion check comes first because
// scratch_choices_ is overwritten here.
PressureTargetRef PressurePlanningSession::base_target(std::uint32_t candidate_id) {
  if (expansion_live_) throw std::logic_error("pressure expansion scratch is live");
  const std::uint32_t c = resolve(candidate_id);
  prepare_candidate(c);
  scratch_choices_.clear();
  for (const Victim& v : candidates_[c].victims) scratch_choices_.push_back(v.maximal);
  return ref(add_target(c, scratch_choices_, false));
}

// If base_target() already added this row, the existing target is marked and its ordinal returned.
// For a candidate without victims the row is empty, so the identity target itself gets the mark.
PressureTargetRef PressurePlanningSession::maximal_target(std::uint32_t candidate_id) {
  if (expansion_live_) throw std::logic_error("pressure expansion scratch is still live");
  const std::uint32_t c = resolve(candidate_id);
  prepare_candidate(c);
  scratch_choices_.clear();
  for (const Victim& v : candidates_[c].victims) scratch_choices_.push_back(v.maximal);
  return ref(add_target(c, scratch_choices_, true));
}

}  // namespace drelix::runtime
