/*
 * Derives partial alternatives from a whole eviction, and computes the 64-bit keys that name
 * options. The builders start from the same stub and refill its checkpoint list from the whole
 * owner in the same order, so index k means the same checkpoint in each variant. A checkpoint's
 * value runs from its current cost, when the action loses nothing for it, up to the value it has
 * in the whole owner. An option that both drops checkpoints and acts on pages or images can be
 * split by isolate_pressure_target, and its actions joined to another drop by
 * compose_pressure_targets. The key functions are pure folds in which the order of the inputs
 * matters. No state is kept between calls.
 */
#include "models/qwen3_5/program/planning/pressure_owner_variants.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

// Carries over only what ties a variant to its owner. Resources, drops and checkpoints stay at
// their defaults, so each caller has to copy the checkpoints in itself; variant_of is also what
// later tells a variant from a whole owner.
PressureOwner lesser_of(const PressureOwner& whole, std::uint32_t whole_id) {
  PressureOwner v;
  v.retention_kind = whole.retention_kind;
  v.impact_mark = whole.impact_mark;
  v.variant_of = whole_id;
  return v;
}

}  // namespace

std::optional<PressureOwner> moved_kv_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                              const models::qwen3_5::KvHostMoveSize& move,
                                              const ContextCostModel& model) {
  if (move.device_pages == 0 && move.backend_device_pages == 0) return std::nullopt;
  PressureOwner v = lesser_of(whole, whole_id);
  v.released.main_kv_pages = move.device_pages;
  v.released.backend_kv_pages = move.backend_device_pages;
  v.required.host_kv_bytes = move.host_bytes;
  // All moved pages count as one restore operation, however many there are.
  v.restore = {move.restore_bytes, 1};
  const std::uint64_t restore = model.transfer_cost(1, v.restore);
  for (OwnerCheckpoint kept : whole.checkpoints) {
    // Capped at the whole owner's value, because moving pages must not look worse than losing
    // them. With a current cost of 30, a whole value of 100 and a restore of 50 the result is 80;
    // with a restore of 90 it stays at 100 instead of 120.
    kept.value = std::min(kept.value, saturating_add(kept.current_cost, restore));
    v.checkpoints.push_back(kept);
  }
  return v;
}

std::optional<PressureOwner> host_copy_release_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                                       const models::qwen3_5::KvHostMoveSize& move) {
  if (move.host_release_bytes == 0) return std::nullopt;
  // The required resources and the restore stay at their defaults, since giving up a duplicate
  // copy takes no room elsewhere and adds nothing to a later resume.
  PressureOwner v = lesser_of(whole, whole_id);
  v.released.host_kv_bytes = move.host_release_bytes;
  for (OwnerCheckpoint kept : whole.checkpoints) {
    kept.value = kept.current_cost;  // nothing becomes dearer
    v.checkpoints.push_back(kept);
  }
  return v;
}

std::optional<PressureOwner> state_move_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                                const models::qwen3_5::ContinuationPressureOptions& options,
                                                std::span<const std::uint8_t> moved,
                                                const ContextCostModel& model) {
  if (options.state_moves.empty()) return std::nullopt;
  PressureOwner v = lesser_of(whole, whole_id);
  v.released = options.state_effect.released;
  v.required = options.state_effect.required;
  const auto images = static_cast<std::uint32_t>(options.state_moves.size());
  v.state_actions = images;
  v.kv_actions = 0;
  const std::uint32_t copies = models::qwen3_5::pressure_state_copies(options.state_moves);
  // state_restore_bytes is the size for one image, so it is multiplied only by the moves that
  // really copy. With three moves of which two copy, and 10 bytes each, state_actions is 3, copies
  // is 20 bytes in 2 operations, and restore is 10 bytes in 1 operation, as a resume brings back a
  // single image.
  v.copies = {saturating_mul(options.state_restore_bytes, copies), copies};
  v.restore = {options.state_restore_bytes, 1};
  const std::uint64_t restore = model.transfer_cost(1, v.restore);
  for (std::size_t k = 0; k < whole.checkpoints.size(); ++k) {
    OwnerCheckpoint kept = whole.checkpoints[k];
    // A checkpoint beyond the end of `moved` counts as not moved and keeps its current cost, so a
    // short span is allowed.
    kept.value = k < moved.size() && moved[k] != 0 ? std::min(kept.value, saturating_add(kept.current_cost, restore))
                                              : kept.current_cost;
    v.checkpoints.push_back(kept);
  }
  return v;
}

