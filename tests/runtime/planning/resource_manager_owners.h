// Puts owners into a ResourceManager the way the engine does: a request
// admitted from nothing publishes into a cell and its lane becomes active;
// a retained one then ends and leaves its continuation there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/planning/resource_manager.h"

namespace drelix::runtime::testing {

// A well-formed checkpoint summary with key `key`.
inline models::qwen3_5::CheckpointSummary checkpoint(models::qwen3_5::CheckpointKey key) {
  models::qwen3_5::CheckpointSummary c;
  c.key = key;
  c.prefix.frontier = key.frontier;
  c.main_kv_frontier = key.frontier;
  c.main_kv_pages = 1;
  c.rebuild_work.tokens = key.frontier;
  return c;
}

// A publication's checkpoint at `frontier`.
inline models::qwen3_5::CheckpointSummary shared_checkpoint(std::uint32_t frontier) {
  models::qwen3_5::CheckpointSummary c = checkpoint({3, frontier, 0});
  c.shared = true;
  return c;
}

inline models::qwen3_5::CheckpointKey anchor_key(std::uint32_t frontier) { return {4, frontier, 1}; }

// A continuation ending at `endpoint`, with a long anchor at `anchor` when
// non-zero.
inline models::qwen3_5::ContinuationSummary continuation(std::uint32_t endpoint, std::uint32_t anchor = 0) {
  models::qwen3_5::ContinuationSummary s;
  s.endpoint = checkpoint({0, endpoint, 0});
  if (anchor != 0) s.long_anchors.push_back(checkpoint(anchor_key(anchor)));
  return s;
}

// The program's result of the open materialization (none open: of a root
// choice), as a program that did what the choice asked reports it:
// published (an activation) or aborted, its owners' results, a forked
// private source unchanged or a taken-over one consumed, a shared source
// with its checkpoint (`refreshed` when given) pinned by the lanes that
// read it.
inline MaterializationResult reported(const ResourceManager& rm, bool published,
                                       std::span<const PressureOwnerResult> owners = {},
                                       std::span<const SharedOwnerResult> shared = {},
                                       const std::optional<models::qwen3_5::CheckpointSummary>& refreshed = {}) {
  MaterializationResult outcome;
  outcome.status = published ? 1 : 2;
  outcome.activation = published;
  outcome.private_owners.assign(owners.begin(), owners.end());
  outcome.shared_owners.assign(shared.begin(), shared.end());
  if (!rm.transaction()) return outcome;
  const ResourceChoice& choice = *rm.transaction();
  if (choice.private_source) outcome.private_source = PrivateSourceResult{published && choice.in_place, {}};
  if (choice.shared_source && choice.shared_source->slot < rm.shared_slots()) {
    const std::uint32_t slot = choice.shared_source->slot;
    outcome.shared_source = models::qwen3_5::SharedPrefixSummary{
        refreshed.value_or(rm.shared_publication(slot).checkpoint),
        rm.count_owner_references(slot) + (published ? 1u : 0u)};
  }
  return outcome;
}

// Adopts `reported` of the open materialization.
inline std::optional<std::uint32_t> adopt(ResourceManager& rm, bool published,
                                          std::span<const PressureOwnerResult> owners = {},
                                          std::span<const SharedOwnerResult> shared = {},
                                          const std::optional<models::qwen3_5::CheckpointSummary>& refreshed = {},
                                          bool program_has_transaction = true) {
  return rm.adopt_materialization_result(reported(rm, published, owners, shared, refreshed),
                                         program_has_transaction);
}

// Admits a root request into `lane`, publishing into `cell` (program epoch
// 7), and activates the lane.
inline void admit_root(ResourceManager& rm, std::uint32_t lane, std::uint32_t cell) {
  ResourceChoice c;
  c.lane = lane;
  c.candidate_present = true;
  c.program_epoch = 7;
  c.publication_cell = cell;
  c.publication_order = 1;
  ASSERT_EQ(rm.begin_transaction(
                c, 7, false, [] { return std::uint8_t{0}; }, false),
            0);
  ASSERT_EQ(adopt(rm, true), lane);
  rm.activate_lane(lane);
}

// Ends the terminal `lane` as a program that keeps its continuation (with
// `summary`, a continuation ending at 32 when none is given) or, not
// `retained`, releases its sequence.
inline ResourceManager::TerminalAnswer finish(
    ResourceManager& rm, std::uint32_t lane, bool program_has_transaction, bool retained,
    const std::optional<models::qwen3_5::ContinuationSummary>& summary = std::nullopt) {
  ResourceManager::TerminalProgram program;
  program.retain = [&] {
    ResourceManager::TerminalAnswer answer{true, 1, std::nullopt};
    if (retained) answer = {true, 0, summary.value_or(continuation(32))};
    return answer;
  };
  program.discard = [] { return true; };
  program.release_continuation = [] {};
  return rm.finish_terminal(lane, program_has_transaction, program);
}

// A request runs in lane 0 from nothing into `cell` and leaves its
// continuation there as a retained owner.
inline void retain_root(ResourceManager& rm, std::uint32_t cell) {
  admit_root(rm, 0, cell);
  rm.mark_terminal(0);
  finish(rm, 0, false, true);
}

// A materialization of lane 0 into cell 1 at program epoch 7, before its
// owner actions are added.
inline ResourceChoice holding_choice() {
  ResourceChoice c;
  c.candidate_present = true;
  c.program_epoch = 7;
  c.publication_cell = 1;
  c.publication_order = 2;
  return c;
}

// Holds the retained continuation of cell 0 (summary `summary`) in a
// materialization of lane 0 into cell 1 by `action` (its key is filled in),
// and answers the action as the transaction holds it. Requires a fresh
// manager with at least two cells.
inline PressureActionChoice hold_private_owner(ResourceManager& rm, PressureActionChoice action) {
  retain_root(rm, 0);
  action.key = rm.private_owner_key(0);
  ResourceChoice c = holding_choice();
  c.private_actions = {action};
  EXPECT_EQ(rm.begin_transaction(c, 7, false, [] { return std::uint8_t{0}; }, false), 0);
  return action;
}

// Publishes `checkpoint` into shared slot 0 from lane 0 (cell 0), ends the
// lane and holds the publication in a materialization of lane 0 into cell 1
// by `action` (its key is filled in). Requires a fresh manager with at least
// two cells and one shared slot.
inline PressureActionChoice hold_shared_owner(ResourceManager& rm, const models::qwen3_5::CheckpointSummary& checkpoint,
                                              PressureActionChoice action) {
  admit_root(rm, 0, 0);
  CaptureRecord record;
  record.shared_capture = true;
  record.shared_slot = 0;
  EXPECT_EQ(rm.begin_capture_transaction(record, false, [] { return std::uint8_t{0}; }), 0);
  CaptureResult published;
  published.status = 1;
  published.publication = SharedPublication{checkpoint, {}};
  rm.adopt_capture_result(published, true, {});
  rm.release_cancelled_lane(0);
  action.key = rm.shared_owner_key(0);
  ResourceChoice c = holding_choice();
  c.shared_actions = {action};
  EXPECT_EQ(rm.begin_transaction(c, 7, false, [] { return std::uint8_t{0}; }, false), 0);
  return action;
}

}  // namespace drelix::runtime::testing
