/*
 * Cuts a pressure problem down in two steps that run in order. select_weighed picks indices: it
 * fixes the candidates first, because their sources and shortfalls decide which owners must stay,
 * then ranks groups of owners by loss per unit and takes them until the cap is reached and the
 * need is covered. restrict_problem copies what was picked into a new problem numbered from 0 and
 * wraps the callbacks, so indices are translated on the way out and recovery records on the way
 * back. Both lists stay ascending, and the translation relies on that.
 */
#include "runtime/planning/pressure/owner_selection.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "runtime/planning/pressure/portfolio.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

using pressure_detail::resource_fields;
using Fields = std::array<std::uint64_t, 6>;

// An owner and its variants: weighed together or not at all.
struct Group {
  std::vector<std::uint32_t> members;  // the owner first
  std::uint64_t loss = 0;              // of its cheapest member
  std::uint64_t units = 1;
};

// What evicting `owner` loses (checkpoint value beyond what recovering it
// costs now, weighted by retention) and the units it gives back.
std::pair<std::uint64_t, std::uint64_t> loss_and_units(const PressureOwner& owner) {
  // A checkpoint that costs as much to recover as it is worth loses nothing. With value 100, cost
  // 30 and weight 2 it adds 140; with cost 120 it adds 0, where an unsigned subtraction would
  // wrap.
  std::uint64_t loss = 0;
  for (const OwnerCheckpoint& k : owner.checkpoints) {
    const std::uint64_t lost = k.value > k.current_cost ? k.value - k.current_cost : 0;
    loss = saturating_add(loss, saturating_mul(lost, retention_weight(owner.retention_kind)));
  }
  const Fields f = resource_fields(owner.released);
  // Starting at 1 keeps the ratio defined for an owner that releases nothing. Only the first five
  // fields count as units; the sixth matters only for coverage in select_weighed.
  std::uint64_t units = 1;
  for (std::size_t k = 0; k < 5; ++k) units = saturating_add(units, f[k]);
  return {loss, units};
}

// a.loss / a.units < b.loss / b.units, exactly.
bool cheaper(const Group& a, const Group& b) {
  // Cross-multiplying avoids division rounding, and 128 bits hold any product of two 64-bit
  // values. For 10/4 against 9/3 it compares 30 with 36, so the first is cheaper. Equal ratios
  // fall back to the lower first index, which keeps the order deterministic.
  const unsigned __int128 l = static_cast<unsigned __int128>(a.loss) * b.units;
  const unsigned __int128 r = static_cast<unsigned __int128>(b.loss) * a.units;
  return l != r ? l < r : a.members.front() < b.members.front();
}

std::vector<std::uint32_t> select_candidates(const PressureProblem& p) {
  std::vector<std::uint32_t> order(p.candidates.size());
  std::iota(order.begin(), order.end(), 0u);
  if (order.size() <= kMaxWeighedCandidates) return order;
  std::vector<std::uint64_t> cost(order.size());
  for (std::uint32_t c = 0; c < order.size(); ++c)
    cost[c] = p.cost_model->cost_breakdown(p.candidates[c].cost_input).total_cost;
  // Sorting starts at the second element so that the root, index 0, survives the cut whatever it
  // costs. Equal costs keep the lower index.
  std::stable_sort(order.begin() + 1, order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return cost[a] < cost[b]; });
  order.resize(kMaxWeighedCandidates);
  // Back to index order after the cut by cost, so the root is first again.
  std::sort(order.begin(), order.end());
  return order;
}

}  // namespace

