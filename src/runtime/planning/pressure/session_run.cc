// The planning session's runner (one target assessed through the owner
// side's composition), its two result slots and sealing.
#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "runtime/planning/checked_arithmetic.h"
#include "runtime/planning/pressure/planning_session.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

// Turns a target, a row of option choices with one per victim, into an assessment, and a fitting
// assessment into a sealed plan. run() decodes the row into acting_ and all_owners_, lets the
// program assess recovery and compose, keeps the shortfall on the target and leases a result slot.
// Sealing decodes the same row again, because acting_ is scratch that another run() may have
// overwritten, and composes afresh before it hands out a plan. Both paths refuse to work once the
// program's epoch has moved or while an expansion is live.
constexpr std::uint64_t kHashBasis = 0x14650fb0739d0383ull;
constexpr std::uint64_t kHashPrime = 0x100000001b3ull;

// Takes the larger of the two figures, not their sum: host_kv_bytes 100 with 300 lacking becomes
// 300, and with 50 lacking it stays 100.
models::qwen3_5::ContextResources raised(models::qwen3_5::ContextResources s, std::uint64_t lacking) {
  s.host_kv_bytes = std::max(s.host_kv_bytes, lacking);
  return s;
}

}  // namespace

// Gives back the lease held so far before taking the other one, and leaves the source without a
// session so that one token is released only once. The self-assignment test matters: without it
// release() would drop the very lease being kept.
ResultSlotLease& ResultSlotLease::operator=(ResultSlotLease&& other) noexcept {
  if (this == &other) return *this;
  release();
  session_ = std::exchange(other.session_, nullptr);
  slot_ = other.slot_;
  token_ = other.token_;
  return *this;
}

// session_ is nulled before the slot goes back, so a second call does nothing; seal() can
// therefore release early.
void ResultSlotLease::release() noexcept {
  if (session_ != nullptr) std::exchange(session_, nullptr)->release_slot(slot_, token_);
}

std::span<const models::qwen3_5::RecoveryAlternative> PressureAssessment::alternatives_of(
    const RecoveryWorkEntry& entry) const {
  // Comparing `first` before subtracting keeps the difference from wrapping. With 10 alternatives,
  // first 8 and count 3 fails because 3 > 2, while first 10 and count 0 is a valid empty span.
  if (entry.first > alternatives.size() || entry.count > alternatives.size() - entry.first)
    throw std::logic_error("pressure recovery work span is invalid");
  return std::span(alternatives).subspan(entry.first, entry.count);
}

void PressurePlanningSession::reserve_recovery(std::uint64_t long_anchor_slots, std::uint64_t private_owners,
                                               std::uint64_t shared_owners) {
  // K checkpoints per private owner (endpoint, rewrite, long anchors), one
  // per shared owner; a private owner's checkpoint i lists at most i + 2
  // alternatives (its rebuild, its own restore, one per earlier restore).
  const std::uint64_t k =
      checked_add(long_anchor_slots, 2, "pressure recovery alternative capacity overflow");
  // Sums i + 2 over i = 0..k-1, which is k(k + 3) / 2. Two long anchors give k = 4 and 7 * 4 / 2 =
  // 14 = 2 + 3 + 4 + 5. One of k and k + 3 is even, so the division is exact.
  const std::uint64_t per_owner =
      checked_mul(checked_add(k, 3, "pressure recovery alternative capacity overflow"), k,
                  "pressure recovery alternative capacity overflow") /
      2;
  // Continuing with k = 4, three private owners and one shared owner need 3 * 14 + 2 = 44
  // alternatives and 4 * 3 + 1 = 13 impacts. take_recovery() holds the program to these limits.
  alternative_capacity_ =
      checked_add(checked_mul(private_owners, per_owner, "pressure recovery alternative arena overflow"),
                  checked_mul(shared_owners, 2, "pressure recovery alternative arena overflow"),
                  "pressure recovery alternative arena overflow");
  impact_capacity_ = checked_add(checked_mul(k, private_owners, "pressure recovery impact arena overflow"),
                                 shared_owners, "pressure recovery impact arena overflow");
  checked_mul(3,
              checked_add(private_owners, shared_owners, "pressure recovery State scratch capacity overflow"),
              "pressure recovery State scratch capacity overflow");
  all_owners_.reserve(private_owners + shared_owners);
  recovery_.alternatives.reserve(alternative_capacity_);
  recovery_.impacts.reserve(impact_capacity_);
}

// Changing the token makes a stale lease on this slot recognisable; after 0xFFFFFFFF it continues
// at 1, so 0 is not reissued. A mismatch ends the process, since a noexcept function has no way to
// report it.
void PressurePlanningSession::release_slot(std::uint32_t slot, std::uint32_t token) noexcept {
  if (slot >= slots_.size() || !slots_[slot].leased || slots_[slot].token != token) std::terminate();
  ResultSlot& s = slots_[slot];
  s.token = s.token == 0xFFFFFFFFu ? 1 : s.token + 1;
  s.leased = false;
}

