// Expansion: every successor of an assessed parent that changes exactly one
// victim's choice, for a window of victims, prepared in scratch and
// committed to the target arena in one step (or released whole).
#include <algorithm>
#include <stdexcept>

#include "runtime/planning/pressure/planning_session.h"

namespace drelix::runtime {
namespace {

// Target offsets are stored in 32 bits, so arena positions must stay below this.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

std::uint32_t next_generation(std::uint32_t g) noexcept { return g == 0xFFFFFFFFu ? 1 : g + 1; }

}  // namespace

// Gives the 1-based index an option has, or will have once committed. The victim's list is not
// touched here; new options wait in pending_, so releasing the expansion leaves no trace of them.
std::uint16_t PressurePlanningSession::successor_option_index(std::uint32_t candidate, std::uint32_t position,
                                                              const PressureOwnerTarget& option) {
  const Victim& victim = candidates_[candidate].victims[position];
  const auto listed = std::find(victim.options.begin(), victim.options.end(), option);
  if (listed != victim.options.end()) return static_cast<std::uint16_t>(listed - victim.options.begin() + 1);
  std::uint64_t pending_here = 0;
  for (const PendingOption& p : pending_) {
    if (p.candidate != candidate || p.position != position) continue;
    if (p.option == option) return p.index;
    ++pending_here;
  }
  // A victim with 3 listed options and 1 pending gives the next new option index 5. Counting only
  // this victim's pending entries keeps its numbers consecutive.
  const std::uint64_t index = victim.options.size() + pending_here + 1;
  if (index > 65535) throw std::overflow_error("pressure owner target count is not representable");
  pending_.push_back({candidate, position, static_cast<std::uint16_t>(index), option});
  return static_cast<std::uint16_t>(index);
}

void PressurePlanningSession::record_successor(const Target& parent, std::uint32_t position,
                                               std::uint16_t choice) {
  const std::uint64_t start = choice_arena_.size();
  if (start + parent.count > choice_capacity_ || start + parent.count >= kU32Limit)
    throw std::length_error("pressure expansion choice arena is full");
  // Elements are read by index because push_back may move the arena, which would break a span or
  // iterator over the parent's choices.
  for (std::uint32_t k = 0; k < parent.count; ++k) choice_arena_.push_back(choice_arena_[parent.offset + k]);
  choice_arena_[start + position] = choice;
  Target successor;
  successor.candidate = parent.candidate;
  successor.offset = static_cast<std::uint32_t>(start);
  successor.count = parent.count;
  const std::span<const std::uint16_t> choices = span_of(successor);
  // Prepared successors all come from one parent and so share its candidate, which is why
  // comparing the choices is enough. A duplicate is undone by cutting the arena back to where its
  // copy began.
  for (const Target& p : prepared_) {
    if (std::ranges::equal(span_of(p), choices)) {
      choice_arena_.resize(start);
      return;
    }
  }
  // A successor that already exists as a target stays in prepared_, so that the commit can return
  // it, but it is not counted because it needs no new slot.
  if (!find_target(parent.candidate, choices)) ++successor_count_;
  prepared_.push_back(successor);
}

PressureExpansion PressurePlanningSession::expand_target(PressureTargetRef parent_ref, std::uint32_t limit) {
  if (parent_ref.session != this || parent_ref.session_generation != generation_ ||
      parent_ref.ordinal >= targets_.size() || program_.epoch() != epoch_ || expansion_live_ || limit == 0)
    throw std::logic_error("pressure expansion parent is stale or scratch is busy");
  const Target parent = targets_[parent_ref.ordinal];
  prepare_candidate(parent.candidate);
  const Candidate& candidate = candidates_[parent.candidate];
  if (parent.count != candidate.victims.size())
    throw std::logic_error("pressure target victim domain changed");
  prepared_.clear();
  pending_.clear();
  committed_.clear();
  successor_count_ = 0;
  // Everything in the choice arena from this mark on is scratch until the commit; the error path
  // and release_expansion cut back to it.
  arena_mark_ = choice_arena_.size();
  if (!program_.source_protected(parent.candidate))
    throw std::logic_error("pressure expansion source protection is stale");
  // A target whose ordinal equals its candidate index is that candidate's identity target. Its
  // shortfall comes from the candidate view, so it can be expanded without an assessment, unlike
  // the others.
  const bool identity = parent_ref.ordinal == parent.candidate;
  models::qwen3_5::ContextResources basis;
  if (identity) {
    const SessionCandidateView view = program_.candidate_view(parent.candidate);
    basis = view.shortfall;
    basis.host_kv_bytes = std::max(basis.host_kv_bytes, view.lacking_host_kv_bytes);
  } else {
    if (parent.assessed == 0) throw std::logic_error("pressure target must be assessed before expansion");
    basis = parent.shortfall;
  }
  const std::uint32_t begin = parent.next_expansion;
  // The 64-bit sum keeps a large limit from wrapping. Starting at 6 with limit 4 and 8 victims,
  // the window covers victims 6 and 7.
  const auto end = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{begin} + limit, candidate.victims.size()));
  try {
    for (std::uint32_t u = begin; u < end; ++u) {
      const Victim& victim = candidate.victims[u];
      const std::uint16_t choice = choice_arena_[parent.offset + u];
      if (choice > victim.options.size()) continue;
      const PressureOwnerTarget* current = choice != 0 ? &victim.options[choice - 1] : nullptr;
      // A whole-owner choice cannot be taken further.
      if (current != nullptr && current->whole_owner != 0) continue;
      owner_successors(parent.candidate, u, basis, current, successors_);
      for (const PressureOwnerTarget& s : successors_) {
        const std::uint16_t index = successor_option_index(parent.candidate, u, s);
        // The parent's own choice may come back among the successors; recording it would reproduce
        // the parent.
        if (index != choice) record_successor(parent, u, index);
      }
    }
  } catch (...) {
    // expansion_live_ is still false and the parent's next_expansion unchanged, so after this
    // cleanup the same window can be tried again.
    prepared_.clear();
    pending_.clear();
    choice_arena_.resize(arena_mark_);
    successor_count_ = 0;
    throw;
  }
  // The window end is only held here. The parent moves on to it at commit, so a released expansion
  // can be prepared again from the same victim.
  window_end_ = end;
  expansion_generation_ = next_generation(expansion_generation_);
  expansion_live_ = true;
  return {this, generation_, expansion_generation_, parent_ref.ordinal, successor_count_};
}

