// The StateImage a pressure State action acts on: the endpoint image of a
// private continuation (actions 1-3), its rewrite checkpoint (4-6) or the
// image of a shared prefix (7-9). Scheduler thread only; no state.
#pragma once

#include <cstdint>
#include <optional>

#include "models/qwen3_5/program/storage/context/sequence_records.h"

namespace drelix::models::qwen3_5 {

// The operation of an action (1-9) within its triple: 1 drop the Device
// copy, 2 move to the Host state pool, 3 release the Host copy.
constexpr std::uint8_t pressure_state_operation(std::uint8_t action) noexcept {
  return static_cast<std::uint8_t>((action - 1) % 3 + 1);
}

// Action 0: none. std::logic_error "private pressure State action targets a
// shared owner" (1-6 without a private owner), "pressure rewrite StateImage
// disappeared" (4-6 without a rewrite checkpoint image), "shared pressure
// State action targets a private owner" (7-9 without a shared owner),
// "pressure StateImage action is invalid" (above 9).
std::optional<StateImageHandle> pressure_state_action_target(std::uint8_t action,
                                                             const PrivateContinuation* owner,
                                                             const SharedPrefix* shared);

}  // namespace drelix::models::qwen3_5
