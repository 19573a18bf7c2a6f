// The owner targets of pressure planning as the Program builds them from its
// stores: the whole eviction of a retained continuation or a shared-prefix
// publication, the goals a session's outstanding need gives an owner (the
// whole need, each kind of resource alone, the KV kinds without limit), the
// option each goal builds from a base option by StateImage and KV actions,
// the checkpoint-drop variants, the isolation of an option's actions from
// its drops and their composition, the insertion into an option list, and
// the validation of a private option against the current state. Reads the
// stores, changes nothing; scheduler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"
#include "runtime/planning/checkpoint_summary.h"
#include "runtime/planning/context_resources.h"
#include "runtime/planning/pressure/session_program.h"

namespace drelix::models::qwen3_5 {

// The option keys of the whole evictions (-1 and -2 as u64).
inline constexpr std::uint64_t kWholePrivateOwnerKey = ~std::uint64_t{0};
inline constexpr std::uint64_t kWholeSharedOwnerKey = ~std::uint64_t{0} - 1;
inline constexpr std::uint64_t kMainPlaneTag = 0x4d41494e;          // MAIN
inline constexpr std::uint64_t kBackendPlaneTag = 0x4241434b;       // BACK
inline constexpr std::uint64_t kSharedMainPlaneTag = 0x534d41494e;  // SMAIN
inline constexpr std::uint64_t kSharedBackendPlaneTag = 0x534241434b;

// What pressure planning leaves intact on a candidate's source: the KV
// pages of each plane it reuses and its StateImage.
struct PressureSourceGuard {
  std::optional<KvSourceProtection> main;
  std::optional<KvSourceProtection> backend;
  std::optional<StateImageHandle> state;
};

// The whole eviction of `c`: `freed` its owner resources, its checkpoint
// inventory its long anchors plus its rewrite and endpoint checkpoints.
// std::logic_error "eviction owner checkpoint inventory is incomplete" when
// its summary does not list one checkpoint per long anchor or it has no KV
// bundle.
runtime::PressureOwnerTarget make_private_pressure_owner(const SequenceStorage& storage,
                                                         const PrivateContinuation& c);
// The whole eviction of `s`: its owner resources, one checkpoint.
runtime::PressureOwnerTarget make_shared_pressure_owner(const SequenceStorage& storage,
                                                        const SharedPrefix& s);

// The goals of a private and of a shared owner for `need`, in order, each
// once (a need of zero has none).
std::vector<ContextResources> private_pressure_goals(const ContextResources& need);
std::vector<ContextResources> shared_pressure_goals(const ContextResources& need);

// Adds to `t` the StateImage action on `image` (the continuation's rewrite
// image when `rewrite`, else its endpoint image) that the resources still
// requested ask for: its Host copy released for Host StateImages, its
// Device copy given up or moved to Host for StateImages. `base_freed` and
// `base_required` are `t`'s resources before this option's own actions;
// `drops` the checkpoints the option drops; no action names an `excluded`
// image or, unless it releases a Host copy, the source's. True when an
// action was added.
bool choose_private_state_action(const SequenceStorage& storage, runtime::PressureOwnerTarget& t,
                                 const ContextResources& base_freed, const ContextResources& base_required,
                                 const ContextResources& requested, std::span<const CheckpointKey> drops,
                                 std::span<const StateImageHandle> excluded,
                                 const PressureSourceGuard* source, const PrivateContinuation& c,
                                 bool rewrite, const StateImageHandle& image);

// An option's StateImage and KV actions apart from its checkpoint drops.
runtime::PressureOwnerTarget isolate_pressure_target(const runtime::PressureOwnerTarget& o);
// A checkpoint-drop option `c` with an isolated option `i`'s actions.
// std::logic_error "pressure owner target composition is structurally
// invalid" unless `c` only drops checkpoints, `i` drops none, neither
// evicts its owner whole and both are of the same owner kind.
runtime::PressureOwnerTarget compose_pressure_targets(const runtime::PressureOwnerTarget& c,
                                                      const runtime::PressureOwnerTarget& i);
// Appends `option` unless it equals `base` (may be null) or an option
// already listed.
void add_pressure_option(const runtime::PressureOwnerTarget* base,
                         std::vector<runtime::PressureOwnerTarget>& list,
                         runtime::PressureOwnerTarget option);

// The option that only drops `drops` from `c` (the last one added to the
// others), keyed by its drop list; none when they cannot be projected.
std::optional<runtime::PressureOwnerTarget> project_private_pressure_action(
    const SequenceStorage& storage, const PrivateContinuation& c, std::span<const CheckpointKey> drops);

// Adds to `list` the option that drops `drop` beside the base's drops:
// alone when the base has no actions, else combined with the base's
// isolated actions when they survive the larger drop (no StateImage action
// on a dropped image, no KV action past the first page it drops).
void add_checkpoint_drop_variants(const SequenceStorage& storage, const CheckpointKey& drop,
                                  std::span<const CheckpointKey> taken,
                                  const runtime::PressureOwnerTarget* base, const PrivateContinuation& c,
                                  const ContinuationSummary& summary,
                                  std::vector<runtime::PressureOwnerTarget>& list);

// The option one goal builds for a private continuation from `base` (may
// be null): its StateImage actions, then its Main and Backend KV actions
// (only below the `retained` pages when given); none when it adds nothing,
// the goal asks for a lane or the base evicts the owner whole.
std::optional<runtime::PressureOwnerTarget> build_private_owner_target(
    const SequenceStorage& storage, const PrivateContinuation& c, const ContextResources& goal,
    const PressureSourceGuard* source, const std::optional<RetainedKvExtent>& retained,
    std::span<const CheckpointKey> drops, std::span<const StateImageHandle> chosen,
    const runtime::PressureOwnerTarget* base);
// The same for a shared publication (no option while it is in use, or for
// a base that is not a shared option).
std::optional<runtime::PressureOwnerTarget> build_shared_owner_target(
    const SequenceStorage& storage, const SharedPrefix& s, const ContextResources& goal,
    const PressureSourceGuard* source, const runtime::PressureOwnerTarget* base);

// Every option of `c` for `need` beside `base` (may be null): its
// checkpoint-drop variants, then one per goal.
std::vector<runtime::PressureOwnerTarget> collect_private_pressure_targets(
    const SequenceStorage& storage, const PrivateContinuation& c, const ContextResources& need,
    const PressureSourceGuard* source, const runtime::PressureOwnerTarget* base);
std::vector<runtime::PressureOwnerTarget> collect_shared_pressure_targets(
    const SequenceStorage& storage, const SharedPrefix& s, ContextResources need,
    const PressureSourceGuard* source, const runtime::PressureOwnerTarget* base);

// Whether a lesser private option still applies to `c` as the stores are
// now. Never throws for an option that no longer fits.
bool validate_private_owner_target(const SequenceStorage& storage, const PrivateContinuation& c,
                                   const runtime::PressureOwnerTarget& option,
                                   const PressureSourceGuard* source);

// Whether a lesser shared option still applies to `s`: the publication is
// in no one's use, the option has at most one StateImage action, on its
// checkpoint image as it is now (one checkpoint reference and not the
// source's unless it releases a Host copy), KV runs that apply to its spaces
// and at least one action. Never throws for an option that no longer fits.
bool validate_shared_owner_target(const SequenceStorage& storage, const SharedPrefix& s,
                                  const runtime::PressureOwnerTarget& option,
                                  const PressureSourceGuard* source);

}  // namespace drelix::models::qwen3_5