std::optional<PressureOwner> state_host_release_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                                        std::span<const std::uint8_t> releases,
                                                        const models::qwen3_5::PressureStateEffect& effect) {
  if (releases.empty()) return std::nullopt;
  PressureOwner v = lesser_of(whole, whole_id);
  v.released = effect.released;
  v.state_actions = static_cast<std::uint32_t>(releases.size());
  v.kv_actions = 0;
  for (OwnerCheckpoint kept : whole.checkpoints) {
    kept.value = kept.current_cost;  // the Device copies stay: nothing becomes dearer
    v.checkpoints.push_back(kept);
  }
  return v;
}

// Expects `kv` and `states` to be derived from this same `whole`, because their checkpoints are
// matched by index and not by key.
PressureOwner combined_move_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                    const PressureOwner& kv, const PressureOwner& states) {
  PressureOwner v = lesser_of(whole, whole_id);
  v.released = models::qwen3_5::add_context_resources(kv.released, states.released);
  v.required = models::qwen3_5::add_context_resources(kv.required, states.required);
  v.state_actions = states.state_actions;
  v.kv_actions = kv.kv_actions;
  // The KV copy is worked out from the Host bytes it needs, as moved_kv_variant does not fill in
  // copies. It adds one operation when there are bytes to write and none otherwise.
  v.copies = {saturating_add(kv.required.host_kv_bytes, states.copies.bytes),
              saturating_add_u32(kv.required.host_kv_bytes != 0 ? 1 : 0, states.copies.operations)};
  v.restore = {saturating_add(kv.restore.bytes, states.restore.bytes),
               saturating_add_u32(kv.restore.operations, states.restore.operations)};
  for (std::size_t k = 0; k < whole.checkpoints.size(); ++k) {
    OwnerCheckpoint c = whole.checkpoints[k];
    // The amount by which a variant makes checkpoint k dearer than it is now; zero when the
    // variant has no such entry or does not raise it. Testing before subtracting keeps the
    // unsigned difference from wrapping.
    const auto extra = [&](const PressureOwner& o) {
      return k < o.checkpoints.size() && o.checkpoints[k].value > c.current_cost
                 ? o.checkpoints[k].value - c.current_cost
                 : 0;
    };
    // Adds the two increases, not the two values, so the current cost is counted once. With a
    // current cost of 30 and variants at 50 and 60, the increases 20 and 30 give 80, still capped
    // by the whole owner's value.
    c.value = std::min(c.value, saturating_add(c.current_cost, saturating_add(extra(kv), extra(states))));
    v.checkpoints.push_back(c);
  }
  return v;
}

PressureOwner checkpoint_drop_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                      const models::qwen3_5::ContextResources& freed, std::size_t dropped) {
  if (dropped >= whole.checkpoints.size()) return checkpoint_drop_variant(whole, whole_id, freed, {});
  return checkpoint_drop_variant(whole, whole_id, freed, std::span(&whole.checkpoints[dropped].key, 1));
}

// Dropped checkpoints stay in the list at the whole owner's value and are marked only by their key
// in `drops`. Removing them would shift the indices that the combining functions rely on.
PressureOwner checkpoint_drop_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                      const models::qwen3_5::ContextResources& freed,
                                      std::span<const models::qwen3_5::CheckpointKey> drops) {
  PressureOwner v = lesser_of(whole, whole_id);
  v.released = freed;
  // Recorded separately so that isolate_pressure_target can later take the drop's share out of a
  // composed option's total.
  v.drop_released = freed;
  v.kv_actions = 0;
  for (const OwnerCheckpoint& whole_checkpoint : whole.checkpoints) {
    OwnerCheckpoint c = whole_checkpoint;
    if (std::find(drops.begin(), drops.end(), c.key) != drops.end()) {
      v.drops.push_back(c.key);
    } else {
      c.value = c.current_cost;  // kept: nothing becomes dearer
    }
    v.checkpoints.push_back(c);
  }
  return v;
}

