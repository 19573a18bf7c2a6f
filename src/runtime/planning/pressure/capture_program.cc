/*
 * Answers a pressure session's questions from fixed per-owner summaries, by adding up resources
 * rather than touching real owners. The constructor checks the options, splits the owner IDs into
 * private and shared and totals the capacity; afterwards every method only reads that state, which
 * is why the epoch can stay constant. The session gets options from maximal_outcome and
 * successor_outcomes, and compose sums the chosen ones and lets shortfall decide whether they fit.
 */
#include "runtime/planning/pressure/capture_program.h"

#include <stdexcept>

#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

bool is_zero(const q::ContextResources& r) { return r == q::ContextResources{}; }

}  // namespace

namespace {

// Names each action by its owner's index and leaves the lesser list empty, so successor_outcomes
// adds nothing for these owners.
std::vector<CaptureOwnerOptions> whole_only(std::vector<q::ContextResources> released,
                                            const std::vector<std::uint32_t>& checkpoints) {
  if (checkpoints.size() != released.size())
    throw std::invalid_argument("shared capture planning input is malformed");
  std::vector<CaptureOwnerOptions> owners(released.size());
  for (std::size_t u = 0; u < released.size(); ++u) {
    PressureOwnerTarget& whole = owners[u].whole;
    whole.released = released[u];
    whole.dropped_checkpoints = checkpoints[u];
    whole.evicts_whole_owner = 1;
    whole.action = static_cast<std::uint32_t>(u);
  }
  return owners;
}

}  // namespace

SummaryCaptureProgram::SummaryCaptureProgram(q::ContextResources shortfall, q::ContextResources headroom,
                                             std::vector<CaptureOwnerOptions> owners, std::uint32_t shared_from)
    : shortfall_(shortfall), headroom_(headroom), capacity_(shortfall), owners_(std::move(owners)) {
  // IDs follow list order: 5 owners with shared_from 3 give private 0 to 2 and shared 3 and 4.
  // owner_live relies on the private ones coming first. The default shared_from makes them all
  // private.
  for (std::size_t u = 0; u < owners_.size(); ++u) {
    const CaptureOwnerOptions& o = owners_[u];
    bool malformed = o.whole.evicts_whole_owner == 0;
    for (const PressureOwnerTarget& l : o.lesser) malformed = malformed || l.evicts_whole_owner != 0;
    if (malformed) throw std::invalid_argument("shared capture planning input is malformed");
    capacity_ = q::add_context_resources(capacity_, o.whole.released);
    (u < shared_from ? private_ids_ : shared_ids_).push_back(static_cast<std::uint32_t>(u));
  }
}

// Headroom is empty here, so only what the owners release can cover the shortfall.
SummaryCaptureProgram::SummaryCaptureProgram(q::ContextResources shortfall,
                                             std::vector<q::ContextResources> released,
                                             std::vector<std::uint32_t> checkpoints)
    : SummaryCaptureProgram(shortfall, {}, whole_only(std::move(released), checkpoints)) {}

// The shared flag must agree with the ID's range: with 3 private owners, ID 3 is live only with
// the flag set and ID 2 only without it.
bool SummaryCaptureProgram::owner_live(SessionOwnerId owner) const {
  return owner.id < owners_.size() && (owner.id >= private_ids_.size()) == (owner.shared != 0);
}

bool SummaryCaptureProgram::candidate_current(std::uint32_t candidate, std::uint64_t epoch) const {
  return candidate == 0 && epoch == this->epoch();
}

SessionCandidateView SummaryCaptureProgram::candidate_view(std::uint32_t candidate) const {
  if (candidate != 0)
    throw std::invalid_argument("pressure target candidate does not belong to this session");
  SessionCandidateView view;
  view.shortfall = shortfall_;
  view.blocked = !is_zero(shortfall_);
  return view;
}

std::optional<PressureOwnerTarget> SummaryCaptureProgram::maximal_outcome(SessionOwnerId owner) const {
  if (!owner_live(owner)) return std::nullopt;
  return owners_[owner.id].whole;
}

// Appends to `out` without clearing it, the whole release first. The list is the same whatever the
// remaining shortfall or the owner's current action, as both arguments are ignored.
void SummaryCaptureProgram::successor_outcomes(SessionOwnerId owner, const q::ContextResources&,
                                               const PressureOwnerTarget*,
                                               std::vector<PressureOwnerTarget>& out) const {
  if (!owner_live(owner) || owners_[owner.id].lesser.empty()) return;
  out.push_back(owners_[owner.id].whole);
  for (const PressureOwnerTarget& l : owners_[owner.id].lesser) out.push_back(l);
}

// Needs are added to the shortfall and releases to the headroom before comparing, so one owner's
// release can pay for another's copies. Lacking 10 with 2 free, releasing 12 and requiring 3
// compares 13 with 14 and fits.
q::ContextResources SummaryCaptureProgram::shortfall(std::uint32_t, const q::ContextResources& released,
                                                     const q::ContextResources& required) const {
  return q::resource_shortfall(q::add_context_resources(shortfall_, required),
                               q::add_context_resources(headroom_, released));
}

// Each acting owner must carry a non-null option. With no acting owners the result shows whether
// headroom alone covers the shortfall.
SessionComposition SummaryCaptureProgram::compose(std::uint32_t candidate,
                                                  std::span<const ActingOwner> acting) const {
  q::ContextResources released;
  q::ContextResources required;
  SessionComposition c;
  for (const ActingOwner& a : acting) {
    released = q::add_context_resources(released, a.option->released);
    required = q::add_context_resources(required, a.option->required);
    for (std::size_t d = 0; d < 3; ++d) {
      c.cost_input.t1[d].bytes = saturating_add(c.cost_input.t1[d].bytes, a.option->transfers[d].bytes);
      c.cost_input.t1[d].operations =
          saturating_add_u32(c.cost_input.t1[d].operations, a.option->transfers[d].operations);
    }
  }
  // The same copies are reported under all three cost entries; the capture planner prices t1.
  c.cost_input.t2 = c.cost_input.t1;
  c.cost_input.t3 = c.cost_input.t1;
  c.composed = true;
  c.shortfall = shortfall(candidate, released, required);
  c.fits = is_zero(c.shortfall);
  return c;
}

}  // namespace drelix::runtime
