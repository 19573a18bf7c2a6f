// Construction cursors: a leased cursor lists, victim by victim, the options
// that could replace its current choice, each with its guidance; the search
// decides one, and every decision starts a new scan over all victims.
#include <algorithm>
#include <stdexcept>

#include "runtime/planning/pressure/planning_session.h"

namespace drelix::runtime {
namespace {

// Wrapping goes to 1, so 0 is never issued as a token or generation.
std::uint32_t next_token(std::uint32_t t) noexcept { return t == 0xFFFFFFFFu ? 1 : t + 1; }

}  // namespace

ConstructionLease PressurePlanningSession::begin_construction(PressureTargetRef parent, bool relaxing) {
  check_current(parent, "invalid construction parent");
  const Target target = targets_[parent.ordinal];
  prepare_candidate(target.candidate);
  std::uint32_t index = 0;
  while (index < cursors_.size() && cursors_[index].leased) ++index;
  // A cursor stays taken until release_construction_lease is called; finish_construction does not
  // free it.
  if (index == cursors_.size()) throw std::length_error("all pressure construction cursors are leased");
  Cursor& cursor = cursors_[index];
  const std::span<const std::uint16_t> choices = span_of(target);
  // The cursor works on its own copy, so decisions never alter the parent target's choices.
  cursor.choices.assign(choices.begin(), choices.end());
  cursor.options.clear();
  cursor.position = 0;
  cursor.next_option = 0;
  cursor.candidate = target.candidate;
  cursor.relaxing = relaxing;
  // An assessed parent has a recorded shortfall, which is used as it is; otherwise the shortfall
  // is estimated from its choices.
  cursor.basis = target.assessed != 0 ? target.shortfall : guidance_resources(target.candidate, choices);
  cursor.leased = true;
  lease_counter_ = next_token(lease_counter_);
  // Each lease gets a new token, so an old lease whose cursor has since been leased again fails
  // the check in leased_cursor.
  cursor.token = lease_counter_;
  cursor.generation = 1;
  return {this, index, cursor.token};
}

PressurePlanningSession::Cursor& PressurePlanningSession::leased_cursor(const ConstructionLease& lease) {
  // Construction is refused while an expansion is live: decide_construction_owner may append to a
  // victim's options, and that would take the indexes the expansion has reserved for its own new
  // options.
  if (lease.session != this || lease.cursor >= cursors_.size() || expansion_live_ ||
      program_.epoch() != epoch_)
    throw std::logic_error("pressure construction cursor is stale");
  Cursor& cursor = cursors_[lease.cursor];
  if (!cursor.leased || cursor.token != lease.token)
    throw std::logic_error("pressure construction lease is stale");
  return cursor;
}

void PressurePlanningSession::list_options(Cursor& cursor) {
  const auto position = static_cast<std::uint32_t>(cursor.position);
  ++cursor.position;
  if (!program_.source_protected(cursor.candidate))
    throw std::logic_error("construction source protection is stale");
  const Victim& victim = candidates_[cursor.candidate].victims[position];
  const std::uint16_t choice = cursor.choices[position];
  const PressureOwnerTarget* current = choice != 0 ? &victim.options[choice - 1] : nullptr;
  // The vector's present capacity is the limit. Clearing the options keeps that capacity, and
  // appending within it never reallocates.
  const std::size_t room = cursor.options.capacity();
  auto append = [&](ConstructionOption option) {
    if (cursor.options.size() >= room) throw std::length_error("construction option capacity exceeded");
    cursor.options.push_back(std::move(option));
  };
  if (!cursor.relaxing) {
    // A whole-owner choice has no further successors to offer, so this victim adds nothing.
    if (current != nullptr && current->whole_owner != 0) return;
    owner_successors(cursor.candidate, position, cursor.basis, current, successors_);
    for (const PressureOwnerTarget& s : successors_) {
      if (current == nullptr || !(s == *current)) append({position, s, false});
    }
    return;
  }
  // When relaxing, a victim without a choice has nothing to give back. For the others, dropping
  // the choice altogether is offered first.
  if (choice == 0) return;
  append({position, {}, true});
  // Replacements are sought for the shortfall with no victim choices at all, so choices 2, 0, 1
  // are evaluated as 0, 0, 0. Whole-owner outcomes and the current choice are left out.
  const models::qwen3_5::ContextResources own =
      guidance_resources(cursor.candidate, std::vector<std::uint16_t>(cursor.choices.size(), 0));
  owner_successors(cursor.candidate, position, own, nullptr, successors_);
  for (const PressureOwnerTarget& s : successors_) {
    if (!(s == *current) && s.whole_owner == 0) append({position, s, false});
  }
}

ConstructionAnswer PressurePlanningSession::next_construction_option(const ConstructionLease& lease) {
  Cursor& cursor = leased_cursor(lease);
  ConstructionAnswer answer;
  if (cursor.next_option < cursor.options.size()) {
    const auto index = static_cast<std::uint32_t>(cursor.next_option++);
    const ConstructionOption& o = cursor.options[index];
    // The option is tried as an override, so cursor.choices stays as it was. The ordinal is 0
    // because the combination is not yet a target.
    answer.evaluation =
        evaluate_guidance(cursor.candidate, cursor.choices, o.position, o.none ? nullptr : &o.option, 0);
    answer.present = true;
    answer.option = {cursor.token, cursor.generation, index};
    return answer;
  }
  if (cursor.position >= cursor.choices.size()) {
    answer.done = true;
    return answer;
  }
  // This call only lists one victim, and the answer is neither present nor done, so the caller
  // must ask again. Three victims offering 2, 0 and 1 options take seven calls: list, option,
  // option, list, list, option, done.
  list_options(cursor);
  return answer;
}

void PressurePlanningSession::decide_construction_owner(const ConstructionLease& lease,
                                                        ConstructionOptionRef ref) {
  Cursor& cursor = leased_cursor(lease);
  if (ref.token != cursor.token || ref.generation != cursor.generation || ref.index >= cursor.options.size())
    throw std::logic_error("stale construction option");
  // This refers into cursor.options, so it must be used up before the clear below.
  const ConstructionOption& o = cursor.options[ref.index];
  if (o.none) {
    cursor.choices[o.position] = 0;
  } else {
    Victim& victim = candidates_[cursor.candidate].victims[o.position];
    auto found = std::find(victim.options.begin(), victim.options.end(), o.option);
    if (found == victim.options.end()) {
      // Choices are 1-based with 0 for none, so the list may hold at most 65535 options for its
      // last index to fit 16 bits. A new option on a list of 4 becomes choice 5.
      if (victim.options.size() >= 65535)
        throw std::length_error("construction owner decision capacity exceeded");
      victim.options.push_back(o.option);
      found = victim.options.end() - 1;
    }
    cursor.choices[o.position] = static_cast<std::uint16_t>(found - victim.options.begin() + 1);
  }
  // The basis is recomputed so that the next scan looks for options against the shortfall this
  // decision leaves.
  cursor.basis = guidance_resources(cursor.candidate, cursor.choices);
  cursor.options.clear();
  cursor.position = 0;
  cursor.next_option = 0;
  // The new generation makes option references handed out before this decision stale, since their
  // indexes would now point into another list.
  cursor.generation = next_token(cursor.generation);
}

std::optional<PressureTargetRef> PressurePlanningSession::finish_construction(
    const ConstructionLease& lease) {
  Cursor& cursor = leased_cursor(lease);
  // A choice vector that already has a target yields that target, even when the arena is full.
  // Only a new one needs room, and nullopt reports that there is none.
  if (const std::optional<std::uint32_t> found = find_target(cursor.candidate, cursor.choices))
    return ref(*found);
  if (targets_.size() >= capacity_) return std::nullopt;
  return ref(add_target(cursor.candidate, cursor.choices, false));
}

// This does not go through leased_cursor, so a cursor can be given back during a live expansion or
// after the epoch has changed. A stale lease leaves the cursor alone, and the caller's lease is
// emptied in either case.
void PressurePlanningSession::release_construction_lease(ConstructionLease& lease) noexcept {
  if (lease.session == this && lease.cursor < cursors_.size() && cursors_[lease.cursor].leased &&
      cursors_[lease.cursor].token == lease.token) {
    cursors_[lease.cursor].leased = false;
    cursors_[lease.cursor].options.clear();
  }
  lease = ConstructionLease{};
}

}  // namespace drelix::runtime