PressureOwner isolate_pressure_target(const PressureOwner& option) {
  if (!option.variant_of) throw std::logic_error("pressure owner target composition is structurally invalid");
  PressureOwner v = option;
  // If an option releases 12 pages and 5 of them come from its drops, 7 remain for the actions.
  // Needs, copies and restore come over unchanged with the copy of `option`.
  v.released = models::qwen3_5::subtract_context_resources(option.released, option.drop_released);
  v.drop_released = {};
  v.successors.clear();
  v.recovery.clear();
  v.recovery_work = 0;
  // The entries are kept, not erased, so that compose_pressure_targets still finds lists of equal
  // length.
  for (OwnerCheckpoint& c : v.checkpoints) {
    if (std::find(option.drops.begin(), option.drops.end(), c.key) != option.drops.end()) c.value = c.current_cost;
  }
  v.drops.clear();
  return v;
}

// True for an empty list, since there is then no action that the drop could invalidate.
bool state_actions_compose_with_drop(std::span<const std::uint8_t> state_actions,
                                     const models::qwen3_5::CheckpointKey& drop) noexcept {
  return std::all_of(state_actions.begin(), state_actions.end(),
                     [&](std::uint8_t kind) { return models::qwen3_5::state_action_survives_drop(kind, drop); });
}

// The multiplier is odd, so the multiplication is reversible modulo 2^64: from one key, two
// different kinds always lead to different results at this step.
std::uint64_t extend_key_with_state_action(std::uint64_t key, std::uint8_t kind) noexcept {
  return (key ^ kind) * kOptionKeyPrime;
}

// The plane tag goes in ahead of the run, so the same pages and kind on Main and on Backend extend
// a key differently.
std::uint64_t extend_key_with_kv_action(std::uint64_t key, std::uint64_t tag,
                                        const models::qwen3_5::PressureKvAction& action) noexcept {
  std::uint64_t h = (key ^ tag) * kOptionKeyPrime;
  h = (h ^ action.first_page) * kOptionKeyPrime;
  h = (h ^ action.page_count) * kOptionKeyPrime;
  return (h ^ static_cast<std::uint8_t>(action.kind)) * kOptionKeyPrime;
}

std::uint64_t isolated_option_key(bool shared, std::span<const std::uint8_t> state_actions,
                                  std::span<const models::qwen3_5::PressureKvAction> main_actions,
                                  std::span<const models::qwen3_5::PressureKvAction> backend_actions) noexcept {
  std::uint64_t h = shared ? 0x5348415245445052ull : 0x5052495641544550ull;  // "SHAREDPR", "PRIVATEP"
  for (const std::uint8_t kind : state_actions) h = extend_key_with_state_action(h, kind);
  for (const auto& a : main_actions) h = extend_key_with_kv_action(h, kMainKvKeyTag, a);
  for (const auto& a : backend_actions) h = extend_key_with_kv_action(h, kBackendKvKeyTag, a);
  // Zero is mapped to 1 to keep the promise that a key is never 0.
  return h == 0 ? 1 : h;
}

// The arguments are not interchangeable: the drop key is shifted and mixed, the other key is only
// added in.
std::uint64_t composed_option_key(std::uint64_t drop_key, std::uint64_t isolated_key) noexcept {
  std::uint64_t a = drop_key ^ 0x434f4d42494e4544ull;  // "COMBINED"
  a ^= (a << 6) + (a >> 2) + isolated_key + 0x9e3779b97f4a7c15ull;
  return a == 0 ? 1 : a;
}