CommittedExpansion PressurePlanningSession::commit_prepared_target(PressureExpansion& x) {
  if (!expansion_live_ || x.session != this || x.session_generation != generation_ ||
      x.expansion_generation != expansion_generation_ || x.successors != successor_count_ ||
      x.parent >= targets_.size())
    throw std::logic_error("prepared pressure expansion is stale");
  // Room for the new targets is checked before anything is changed.
  if (capacity_ - targets_.size() < successor_count_)
    throw std::length_error("prepared pressure expansion exceeds the target arena");
  for (const PendingOption& p : pending_) {
    if (p.candidate >= candidates_.size())
      throw std::logic_error("prepared pressure owner candidate is invalid");
    std::vector<Victim>& victims = candidates_[p.candidate].victims;
    if (p.position >= victims.size()) throw std::logic_error("prepared pressure owner index is invalid");
    // Pending options must be appended in the order they were numbered: after 3 listed options,
    // index 4 is accepted at size 3 and index 5 at size 4. A list that grew since the preparation
    // fails here.
    if (p.index != victims[p.position].options.size() + 1)
      throw std::logic_error("prepared pressure owner choice is not canonical");
    victims[p.position].options.push_back(p.option);
  }
  // New targets move their choices down to the committed end of the arena.
  std::uint64_t end = arena_mark_;
  std::uint32_t added = 0;
  for (const Target& s : prepared_) {
    const std::span<const std::uint16_t> choices = span_of(s);
    // The parent is not the only route to a choice vector, so an existing target is returned by
    // reference and its scratch block skipped. committed_ can therefore hold more entries than
    // were added.
    if (const std::optional<std::uint32_t> found = find_target(s.candidate, choices)) {
      committed_.push_back(ref(*found));
      continue;
    }
    // The write position must not pass the block being read. With the mark at 100 and blocks of 4
    // at 100, 104 and 108, skipping the second moves the third to 104 and leaves the end at 108.
    if (targets_.size() >= capacity_ || end + s.count > s.offset + std::uint64_t{s.count})
      throw std::length_error("committed pressure target exceeds its arena");
    std::copy(choices.begin(), choices.end(), choice_arena_.begin() + static_cast<std::ptrdiff_t>(end));
    Target t = s;
    t.offset = static_cast<std::uint32_t>(end);
    end += s.count;
    targets_.push_back(t);
    // The target must be in targets_ before it is indexed, because the index works by ordinal.
    index_target(static_cast<std::uint32_t>(targets_.size() - 1));
    committed_.push_back(ref(static_cast<std::uint32_t>(targets_.size() - 1)));
    ++added;
  }
  if (added != successor_count_)
    throw std::logic_error("prepared pressure target count changed before commit");
  // Cuts off the scratch left above the last committed block.
  choice_arena_.resize(end);
  // Taken only after the loop, since appending to targets_ may move its elements.
  Target& parent = targets_[x.parent];
  parent.next_expansion = window_end_;
  const bool exhausted = window_end_ >= candidates_[parent.candidate].victims.size();
  prepared_.clear();
  pending_.clear();
  successor_count_ = 0;
  expansion_live_ = false;
  x = PressureExpansion{};
  return {committed_, added, exhausted};
}

// Targets and victim options have not been touched before a commit, so dropping the scratch is
// enough. A handle from an earlier expansion is merely emptied and does not disturb the live one.
void PressurePlanningSession::release_expansion(PressureExpansion& x) noexcept {
  if (expansion_live_ && x.session == this && x.session_generation == generation_ &&
      x.expansion_generation == expansion_generation_) {
    prepared_.clear();
    pending_.clear();
    choice_arena_.resize(arena_mark_);
    successor_count_ = 0;
    expansion_live_ = false;
  }
  x = PressureExpansion{};
}

}  // namespace drelix::runtime
