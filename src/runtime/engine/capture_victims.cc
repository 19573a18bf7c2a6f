#include "runtime/engine/capture_victims.h"

#include <stdexcept>

#include "runtime/engine/pressure_victims.h"

namespace drelix::runtime {

namespace q = models::qwen3_5;

std::vector<q::CheckpointKey> capture_checkpoint_victims(const CaptureActingOwner& owner,
                                                         std::span<const CaptureCheckpointVerdict> verdicts) {
  std::vector<CheckpointVerdict> named;
  named.reserve(verdicts.size());
  for (const CaptureCheckpointVerdict& v : verdicts) named.push_back({v.owner, v.key, v.kept});
  std::vector<q::CheckpointKey> victims;
  if (owner.shared_checkpoint) {
    // A publication is its one checkpoint: it goes whole or keeps it.
    q::ContinuationSummary one;
    one.endpoint.emplace();
    one.endpoint->key = *owner.shared_checkpoint;
    victims = checkpoint_victims(owner.owner_id, owner.whole, owner.whole ? 1 : 0, named, one);
  } else if (owner.summary != nullptr) {
    const q::ContinuationSummary& s = *owner.summary;
    const auto held =
        static_cast<std::uint32_t>(s.long_anchors.size() + (s.endpoint ? 1 : 0) + (s.rewrite ? 1 : 0));
    victims = checkpoint_victims(owner.owner_id, owner.whole, owner.whole ? held : owner.drops, named, s);
  } else {
    throw std::logic_error("selected pressure outcome has no logical owner record");
  }
  if (owner.whole) victims.clear();  // it goes with all of them
  return victims;
}

void check_kept_capture_owners(std::span<const q::ContinuationSummary* const> before,
                               const q::CaptureOutcome& outcome,
                               std::span<const std::vector<q::CheckpointKey>> drops) {
  for (std::size_t k = 0; k < outcome.private_victim_summaries.size(); ++k) {
    const std::optional<q::ContinuationSummary>& after = outcome.private_victim_summaries[k];
    const bool stayed =
        k < outcome.private_victims_committed.size() && outcome.private_victims_committed[k] != 0 &&
        (k >= outcome.private_victims_released.size() || outcome.private_victims_released[k] == 0);
    if (!stayed || !after || k >= before.size() || before[k] == nullptr) continue;
    if (k >= drops.size() || !kept_owner_covers(*before[k], *after, drops[k]))
      throw std::logic_error("private owner outcome differs from the selected target");
  }
}

}  // namespace drelix::runtime