// For a private option the folding steps match isolated_option_key and only the seed differs, so
// the two functions name the same actions with different keys. For a shared option the seed and
// the multiplier trade places.
std::uint64_t goal_option_key(bool shared, std::span<const std::uint8_t> state_actions,
                              std::span<const models::qwen3_5::PressureKvAction> main_actions,
                              std::span<const models::qwen3_5::PressureKvAction> backend_actions) noexcept {
  constexpr std::uint64_t kOther = 0x14650fb0739d0383ull;
  const std::uint64_t m = shared ? kOther : kOptionKeyPrime;
  std::uint64_t h = shared ? kOptionKeyPrime : kOther;
  const auto fold = [&](std::uint64_t x) { h = (h ^ x) * m; };
  for (const std::uint8_t kind : state_actions) fold(kind);
  for (const auto* actions : {&main_actions, &backend_actions}) {
    // Compares the addresses of the two parameters, not their contents, so the planes get their
    // own tags even when both spans are empty or view the same array.
    const std::uint64_t tag = actions == &main_actions ? (shared ? kSharedMainKvKeyTag : kMainKvKeyTag)
                                                       : (shared ? kSharedBackendKvKeyTag : kBackendKvKeyTag);
    for (const models::qwen3_5::PressureKvAction& a : *actions) {
      fold(tag);
      fold(a.first_page);
      fold(a.page_count);
      fold(static_cast<std::uint8_t>(a.kind));
    }
  }
  return h == 0 ? 1 : h;
}

std::uint64_t drop_option_key(std::span<const models::qwen3_5::CheckpointKey> drops) {
  // Sorting a copy makes the key independent of the order in which the drops were collected.
  // Duplicates are not removed: a checkpoint listed twice is folded twice and gives another key
  // than when listed once.
  std::vector<models::qwen3_5::CheckpointKey> sorted(drops.begin(), drops.end());
  std::sort(sorted.begin(), sorted.end());
  std::uint64_t h = 0x14650fb0739d0383ull;
  for (const models::qwen3_5::CheckpointKey& k : sorted) {
    for (const std::uint64_t part : {std::uint64_t{k.kind}, std::uint64_t{k.frontier}, std::uint64_t{k.ordinal}})
      h = (h ^ part) * kOptionKeyPrime;
  }
  return h == 0 ? 1 : h;
}

// The composed case mixes in the goal key, not the isolated key, so it does not match a key
// composed from isolated_option_key for the same drops and actions.
std::uint64_t private_option_key(std::span<const models::qwen3_5::CheckpointKey> drops,
                                 std::span<const std::uint8_t> state_actions,
                                 std::span<const models::qwen3_5::PressureKvAction> main_actions,
                                 std::span<const models::qwen3_5::PressureKvAction> backend_actions) {
  const std::uint64_t actions = goal_option_key(false, state_actions, main_actions, backend_actions);
  if (drops.empty()) return actions;
  const std::uint64_t drop = drop_option_key(drops);
  return state_actions.empty() && main_actions.empty() && backend_actions.empty()
             ? drop
             : composed_option_key(drop, actions);
}

PressureOwner compose_pressure_targets(const PressureOwner& drop, const PressureOwner& actions) {
  // The size check protects the indexed access below, and the variant_of checks ensure that both
  // lists describe the same owner's checkpoints.
  if (drop.drops.empty() || drop.state_actions != 0 || drop.kv_actions != 0 || !actions.drops.empty() ||
      !drop.variant_of || !actions.variant_of || *drop.variant_of != *actions.variant_of ||
      drop.checkpoints.size() != actions.checkpoints.size()) {
    throw std::logic_error("pressure owner target composition is structurally invalid");
  }
  // Starting from `drop` keeps its drops and drop_released, so the result can be isolated again: 5
  // pages from the drop plus 7 from the actions release 12, with 5 still recorded as the drop's
  // share.
  PressureOwner v = drop;
  v.released = models::qwen3_5::add_context_resources(drop.released, actions.released);
  v.required = models::qwen3_5::add_context_resources(drop.required, actions.required);
  v.state_actions = actions.state_actions;
  v.kv_actions = actions.kv_actions;
  v.copies = actions.copies;
  v.restore = actions.restore;
  for (std::size_t k = 0; k < v.checkpoints.size(); ++k) {
    // Only kept checkpoints take the value from `actions`; a dropped one holds on to its full
    // loss, since its images and pages no longer serve a resume from it.
    if (std::find(drop.drops.begin(), drop.drops.end(), v.checkpoints[k].key) == drop.drops.end())
      v.checkpoints[k] = actions.checkpoints[k];
  }
  return v;
}

}  // namespace drelix::runtime