PressureAssessment PressurePlanningSession::run(PressureTargetRef ref) {
  check_current(ref, "pressure target assessment is stale or conflicts with expansion");
  Target& target = targets_[ref.ordinal];
  const std::uint32_t c = target.candidate;
  // Must come before the choices are decoded: it fills the victims' options, which the nonzero
  // choices index.
  prepare_candidate(c);
  const Candidate& candidate = candidates_[c];
  if (target.count != candidate.victims.size())
    throw std::logic_error("pressure target victim domain changed");
  const std::span<const std::uint16_t> choices = span_of(target);
  bool identity = true;
  PressureAssessment a;
  a.target = ref;
  a.candidate_id = candidate.id;
  a.candidate_index = c;
  a.work_units = 1;
  acting_.clear();
  all_owners_.clear();
  // Runs parallel to owners_, so victim.owner indexes both. The candidate's own source is listed
  // too but keeps a null option, as it is not among the victims.
  for (const SessionOwnerId& owner : owners_) all_owners_.push_back({owner, nullptr});
  for (std::uint32_t p = 0; p < choices.size(); ++p) {
    const Victim& victim = candidate.victims[p];
    if (victim.owner >= owners_.size() || choices[p] > victim.options.size())
      throw std::logic_error("pressure target owner choice is invalid");
    // Choice 0 means no action and choice n selects options[n - 1]. The row 0, 2, 1 leaves the
    // first victim alone and takes options[1] of the second and options[0] of the third.
    if (choices[p] == 0) continue;
    identity = false;
    // acting_ and all_owners_ keep pointers to this element, so the victim's options must not
    // change until the program calls below have returned.
    const PressureOwnerTarget& option = victim.options[choices[p] - 1];
    acting_.push_back({owners_[victim.owner], &option});
    all_owners_[victim.owner].option = &option;
    a.total_actions = saturating_add_u32(a.total_actions, option_action_count(option));
    a.total_dropped_checkpoints =
        saturating_add_u32(a.total_dropped_checkpoints, option.checkpoint_inventory);
    a.actions.push_back({owners_[victim.owner].id, owners_[victim.owner].shared, option.whole_owner,
                         option_action_count(option), option.checkpoint_inventory, option.row.entry});
    ++a.work_units;
  }
  const SessionCandidateView view = program_.candidate_view(c);
  a.reuse_path = view.reuse_path;
  bool planned = false;
  // With no action chosen there is nothing to compose, so the candidate's own view supplies the
  // outcome, cost and fingerprint.
  if (identity) {
    a.kind = view.blocked ? PressureOutcomeKind::Blocked : PressureOutcomeKind::Fits;
    target.shortfall = raised(view.shortfall, view.lacking_host_kv_bytes);
    target.assessed = 1;
    a.cost_input = view.cost_input;
    a.fingerprint = view.fingerprint;
    planned = true;
  } else {
    // Every owner with its selection, assessed together: what each could
    // still recover once all the actions ran.
    recovery_.clear();
    // The program appends to the arenas, hence the clear() just before. If it refuses, compose()
    // is skipped and the default composition, with composed false, leads to the same NoPlan branch
    // as a failed one.
    const bool recovered = program_.assess_recovery(c, all_owners_, recovery_);
    a.work_units = saturating_add(a.work_units, recovery_.work);
    SessionComposition composed;
    if (recovered) composed = program_.compose(c, acting_);
    if (!composed.composed) {
      a.kind = PressureOutcomeKind::NoPlan;
      target.assessed = 0;
      a.cost_input = view.cost_input;
    } else {
      planned = true;
      // Lacking host KV bytes block the target even when the composition reports that it fits.
      a.kind = composed.lacking_host_kv_bytes != 0 || !composed.fits ? PressureOutcomeKind::Blocked
                                                                     : PressureOutcomeKind::Fits;
      target.shortfall = raised(composed.shortfall, composed.lacking_host_kv_bytes);
      target.assessed = 1;
      a.cost_input = composed.cost_input;
      take_recovery(a);
    }
    // Each step multiplies before or after mixing, so the order of the fields and choices counts.
    // The ordinal and the whole choice row go in, which separates targets whose costs happen to
    // agree.
    std::uint64_t h = c ^ kHashBasis;
    h = (h * kHashPrime) ^ ref.ordinal;
    h = (h * kHashPrime) ^ static_cast<std::uint8_t>(a.kind);
    h = (h * kHashPrime) ^ a.cost_input.prefill.tokens;
    h = h * kHashPrime;
    for (const auto* triple : {&a.cost_input.t1, &a.cost_input.t2}) {
      for (const models::qwen3_5::TransferWork& w : *triple)
        h = (((h ^ w.bytes) * kHashPrime) ^ w.operations) * kHashPrime;
    }
    h ^= a.total_actions;
    for (const std::uint16_t x : choices) h = (h * kHashPrime) ^ x;
    a.fingerprint = h * kHashPrime;
  }
  if (planned) {
    // One victim that can still change is enough: either it has options and none is chosen, or its
    // chosen option falls short of evicting the whole owner. A row that evicts every victim whole
    // leaves this at 0.
    for (std::uint32_t p = 0; p < choices.size() && a.expandable == 0; ++p) {
      const Victim& victim = candidate.victims[p];
      if ((choices[p] == 0 && !victim.options.empty()) ||
          (choices[p] != 0 && victim.options[choices[p] - 1].whole_owner == 0))
        a.expandable = 1;
    }
  }
  a.maximal_mark = target.maximal;
  a.has_plan = a.kind == PressureOutcomeKind::Fits;
  // The slot is taken last, so an exception from the work above leaves none leased. The caller
  // must let go of an earlier assessment before all slots are in use.
  for (std::uint32_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].leased) continue;
    slots_[s].leased = true;
    a.slot = ResultSlotLease(this, s, slots_[s].token);
    return a;
  }
  throw std::logic_error("pressure runner retained too many simultaneous assessments");
}

