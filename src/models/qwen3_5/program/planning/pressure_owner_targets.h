// The options of one retained continuation under memory pressure, collected
// from a base option: with no action chosen, each checkpoint drop alone and
// each move (its KV to Host, its Host copies released, its state images to
// Host, its KV and images together). KV actions are sized by the goals the
// admissions' needs give: a move takes as many pages as a goal's Main KV
// pages, a release of Host copies as many as its Host KV bytes take, or
// every page. Once an option is chosen, that option
// extended by one more drop (its actions kept, where they still apply over
// what the larger drop keeps; a release of Host copies is made again over
// the pages the larger drop keeps) or by more actions over what its drops
// keep.
// Every option reachable this way from no action is listed once, each with
// the options that extend it, up to kMaxPrivateOwnerOptions. Reads the
// Program, changes nothing; scheduler thread, under the execution lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/planning/pressure_inputs.h"
#include "runtime/planning/cost_model.h"
#include "runtime/planning/pressure/pressure_search.h"

namespace drelix::runtime {

inline constexpr std::size_t kMaxPrivateOwnerOptions = 32;

// One option on the continuation: the priced entry (a variant of the whole
// owner) and the actions the transaction takes for it.
struct PrivateOwnerOption {
  PressureOwner owner;
  std::uint8_t disposition = kDispositionKeepKv;
  std::vector<std::uint8_t> state_actions;
  std::vector<models::qwen3_5::CheckpointKey> drops;  // in the order taken
  // The Program's record of its drops (none without drops) and the KV
  // pages of each plane its KV action (a move or a release of Host copies)
  // takes at most.
  std::optional<models::qwen3_5::ContinuationPressureOptions::Drop> drop;
  std::uint32_t kv_pages = 0;
  // Its KV actions as the transaction takes them, and its key.
  std::vector<models::qwen3_5::PressureKvAction> main_actions;
  std::vector<models::qwen3_5::PressureKvAction> backend_actions;
  std::uint64_t owner_key = 0;
  std::vector<std::uint32_t> successors;  // positions in the collection
};

// The goals an owner's options are sized by, from an admission's
// outstanding need, in order and without repeats: the whole need, each
// kind of resource alone, and the KV and Host KV kinds without limit. A
// shared owner's StateImage goals ask for its one image, and it also has the
// need's Device fields alone. No goal for a need of nothing.
std::vector<models::qwen3_5::ContextResources> private_owner_goals(const models::qwen3_5::ContextResources& need);
std::vector<models::qwen3_5::ContextResources> shared_owner_goals(const models::qwen3_5::ContextResources& need);

// The sizes an owner's KV actions take from the goals of `needs` (private
// or shared goals) that ask for no lane, each ascending and listed once:
// the KV pages of a move (a Main or a Backend goal's; all ones: every
// movable page; the move takes as many of each plane), and the pages
// whose Host copies a release gives back, enough for the goal's Host KV
// bytes at `host_page_bytes` a page (none without a Host arena).
// The pages of each plane a victim row with these KV actions asks for at
// most: the larger plane's count.
std::uint32_t kv_row_pages(std::span<const models::qwen3_5::PressureKvAction> main,
                           std::span<const models::qwen3_5::PressureKvAction> backend);

// The Host KV bytes one Main KV page takes in the Program's Host arena (0
// without one).
std::uint64_t host_page_bytes(const models::qwen3_5::SequenceStorage& storage);

struct GoalSizes {
  std::vector<std::uint32_t> move;
  std::vector<std::uint32_t> release;
  bool host_states = false;  // a goal asks for Host state slots
};
GoalSizes goal_sizes(std::span<const models::qwen3_5::ContextResources> needs, std::uint64_t host_page_bytes,
                     bool shared);

struct PrivateOwnerCollection {
  std::vector<PrivateOwnerOption> options;
  std::vector<std::uint32_t> initial;  // offered while no action is chosen
};

// Whether two options take the same actions (drops compared as sets).
bool same_private_option(const PrivateOwnerOption& a, const PrivateOwnerOption& b);

// Inserts `option` into `collection` unless it equals `base` or an equal
// option is listed; returns the position of the listed option (new or
// equal), none when it equals the base or the collection is full.
std::optional<std::uint32_t> add_pressure_option(const PrivateOwnerOption* base, PrivateOwnerCollection& collection,
                                                 PrivateOwnerOption option);

// Collects the options of `cached`, whose whole release is `whole` (at
// problem index `whole_id`), for the admissions' outstanding `needs`.
PrivateOwnerCollection collect_pressure_owner_targets(models::qwen3_5::Program& program, const ContextCostModel& model,
                                                      const CachedContinuationView& cached, const PressureOwner& whole,
                                                      std::uint32_t whole_id,
                                                      std::span<const models::qwen3_5::ContextResources> needs);

// The option of `cached` that drops `drops` (in the order taken), takes
// `disposition`'s KV action (a move, or a release of Host copies) of at
// most `pages` pages over what they keep, and its state moves when
// `states`, priced as the collection prices its options; none for another
// disposition or when it cannot be taken.
std::optional<PrivateOwnerOption> size_pressure_option(models::qwen3_5::Program& program,
                                                       const ContextCostModel& model,
                                                       const CachedContinuationView& cached, const PressureOwner& whole,
                                                       std::uint32_t whole_id, std::uint8_t disposition,
                                                       std::span<const models::qwen3_5::CheckpointKey> drops,
                                                       bool states, std::uint32_t pages);

}  // namespace drelix::runtime
