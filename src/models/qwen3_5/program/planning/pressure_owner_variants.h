// The lesser actions a cached continuation can take under memory pressure,
// beside its whole eviction, as owners of the pressure problem: each gives
// back part of what the continuation holds and values its checkpoints at
// what recovering them costs afterwards. ProgramCore lists them after the
// whole owner (`whole` at index `whole_id`). Pure; scheduler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "runtime/planning/cost_model.h"
#include "runtime/planning/pressure/pressure_search.h"

namespace drelix::runtime {

// Its movable KV pages go to Host: their Device pages come back, the Host
// copies they still lack take Host KV bytes, and resuming it then costs the
// restore of every moved page. Empty when no page can move.
std::optional<PressureOwner> moved_kv_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                              const models::qwen3_5::KvHostMoveSize& move,
                                              const ContextCostModel& model);

// The Host copies of its pages that keep their Device copy are released:
// Host KV bytes come back and nothing is lost (each checkpoint is worth what
// it costs now). Empty when there are none.
std::optional<PressureOwner> host_copy_release_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                                       const models::qwen3_5::KvHostMoveSize& move);

// Its state images leave their Device slots (`options`): the Device copy
// of one with a Host copy goes, a Device-only one moves to the Host state
// pool (each move is a copy and takes a Host state slot), and resuming from
// such an image (`moved[k]` for the whole owner's checkpoint k) then costs
// its restore. Empty when no image can leave.
std::optional<PressureOwner> state_move_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                                const models::qwen3_5::ContinuationPressureOptions& options,
                                                std::span<const std::uint8_t> moved,
                                                const ContextCostModel& model);

// The Host copies of its images that keep a Device copy are released
// (`releases` with their `effect`): Host state slots come back and nothing
// becomes dearer. Empty without such an image.
std::optional<PressureOwner> state_host_release_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                                        std::span<const std::uint8_t> releases,
                                                        const models::qwen3_5::PressureStateEffect& effect);

// Its KV and its state images move together (the two variants above, of
// `whole`): it gives back and needs what both do, and resuming costs both
// restores.
PressureOwner combined_move_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                    const PressureOwner& kv, const PressureOwner& states);

// One checkpoint (the whole owner's checkpoint `dropped`) is dropped and
// frees `freed`; the others stay as they are.
PressureOwner checkpoint_drop_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                      const models::qwen3_5::ContextResources& freed, std::size_t dropped);
// The checkpoints `drops` of the whole owner are dropped together and free
// `freed`; keys it does not hold are ignored.
PressureOwner checkpoint_drop_variant(const PressureOwner& whole, std::uint32_t whole_id,
                                      const models::qwen3_5::ContextResources& freed,
                                      std::span<const models::qwen3_5::CheckpointKey> drops);

// The actions of `option` without its checkpoint drops: it releases what
// the option releases less what its drops do, needs what the option needs,
// copies and restores what it does. A checkpoint the option drops is valued
// at what it costs now; it only serves a composition with a drop of it.
// std::logic_error "pressure owner target composition is structurally
// invalid" for a whole owner.
PressureOwner isolate_pressure_target(const PressureOwner& option);

// A checkpoint-drop variant `drop` together with the actions of a variant
// `actions` of the same owner that drops nothing (built over what the drop
// keeps, or isolated from an option whose drops `drop` extends): it
// releases and needs what both do, copies and restores what the actions
// do, and each checkpoint is valued as `drop` values a dropped one and as
// `actions` values a kept one.
// std::logic_error "pressure owner target composition is structurally
// invalid" when `drop` drops nothing or takes other actions, `actions`
// drops a checkpoint, either is a whole owner, or they act on different
// owners.
PressureOwner compose_pressure_targets(const PressureOwner& drop, const PressureOwner& actions);

// Whether the isolated StateImage actions `state_actions` may go with the
// further drop `drop`: dropping the endpoint leaves no endpoint image to
// act on (1-3), dropping the rewrite checkpoint no rewrite image (4-6).
bool state_actions_compose_with_drop(std::span<const std::uint8_t> state_actions,
                                     const models::qwen3_5::CheckpointKey& drop) noexcept;

// Option keys: 64-bit names of an owner's options (never 0; all arithmetic
// modulo 2^64). The isolated key folds an option's StateImage action kinds
// and then its Main and Backend KV actions into a seed of its own for
// private and shared options; the composed key mixes a checkpoint-drop
// option's key with an isolated key.
inline constexpr std::uint64_t kOptionKeyPrime = 0x100000001b3ull;
inline constexpr std::uint64_t kMainKvKeyTag = 0x4d41494eull;     // "MAIN"
inline constexpr std::uint64_t kBackendKvKeyTag = 0x4241434bull;  // "BACK"
std::uint64_t extend_key_with_state_action(std::uint64_t key, std::uint8_t kind) noexcept;
std::uint64_t extend_key_with_kv_action(std::uint64_t key, std::uint64_t tag,
                                        const models::qwen3_5::PressureKvAction& action) noexcept;
std::uint64_t isolated_option_key(bool shared, std::span<const std::uint8_t> state_actions,
                                  std::span<const models::qwen3_5::PressureKvAction> main_actions,
                                  std::span<const models::qwen3_5::PressureKvAction> backend_actions) noexcept;
std::uint64_t composed_option_key(std::uint64_t drop_key, std::uint64_t isolated_key) noexcept;
// The key of an option built for a goal: a private option folds from
// 0x14650fb0739d0383 with the multiplier kOptionKeyPrime and the plane tags
// "MAIN"/"BACK", a shared one from kOptionKeyPrime with the multiplier
// 0x14650fb0739d0383 and the tags "SMAIN"/"SBACK"; StateImage action kinds
// first, then the Main and the Backend KV actions.
inline constexpr std::uint64_t kSharedMainKvKeyTag = 0x534d41494eull;     // "SMAIN"
inline constexpr std::uint64_t kSharedBackendKvKeyTag = 0x534241434bull;  // "SBACK"
std::uint64_t goal_option_key(bool shared, std::span<const std::uint8_t> state_actions,
                              std::span<const models::qwen3_5::PressureKvAction> main_actions,
                              std::span<const models::qwen3_5::PressureKvAction> backend_actions) noexcept;
// A checkpoint-drop option's key: the private seed 0x14650fb0739d0383 with
// each dropped checkpoint's kind, frontier and ordinal folded in, in key
// order.
std::uint64_t drop_option_key(std::span<const models::qwen3_5::CheckpointKey> drops);
// The key of a private option that drops `drops` and takes the actions:
// the goal key without drops, the drop key with drops alone, else the two
// composed.
std::uint64_t private_option_key(std::span<const models::qwen3_5::CheckpointKey> drops,
                                 std::span<const std::uint8_t> state_actions,
                                 std::span<const models::qwen3_5::PressureKvAction> main_actions,
                                 std::span<const models::qwen3_5::PressureKvAction> backend_actions = {});
// Whole owners' keys (-1 and -2 as u64).
inline constexpr std::uint64_t kWholePrivateOwnerKey = ~std::uint64_t{0};
inline constexpr std::uint64_t kWholeSharedOwnerKey = ~std::uint64_t{0} - 1;

}  // namespace drelix::runtime