void PressurePlanningSession::take_recovery(PressureAssessment& a) const {
  if (recovery_.impacts.size() > impact_capacity_ || recovery_.alternatives.size() > alternative_capacity_ ||
      a.actions.size() > owners_.size())
    throw std::logic_error("pressure assessment exceeded preallocated result storage");
  // All spans are checked before anything is copied. The alternatives are then taken over as one
  // block, so the impacts' `first` offsets hold without rebasing.
  for (const RecoveryImpactRecord& impact : recovery_.impacts) {
    if (impact.first > recovery_.alternatives.size() ||
        impact.count > recovery_.alternatives.size() - impact.first)
      throw std::logic_error("pressure recovery work span is invalid");
  }
  a.alternatives = recovery_.alternatives;
  a.recovery_work.reserve(recovery_.impacts.size());
  for (const RecoveryImpactRecord& impact : recovery_.impacts) {
    a.recovery_work.push_back(
        {impact.owner.id, impact.owner.shared, impact.key, impact.first, impact.count, impact.survives});
  }
}

// Accepts only a fitting assessment of this session and generation, then rebuilds acting_ from the
// target's stored choices. A target without actions leaves acting_ empty.
const PressurePlanningSession::Target& PressurePlanningSession::acting_owners_of(const PressureAssessment& a,
                                                                                const char* message) {
  if (a.slot.session() != this || a.target.session != this || a.target.session_generation != generation_ ||
      expansion_live_ || a.target.ordinal >= targets_.size() || !a.has_plan ||
      a.kind != PressureOutcomeKind::Fits)
    throw std::logic_error(message);
  check_epoch(message);
  const Target& target = targets_[a.target.ordinal];
  const Candidate& candidate = candidates_[target.candidate];
  const std::span<const std::uint16_t> choices = span_of(target);
  acting_.clear();
  for (std::uint32_t p = 0; p < choices.size(); ++p) {
    if (choices[p] == 0) continue;
    const Victim& victim = candidate.victims[p];
    acting_.push_back({owners_[victim.owner], &victim.options[choices[p] - 1]});
  }
  return target;
}

// Takes the assessment by reference and keeps its lease, so the same assessment can still be
// sealed afterwards.
models::qwen3_5::PrefillWork PressurePlanningSession::shared_capture_cost(const PressureAssessment& a,
                                                                         std::span<const std::uint32_t> positions) {
  static constexpr const char* kMessage = "shared capture cost requires a feasible assessed materialization";
  const Target& target = acting_owners_of(a, kMessage);
  const std::optional<models::qwen3_5::PrefillWork> work =
      program_.project_shared_capture(target.candidate, acting_, positions);
  if (!work) throw std::logic_error(kMessage);
  return *work;
}

std::optional<SealedPressurePlan> PressurePlanningSession::seal(PressureAssessment a, bool validate,
                                                              const char* message) {
  const Target& target = acting_owners_of(a, message);
  SealedPressurePlan plan{a.candidate_id, a.candidate_index, std::move(a.actions), {}};
  // Released before composing, so the slot is free again even when the plan is then turned down.
  a.slot.release();
  if (!acting_.empty()) {
    const SessionComposition composed = program_.compose(target.candidate, acting_);
    // A plan that no longer composes or fits yields no value, whereas a misused assessment throws
    // above.
    if (!composed.composed || !composed.fits || composed.lacking_host_kv_bytes != 0) return std::nullopt;
  }
  if (validate && !program_.validate(target.candidate, acting_)) return std::nullopt;
  // The loop's `a` hides the parameter, whose actions and slot have already been given up.
  for (const ActingOwner& a : acting_) plan.acting.push_back({a.owner, *a.option});
  return plan;
}

std::optional<SealedPressurePlan> PressurePlanningSession::seal_as_materialization(PressureAssessment a) {
  return seal(std::move(a), true, "pressure assessment is not sealable as materialization");
}

// Skips the program's final validate(). For a target without actions, that leaves only the checks
// in acting_owners_of().
std::optional<SealedPressurePlan> PressurePlanningSession::seal_as_capture(PressureAssessment a) {
  return seal(std::move(a), false, "pressure assessment is not sealable as capture");
}

}  // namespace drelix::runtime
