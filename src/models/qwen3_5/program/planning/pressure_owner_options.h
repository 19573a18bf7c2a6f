// The lesser actions the Program offers on one pressure owner, beside its
// whole release: what a planning session may choose for a retained private
// continuation or a live shared prefix when it keeps the owner. An option
// is named by what it takes (its shape): the checkpoints it drops (private
// only), its KV action (its pages moved to Host, or the Host copies of the
// pages it keeps on Device released, each of at most so many pages, or
// both: a move that first releases Host copies worth so many bytes, so
// that the Host has room for its moves or other owners') and its
// StateImage actions. With no action chosen, a private owner offers each
// checkpoint drop alone and each set of moves; once one is chosen, that
// option with one more drop (its actions kept where they still apply over
// what the larger drop keeps) or with more actions over what its drops
// keep. A shared prefix offers its KV moved or its Host copies released,
// its checkpoint image moved to Host, its Device or its Host copy given up,
// and the image moved with each KV move; once one is chosen, that option
// with more KV pages or with an image action beside it. KV actions
// come sized to the shortfall still to cover and whole; a move that first
// releases Host copies comes for a shortfall of Host KV bytes and Device
// pages together, or of Host KV bytes over a move already chosen. Reads the Program,
// changes nothing; scheduler thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/program/planning/pressure_option_keys.h"
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "models/qwen3_5/program/storage/context/sequence_records.h"
#include "runtime/planning/context_resources.h"
#include "runtime/planning/pressure/session_program.h"

namespace drelix::models::qwen3_5 {

class Program;

inline constexpr std::uint8_t kOptionMoveKv = 0;
inline constexpr std::uint8_t kOptionReleaseWhole = 1;
inline constexpr std::uint8_t kOptionReleaseHostCopies = 2;
inline constexpr std::uint8_t kOptionKeepKv = 3;

// The options of one retained continuation, each built once (the Program
// must not change while the object lives).
class PrivateOwnerOptions {
 public:
  // No option's Device release or move takes a page `source` reuses (the
  // candidate's materialization source).
  PrivateOwnerOptions(const Program& program, const ContinuationHandle& owner,
                      const KvSourcePages& source = {});
  // Appends the options that may replace `current` (null: no action),
  // as private_owner_successors does.
  void successors(const runtime::PressureOwnerTarget* current, const ContextResources& basis,
                  std::vector<runtime::PressureOwnerTarget>& out) const;

 private:
  // The option that drops `drops` (in the order taken), takes
  // `disposition`'s KV action of at most `pages` pages of each plane over
  // what they keep (a release of Host copies: `pages.main` Main pages'
  // worth of Host bytes)
  // (a move first releasing the Host copies worth `host_bytes`, when not 0)
  // and its state actions by `states` (kStatesNone, kStatesDevice: its
  // images leave their Device slots, kStatesHost: the Host copies of those
  // that keep a Device copy go) on its first `state_count` images (the
  // rewrite checkpoint's first); none when it takes nothing or cannot be
  // taken.
  struct Made;
  const Made& make(const std::vector<CheckpointKey>& drops, std::uint8_t disposition, std::uint8_t states,
                   KvPlaneBounds pages, std::uint32_t state_count, std::uint64_t host_bytes) const;
  // Also fills `actions` with what the option does.
  std::optional<runtime::PressureOwnerTarget> build(const std::vector<CheckpointKey>& drops,
                                                    std::uint8_t disposition, std::uint8_t states,
                                                    const KvPlaneBounds& pages, std::uint32_t state_count,
                                                    std::uint64_t host_bytes,
                                                    PressureOptionActions& actions) const;
  std::optional<ContinuationPressureOptions::Drop> drop_record(std::span<const CheckpointKey> taken,
                                                               const CheckpointKey& key) const;

  struct Made {
    std::vector<CheckpointKey> drops;
    std::uint8_t disposition = 0;
    std::uint8_t states = 0;
    KvPlaneBounds pages;
    std::uint32_t state_count = 0;
    std::uint64_t host_bytes = 0;  // with a move: the Host copies it releases first
    std::optional<runtime::PressureOwnerTarget> option;
    PressureOptionActions actions;
  };
  const Program* program_;
  ContinuationHandle owner_;
  KvSourcePages source_;
  ContinuationPressureOptions options_;
  std::vector<CheckpointKey> keys_;
  mutable std::deque<Made> made_;  // stable references
};

// The options that may replace `current` (null: no action) on the retained
// continuation `owner`, appended to `out` with their option keys; `basis`
// is the shortfall still to cover, `source` the pages the candidate's
// materialization reuses. Options equal to `current` or to one already in
// `out` are not appended.
void private_owner_successors(const Program& program, const ContinuationHandle& owner,
                              const ContextResources& basis, const runtime::PressureOwnerTarget* current,
                              std::vector<runtime::PressureOwnerTarget>& out,
                              const KvSourcePages& source = {});

// The lesser options of the live shared prefix `owner` that may replace
// `current` (null: no action): with no action, its KV moved or its Host
// copies released, its image action alone or with each KV move; built on
// a current option, its KV action taking more pages (or a KV action beside
// its image action) and an image action beside its KV action when the
// shortfall asks for StateImages (kinds 7, 8) or Host StateImages (9).
void shared_owner_successors(const Program& program, const SharedPrefixHandle& owner,
                             const ContextResources& basis, const runtime::PressureOwnerTarget* current,
                             std::vector<runtime::PressureOwnerTarget>& out,
                             const KvSourcePages& source = {});

// What resuming the shared prefix costs back Host to Device after the
// lesser option `option` ran: its moved KV pages and its image given up on
// the Device; none for a whole release or when the option no longer
// applies.
TransferWork shared_option_restore(const Program& program, const SharedPrefixHandle& owner,
                                   const runtime::PressureOwnerTarget& option);

}  // namespace drelix::models::qwen3_5
