// Where an admission publishes its continuation when cached owners give way
// for it: the private-continuation slot it takes, given the candidate's
// source, the way it reuses that source and the actions on the pressure
// owners. Reads the resource manager's tables; changes nothing. Scheduler
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/planning/resource_manager.h"

namespace drelix::runtime {

// An admission candidate: its caller-chosen ID and the slot of its source,
// a retained private continuation or a shared publication (at most one).
struct DestinationCandidate {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> private_source;
  std::optional<std::uint32_t> shared_source;
};

// What a chosen target does to one pressure owner.
struct PressureOwnerAction {
  std::uint32_t owner_id = 0;
  // 1 evicts the whole owner; 0 keeps it (its KV may move to Host); 2 keeps
  // it and releases the Host copies of its pages that keep a Device copy;
  // 3 keeps it and its KV (its state images move or its checkpoints drop).
  std::uint8_t disposition = 0;
  std::uint32_t action_count = 0;
  std::uint32_t dropped_checkpoints = 0;
};

// How the admission publishes its continuation: Fork, into a new slot while
// its source (a shared publication or a private continuation) stays; Own,
// in place of its private source, or into a new slot when it has no source.
enum class PublicationPath : std::uint8_t { Fork = 0, Own = 1 };

// The destination slot of candidate `candidate_id` on path `path` with
// `actions` applied, or none: an unknown candidate, a path its source does
// not allow, an action that is malformed, repeated, names the candidate's
// own source, or an owner that is no longer what `owners` recorded (live,
// unused, same serial and generation), or no slot (no free one, and no
// evicted private owner gives its own). `owners` is indexed by pressure
// owner ID. With no free slot, the first action that evicts a private owner
// gives that owner's slot; a shared publication's never does.
std::optional<std::uint32_t> admission_destination(std::span<const DestinationCandidate> candidates,
                                                   const ResourceManager& resources,
                                                   std::span<const OwnerKey> owners,
                                                   std::uint32_t candidate_id, PublicationPath path,
                                                   std::span<const PressureOwnerAction> actions);

}  // namespace drelix::runtime
