/*
 * Maps a pressure action number to the handle of the image it works on, checking first that the
 * caller passed the kind of owner that the number's range belongs to.
 */
#include "models/qwen3_5/program/storage/context/pressure_state_actions.h"

#include <stdexcept>

namespace drelix::models::qwen3_5 {

std::optional<StateImageHandle> pressure_state_action_target(std::uint8_t action,
                                                             const PrivateContinuation* owner,
                                                             const SharedPrefix* shared) {
  if (action == 0) return std::nullopt;
  if (action <= 6) {
    if (owner == nullptr) throw std::logic_error("private pressure State action targets a shared owner");
    if (action <= 3) return owner->primary;
    // Both flags must hold, so a half-set rewrite checkpoint throws instead of yielding an unset
    // handle. Action 5, for example, passes the range test above and lands here.
    if (!owner->rewrite_checkpoint.rewrite || !owner->rewrite_present) {
      throw std::logic_error("pressure rewrite StateImage disappeared");
    }
    return owner->rewrite;
  }
  if (action <= 9) {
    if (shared == nullptr) throw std::logic_error("shared pressure State action targets a private owner");
    return shared->checkpoint;
  }
  throw std::logic_error("pressure StateImage action is invalid");
}

}  // namespace drelix::models::qwen3_5