WeighedSelection select_weighed(const PressureProblem& p) {
  WeighedSelection s;
  s.candidates = select_candidates(p);
  const auto n = static_cast<std::uint32_t>(p.owners.size());

  std::vector<Group> groups;
  std::vector<std::uint32_t> group_of(n, 0);
  for (std::uint32_t u = 0; u < n; ++u) {
    // Bases get their groups in a pass of their own, since a variant may come before its base. A
    // variant's own group_of entry stays 0 and means nothing, so lookups must go through
    // variant_of, which has to name a base.
    if (p.owners[u].variant_of) continue;
    group_of[u] = static_cast<std::uint32_t>(groups.size());
    const auto [loss, units] = loss_and_units(p.owners[u]);
    groups.push_back(Group{{u}, loss, units});
  }
  for (std::uint32_t u = 0; u < n; ++u) {
    if (!p.owners[u].variant_of) continue;
    Group& g = groups[group_of[*p.owners[u].variant_of]];
    g.members.push_back(u);
    const auto [loss, units] = loss_and_units(p.owners[u]);
    const Group member{{u}, loss, units};
    // Only the ratio follows the cheapest member; members.front() remains the base, whose release
    // is what gets counted below.
    if (cheaper(member, g)) {
      g.loss = loss;
      g.units = units;
    }
  }

  // The sources of the weighed candidates come first, then the cheapest.
  std::vector<std::uint32_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0u);
  std::vector<bool> source(groups.size(), false);
  for (const std::uint32_t c : s.candidates) {
    const std::optional<std::uint32_t>& o = p.candidates[c].source_owner;
    // A source that is a variant marks its base's group, so the whole group is kept.
    if (o) source[group_of[p.owners[*o].variant_of.value_or(*o)]] = true;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (source[a] != source[b]) return static_cast<bool>(source[a]);
    return cheaper(groups[a], groups[b]);
  });

  // What the weighed owners must be able to give: the largest shortfall of
  // a weighed candidate, as far as all owners together can give it.
  Fields needed{};
  bool needs_destination = true;
  for (const std::uint32_t c : s.candidates) {
    const Fields f = resource_fields(p.candidates[c].shortfall);
    // The maximum is taken field by field and may mix candidates: shortfalls of (4, 0) and (1, 3)
    // in two fields need (4, 3).
    for (std::size_t k = 0; k < 6; ++k) needed[k] = std::max(needed[k], f[k]);
    if (p.candidates[c].has_destination) needs_destination = false;
  }
  Fields all{};
  bool any_destination = false;
  for (const Group& g : groups) {
    // Only the base's release is added, so variants do not inflate the total, while any member may
    // supply the destination.
    const Fields f = resource_fields(p.owners[g.members.front()].released);
    for (std::size_t k = 0; k < 6; ++k) all[k] = saturating_add(all[k], f[k]);
    for (const std::uint32_t u : g.members)
      any_destination = any_destination || p.owners[u].supplies_destination;
  }
  // Owners that share what they hold give it back only together.
  const auto add_joint = [&](Fields& sum, const std::vector<std::uint32_t>& entries) {
    if (!p.joint_release || entries.size() < 2) return;
    const Fields f = resource_fields(p.joint_release(entries));
    for (std::size_t k = 0; k < 6; ++k) sum[k] = saturating_add(sum[k], f[k]);
  };
  std::vector<std::uint32_t> bases;
  for (const Group& g : groups) bases.push_back(g.members.front());
  add_joint(all, bases);
  // Without this bound a need beyond what all owners give could never be covered, and the cap
  // would never hold. Needing 10 where all give 7 becomes needing 7.
  for (std::size_t k = 0; k < 6; ++k) needed[k] = std::min(needed[k], all[k]);
  needs_destination = needs_destination && any_destination;

  Fields kept{};
  std::vector<std::uint32_t> kept_bases;
  bool kept_destination = false;
  std::size_t weighed = 0;
  const auto covered = [&] {
    // Works on a copy because the joint part depends on the whole set kept so far and must be
    // computed afresh, not accumulated in kept.
    Fields have = kept;
    add_joint(have, kept_bases);
    for (std::size_t k = 0; k < 6; ++k)
      if (have[k] < needed[k]) return false;
    return kept_destination || !needs_destination;
  };
  for (const std::uint32_t g : order) {
    const Group& group = groups[g];
    const bool fits = weighed + group.members.size() <= kMaxWeighedOwners;
    // Sources are taken even past the cap, and groups that fit even when the need is covered. A
    // skipped group does not end the loop: at 31 owners a group of two may be passed over and a
    // later single owner still taken.
    if (!source[g] && !fits && covered()) continue;
    weighed += group.members.size();
    kept_bases.push_back(group.members.front());
    const Fields f = resource_fields(p.owners[group.members.front()].released);
    for (std::size_t k = 0; k < 6; ++k) kept[k] = saturating_add(kept[k], f[k]);
    for (const std::uint32_t u : group.members) {
      kept_destination = kept_destination || p.owners[u].supplies_destination;
      s.owners.push_back(u);
    }
  }
  // restrict_problem's binary search needs this order.
  std::sort(s.owners.begin(), s.owners.end());
  return s;
}

