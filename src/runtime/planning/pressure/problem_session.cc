/*
 * Answers a planning session's questions from a fixed PressureProblem, which is held by reference
 * and must outlive this object. Construction splits the owner entries into base owners and their
 * variants; option_from then turns entries into options. The session hands those options back to
 * compose, validate and assess_recovery, which find the problem entry again through row.entry.
 * candidate_view and compose share one shortfall formula, so a view with no actions and an empty
 * composition agree. The capture form adds shared ownership, per-entry codes and the options'
 * transfers to the composed cost.
 */
#include "runtime/planning/pressure/problem_session.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/planning/saturating.h"

namespace drelix::runtime {

using models::qwen3_5::ContextResources;

// Walking the entries in order keeps both lists ascending. With entry 1 a variant of entry 0 and
// entry 2 on its own, base_owners_ is {0, 2} and variants_[0] is {1}. A base index outside the
// problem throws.
ProblemSessionProgram::ProblemSessionProgram(const PressureProblem& problem)
    : problem_(problem), variants_(problem.owners.size()) {
  for (std::uint32_t u = 0; u < problem.owners.size(); ++u) {
    const std::optional<std::uint32_t>& base = problem.owners[u].variant_of;
    if (base) {
      variants_.at(*base).push_back(u);
    } else {
      base_owners_.push_back(u);
    }
  }
}

// The delegated constructor builds the owner lists first; these fields then change how they are
// read. Both vectors may be shorter than the owner list, since option_from checks their sizes.
ProblemSessionProgram::ProblemSessionProgram(const PressureProblem& problem, std::uint32_t shared_from,
                                             std::vector<std::uint8_t> dispositions,
                                             std::vector<std::vector<std::uint8_t>> state_codes)
    : ProblemSessionProgram(problem) {
  capture_ = true;
  shared_from_ = shared_from;
  dispositions_ = std::move(dispositions);
  state_codes_ = std::move(state_codes);
}

// Without the capture form, shared_from_ keeps its maximum default, so the base owners all land
// here and shared_ids is empty.
std::vector<std::uint32_t> ProblemSessionProgram::private_ids() const {
  std::vector<std::uint32_t> ids;
  for (const std::uint32_t u : base_owners_) {
    if (u < shared_from_) ids.push_back(u);
  }
  return ids;
}

std::vector<std::uint32_t> ProblemSessionProgram::shared_ids() const {
  std::vector<std::uint32_t> ids;
  for (const std::uint32_t u : base_owners_) {
    if (u >= shared_from_) ids.push_back(u);
  }
  return ids;
}

std::vector<std::uint32_t> ProblemSessionProgram::candidate_ids() const {
  std::vector<std::uint32_t> ids;
  for (const PressureCandidate& c : problem_.candidates) ids.push_back(c.id);
  return ids;
}

// An action is the entry it takes, so a variant's own flag is set rather than its base's. An
// action of 3 on owner 1 marks entry 3. An entry outside the problem throws.
pressure_detail::Target ProblemSessionProgram::target_of(std::uint32_t candidate,
                                                         std::span<const OwnerActionSummary> actions) const {
  pressure_detail::Target t{candidate, std::vector<std::uint8_t>(problem_.owners.size(), 0)};
  for (const OwnerActionSummary& a : actions) t.evicted.at(a.action) = 1;
  return t;
}

// The shared flag has to agree with the side of shared_from_ the ID lies on, so one index cannot
// be live both as private and as shared. The range test stands before the lookup it guards.
bool ProblemSessionProgram::owner_live(SessionOwnerId owner) const {
  const bool shared = capture_ && owner.id >= shared_from_;
  return (owner.shared != 0) == shared && owner.id < problem_.owners.size() &&
         !problem_.owners[owner.id].variant_of;
}

// The problem does not change during a session: epoch() returns 0, so any other epoch is stale.
bool ProblemSessionProgram::candidate_current(std::uint32_t candidate, std::uint64_t epoch) const {
  return candidate < problem_.candidates.size() && epoch == 0;
}

std::optional<SessionOwnerId> ProblemSessionProgram::candidate_source(std::uint32_t candidate) const {
  const std::optional<std::uint32_t>& source = problem_.candidates.at(candidate).source_owner;
  if (!source) return std::nullopt;
  return SessionOwnerId{*source, 0};
}

SessionCandidateView ProblemSessionProgram::candidate_view(std::uint32_t candidate) const {
  const PressureCandidate& c = problem_.candidates.at(candidate);
  SessionCandidateView v;
  v.shortfall = shortfall(candidate, {}, {});
  // Reads v.shortfall, so it must follow the line above. A candidate counts as blocked either for
  // a reason pressure cannot lift or because something is short before any action.
  v.blocked = c.blocked_otherwise || !(v.shortfall == ContextResources{});
  v.cost_input = c.cost_input;
  return v;
}

PressureOwnerTarget ProblemSessionProgram::option_of(std::uint32_t entry) const {
  return option_from(entry, problem_.owners.at(entry));
}

// The index supplies identity (row.entry, the shared flag, the codes), while `owner` supplies the
// amounts. They differ for a sized option, which keeps its variant's entry so that validate and
// append_recovery can still find it.
PressureOwnerTarget ProblemSessionProgram::option_from(std::uint32_t entry, const PressureOwner& owner) const {
  PressureOwnerTarget o;
  o.freed = owner.released;
  o.required = owner.required;
  o.row.entry = entry;
  o.owner_key = owner.owner_key;
  o.row.kv_pages = owner.kv_pages;
  o.shared_owner = capture_ && entry >= shared_from_ ? 1 : 0;
  // A whole eviction puts all its checkpoints in the inventory, a variant just those it drops.
  if (!owner.variant_of) {
    o.whole_owner = 1;
    o.checkpoint_inventory = static_cast<std::uint32_t>(owner.checkpoints.size());
  } else {
    // The problem counts an entry's actions; its records stand for them
    // (a State action of code 1, a Main KV run of one page).
    o.state_actions.assign(owner.state_actions, 1);
    o.main_kv_actions.assign(owner.kv_actions, {0, 1, models::qwen3_5::PressureKvKind::MoveToHost});
    o.checkpoint_drops = owner.drops;
    o.checkpoint_inventory = static_cast<std::uint32_t>(owner.drops.size());
    models::qwen3_5::TransferWork copies{};
    // Recorded copies take precedence. Otherwise a need for Host KV bytes implies one copy of that
    // size: 4096 bytes give {4096, 1}. With neither, no transfer is listed.
    if (owner.copies.bytes != 0 || owner.copies.operations != 0) {
      copies = owner.copies;
    } else if (owner.required.host_kv_bytes != 0) {
      copies = {owner.required.host_kv_bytes, 1};
    }
    if (copies.bytes != 0 || copies.operations != 0)
      o.transfers.push_back({models::qwen3_5::ContextResourceClass::MainKv,
                             models::qwen3_5::TransferDirection::DeviceToHost, copies.bytes, 0, copies});
  }
  if (entry < dispositions_.size()) o.row.disposition = dispositions_[entry];
  if (entry < state_codes_.size()) o.state_actions = state_codes_[entry];
  return o;
}

std::optional<PressureOwnerTarget> ProblemSessionProgram::maximal_outcome(SessionOwnerId owner) const {
  if (!owner_live(owner)) return std::nullopt;
  return option_of(owner.id);
}

// Appends the whole eviction first, then variants, then sized forms. `first` marks where the
// variants begin, so that the sizing and the duplicate check below skip the whole eviction.
void ProblemSessionProgram::successor_outcomes(std::uint32_t, SessionOwnerId owner,
                                               const ContextResources& basis,
                                               const PressureOwnerTarget* current,
                                               std::vector<PressureOwnerTarget>& out) const {
  if (!owner_live(owner)) return;
  out.push_back(option_of(owner.id));
  const std::size_t first = out.size();
  if (!problem_.lists_successors) {
    for (const std::uint32_t v : variants_[owner.id]) out.push_back(option_of(v));
  } else {
    // The entries that extend the chosen one (from no action: the owner's
    // own list); an option this session did not take from the problem
    // extends nothing.
    std::uint32_t base = owner.id;
    if (current != nullptr) {
      // A chosen whole eviction stops here too: its entry is the base owner, which has no
      // variant_of. Nothing extends it, so the whole eviction stays the sole offer and sizing is
      // skipped.
      if (current->row.entry >= problem_.owners.size() ||
          problem_.owners[current->row.entry].variant_of != owner.id)
        return;
      base = current->row.entry;
    }
    for (const std::uint32_t v : problem_.owners[base].successors) out.push_back(option_of(v));
  }
  if (!problem_.sized_options) return;
  // Each offered variant also sized to what is still short; a size that
  // takes the actions of an option already offered is not offered twice.
  const std::size_t offered = out.size();
  std::vector<PressureOwner> sized;
  for (std::size_t k = first; k < offered; ++k) {
    const std::uint32_t entry = out[k].row.entry;
    sized.clear();
    problem_.sized_options(entry, basis, sized);
    for (const PressureOwner& s : sized) {
      // The search covers the variants and the sized forms added so far, so two variants that
      // shrink to the same owner_key yield one option.
      const bool listed = std::any_of(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                                      [&](const PressureOwnerTarget& o) { return o.owner_key == s.owner_key; });
      if (!listed) out.push_back(option_from(entry, s));
    }
  }
}

ContextResources ProblemSessionProgram::shortfall(std::uint32_t candidate, const ContextResources& released,
                                                  const ContextResources& required) const {
  const PressureCandidate& c = problem_.candidates.at(candidate);
  return shortfall_after(c.shortfall, required, c.headroom, released);
}

// Adds up the acting options and prices the result. Needs a non-null option in each acting owner,
// which validate checks but this does not. A blocked candidate still gets its shortfall and cost,
// with composed left at 0.
SessionComposition ProblemSessionProgram::compose(std::uint32_t candidate,
                                                  std::span<const ActingOwner> acting) const {
  const PressureCandidate& c = problem_.candidates.at(candidate);
  SessionComposition out;
  out.composed = !c.blocked_otherwise;
  ContextResources released;
  ContextResources required;
  // Holds entry indices of whole evictions. Two or more are needed before the joint release is
  // asked for, as a single owner's release is already in its freed amounts.
  std::vector<std::uint32_t> whole;
  for (const ActingOwner& a : acting) {
    released = saturating_sum(released, a.option->freed);
    required = saturating_sum(required, a.option->required);
    if (a.option->whole_owner != 0) whole.push_back(a.option->row.entry);
  }
  // Owners that go whole together also free what only they share.
  if (problem_.joint_release && whole.size() >= 2) released = saturating_sum(released, problem_.joint_release(whole));
  out.shortfall = shortfall(candidate, released, required);
  out.fits = out.shortfall == ContextResources{};
  out.cost_input = c.cost_input;
  // The same transfer work goes into t1, t2 and t3, direction by direction, so the three stay
  // comparable. An option copying 4096 bytes in one operation adds that to each. Outside the
  // capture form the candidate's cost input is returned unchanged.
  if (capture_) {
    for (const ActingOwner& a : acting) {
      const std::array<models::qwen3_5::TransferWork, 3> work = option_transfer_work(*a.option);
      for (auto* triple : {&out.cost_input.t1, &out.cost_input.t2, &out.cost_input.t3}) {
        for (std::size_t d = 0; d < 3; ++d) {
          (*triple)[d].bytes = saturating_add((*triple)[d].bytes, work[d].bytes);
          (*triple)[d].operations = saturating_add_u32((*triple)[d].operations, work[d].operations);
        }
      }
    }
  }
  return out;
}

// The order of tests matters: the candidate's range is checked first and the owner is known to be
// live before acts_on_source looks both up with at(), which would throw on a bad index.
bool ProblemSessionProgram::validate(std::uint32_t candidate, std::span<const ActingOwner> acting) const {
  if (candidate >= problem_.candidates.size() || problem_.candidates[candidate].blocked_otherwise)
    return false;
  for (std::size_t k = 0; k < acting.size(); ++k) {
    const ActingOwner& a = acting[k];
    if (a.option == nullptr || !owner_live(a.owner) ||
        pressure_detail::acts_on_source(problem_, candidate, a.owner.id))
      return false;
    // Acting twice on one owner would count its release twice in compose.
    for (std::size_t j = 0; j < k; ++j) {
      if (acting[j].owner == a.owner) return false;
    }
    const std::uint32_t entry = a.option->row.entry;
    if (entry >= problem_.owners.size()) return false;
    // With entry 1 a variant of owner 0, owner 0 may take entry 0 or 1, but owner 2 may take
    // neither.
    if (entry != a.owner.id && problem_.owners[entry].variant_of != a.owner.id) return false;
  }
  return true;
}

// Appends to the arenas without clearing them. In the fallback, a selection with no option adds
// nothing, and the work counts the impacts just appended unless the entry has recovery records,
// whose recovery_work is used instead: three checkpoints without records add 3.
bool ProblemSessionProgram::assess_recovery(std::uint32_t candidate, std::span<const OwnerSelection> owners,
                                            RecoveryArenas& out) const {
  if (problem_.assess_recovery) return problem_.assess_recovery(candidate, owners, out);
  // A problem without an owner side of its own: each acting owner's entry
  // says what its action leaves.
  for (const OwnerSelection& s : owners) {
    if (s.option == nullptr) continue;
    const std::size_t before = out.impacts.size();
    append_recovery(s, out);
    const PressureOwner& entry = problem_.owners.at(s.option->row.entry);
    out.work =
        saturating_add(out.work, entry.recovery.empty() ? out.impacts.size() - before : entry.recovery_work);
  }
  return true;
}

// The acting owners do not affect the answer; the projection depends on the candidate and the
// positions.
std::optional<models::qwen3_5::PrefillWork> ProblemSessionProgram::project_shared_capture(
    std::uint32_t candidate, std::span<const ActingOwner>, std::span<const std::uint32_t> positions) const {
  if (!problem_.shared_capture_work || candidate >= problem_.candidates.size()) return std::nullopt;
  return problem_.shared_capture_work(candidate, positions);
}

void ProblemSessionProgram::append_recovery(const OwnerSelection& acting, RecoveryArenas& out) const {
  const PressureOwner& entry = problem_.owners.at(acting.option->row.entry);
  const PressureOwner& whole = problem_.owners.at(acting.owner.id);
  // Each impact stores where its run starts in the shared alternatives list, so the size must be
  // read before the insert. With 4 alternatives present, a run of 3 is recorded as start 4, count
  // 3, and the next starts at 7.
  const auto append = [&](const models::qwen3_5::CheckpointKey& key,
                          std::span<const models::qwen3_5::RecoveryAlternative> run, std::uint8_t survives) {
    out.impacts.push_back({acting.owner, key, out.alternatives.size(), run.size(), survives});
    out.alternatives.insert(out.alternatives.end(), run.begin(), run.end());
  };
  if (!entry.recovery.empty()) {
    // The owner side assessed the action itself.
    for (const CheckpointRecovery& r : entry.recovery) append(r.key, r.alternatives, r.survives);
    return;
  }
  // Checkpoints come from the base owner, while the drops and the restore work come from the entry
  // taken.
  for (const OwnerCheckpoint& k : whole.checkpoints) {
    const bool survives = acting.option->whole_owner == 0 &&
                          std::find(entry.drops.begin(), entry.drops.end(), k.key) == entry.drops.end();
    // The rebuild is the first alternative. Taking at most one keeps an empty list valid, giving a
    // run of length 0.
    if (!survives) {
      // Only its rebuild from the root is left.
      append(k.key, std::span(k.alternatives).first(std::min<std::size_t>(k.alternatives.size(), 1)), 0);
      continue;
    }
    // Every way but the rebuild now also copies back what the action
    // moved to Host.
    const std::uint64_t first = out.alternatives.size();
    append(k.key, k.alternatives, 1);
    // Starts one past the run's beginning to leave the rebuild as it is, since it copies nothing
    // back. For a run of 3 starting at 4, entries 5 and 6 gain the restore work. The stored copies
    // change, not the problem's own alternatives.
    for (std::uint64_t i = first + 1; i < out.alternatives.size(); ++i) {
      models::qwen3_5::TransferWork& h2d = out.alternatives[i].h2d;
      h2d.bytes = saturating_add(h2d.bytes, entry.restore.bytes);
      h2d.operations = saturating_add_u32(h2d.operations, entry.restore.operations);
    }
  }
}

}  // namespace drelix::runtime
