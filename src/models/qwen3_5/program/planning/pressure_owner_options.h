// The lesser actions the Program offers on one pressure owner, beside its
// whole release: what a planning session may choose for a retained private
// continuation or a live shared prefix when it keeps the owner. An option
// is named by what it takes (its shape): the checkpoints it drops (private
// only), its KV action (its pages moved to Host, or the Host copies of the
// pages it keeps on Device released, each of at most so many pages) and its
// StateImage actions. With no action chosen, a private owner offers each
// checkpoint drop alone and each set of moves; once one is chosen, that
// option with one more drop (its actions kept where they still apply over
// what the larger drop keeps) or with more actions over what its drops
// keep. A shared prefix offers its KV moved or its Host copies released,
// its checkpoint image moved to Host, its Device or its Host copy given up,
// and the image moved with each KV move; none extends another. KV actions
// come sized to the shortfall still to cover and whole. Reads the Program,
// changes nothing; scheduler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "models/qwen3_5/program/storage/context/sequence_records.h"
#include "runtime/planning/context_resources.h"
#include "runtime/planning/pressure/session_program.h"

namespace drelix::models::qwen3_5 {

class Program;

inline constexpr std::uint8_t kOptionMoveKv = 0;
inline constexpr std::uint8_t kOptionReleaseWhole = 1;
inline constexpr std::uint8_t kOptionReleaseHostCopies = 2;
inline constexpr std::uint8_t kOptionKeepKv = 3;

// The options that may replace `current` (null: no action) on the retained
// continuation `owner`, appended to `out` with their option keys; `basis`
// is the shortfall still to cover. Options equal to `current` or to one
// already in `out` are not appended.
void private_owner_successors(const Program& program, const ContinuationHandle& owner,
                              const ContextResources& basis, const runtime::PressureOwnerTarget* current,
                              std::vector<runtime::PressureOwnerTarget>& out);

// The lesser options of the live shared prefix `owner` (offered while no
// action is chosen on it).
void shared_owner_successors(const Program& program, const SharedPrefixHandle& owner,
                             const ContextResources& basis, std::vector<runtime::PressureOwnerTarget>& out);

// What resuming the shared prefix costs back Host to Device after the
// lesser option `option` ran: its moved KV pages and its image given up on
// the Device; none for a whole release or when the option no longer
// applies.
TransferWork shared_option_restore(const Program& program, const SharedPrefixHandle& owner,
                                   const runtime::PressureOwnerTarget& option);

}  // namespace drelix::models::qwen3_5