PressureProblem restrict_problem(const PressureProblem& p, const WeighedSelection& s) {
  constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
  std::vector<std::uint32_t> renumbered(p.owners.size(), kAbsent);
  // Maps whole-problem indices to new ones: with owners {2, 5, 9}, 5 becomes 1.
  for (std::uint32_t i = 0; i < s.owners.size(); ++i) renumbered.at(s.owners[i]) = i;
  const auto owner_ref = [&](std::uint32_t u) {
    // A reference to an owner left out of the selection throws instead of pointing at the wrong
    // entry.
    if (renumbered.at(u) == kAbsent) throw std::logic_error("weighed pressure owner reference is missing");
    return renumbered[u];
  };
  PressureProblem r;
  r.capacity = p.capacity;
  r.clock = p.clock;
  r.call_start = p.call_start;
  r.cost_model = p.cost_model;
  r.now = p.now;
  r.work_only_limit = p.work_only_limit;
  r.lists_successors = p.lists_successors;
  if (p.sized_options) {
    // The owner side names entries of the whole problem.
    r.sized_options = [sized = p.sized_options, owners = s.owners](std::uint32_t entry,
                                                                  const models::qwen3_5::ContextResources& basis,
                                                                  std::vector<PressureOwner>& out) {
      sized(owners.at(entry), basis, out);
    };
  }
  if (p.joint_release) {
    r.joint_release = [joint = p.joint_release, owners = s.owners](std::span<const std::uint32_t> entries) {
      std::vector<std::uint32_t> whole;
      whole.reserve(entries.size());
      for (const std::uint32_t e : entries) whole.push_back(owners.at(e));
      return joint(whole);
    };
  }
  // The owner side's callbacks answer in the whole problem's numbering:
  // candidates and owners go to them as the whole problem names them, and
  // the recovery records they write come back renumbered.
  if (p.shared_capture_work) {
    r.shared_capture_work = [work = p.shared_capture_work, candidates = s.candidates](
                                std::uint32_t candidate, std::span<const std::uint32_t> positions) {
      return work(candidates.at(candidate), positions);
    };
  }
  if (p.assess_recovery) {
    r.assess_recovery = [assess = p.assess_recovery, candidates = s.candidates, owners = s.owners](
                            std::uint32_t candidate, std::span<const OwnerSelection> selected,
                            RecoveryArenas& out) {
      std::vector<PressureOwnerTarget> options;
      // The reservation is required: whole keeps pointers into options, and a reallocation would
      // leave them dangling.
      options.reserve(selected.size());
      std::vector<OwnerSelection> whole;
      whole.reserve(selected.size());
      for (const OwnerSelection& o : selected) {
        whole.push_back({{owners.at(o.owner.id), o.owner.shared}, nullptr});
        if (o.option == nullptr) continue;
        options.push_back(*o.option);
        // The option names its entry as well, so a copy is translated and the caller's option
        // stays untouched.
        options.back().row.entry = owners.at(o.option->row.entry);
        whole.back().option = &options.back();
      }
      // Impacts already in out before the call keep their numbers; only those after this mark are
      // renumbered.
      const std::size_t first = out.impacts.size();
      if (!assess(candidates.at(candidate), whole, out)) return false;
      for (std::size_t k = first; k < out.impacts.size(); ++k) {
        const auto at = std::lower_bound(owners.begin(), owners.end(), out.impacts[k].owner.id);
        if (at == owners.end() || *at != out.impacts[k].owner.id)
          throw std::logic_error("weighed pressure recovery names an owner outside the pass");
        out.impacts[k].owner.id = static_cast<std::uint32_t>(at - owners.begin());
      }
      return true;
    };
  }
  for (const std::uint32_t u : s.owners) {
    PressureOwner o = p.owners.at(u);
    if (o.variant_of) o.variant_of = owner_ref(*o.variant_of);
    for (std::uint32_t& successor : o.successors) successor = owner_ref(successor);
    r.owners.push_back(std::move(o));
  }
  for (const std::uint32_t c : s.candidates) {
    PressureCandidate k = p.candidates.at(c);
    if (k.source_owner) k.source_owner = owner_ref(*k.source_owner);
    r.candidates.push_back(std::move(k));
  }
  return r;
}

}  // namespace drelix::runtime
