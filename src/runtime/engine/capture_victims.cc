/*
 * Converts the plan's verdicts to the form checkpoint_victims takes and has it compare them with
 * what the owner holds. A shared publication is wrapped in a summary with a single endpoint, so
 * both kinds of owner go through the same check.
 */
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
    // Three long anchors plus an endpoint and no rewrite make 4, the number of drops a whole
    // release must account for.
    const auto held =
        static_cast<std::uint32_t>(s.long_anchors.size() + (s.endpoint ? 1 : 0) + (s.rewrite ? 1 : 0));
    victims = checkpoint_victims(owner.owner_id, owner.whole, owner.whole ? held : owner.drops, named, s);
  } else {
    throw std::logic_error("selected pressure outcome has no logical owner record");
  }
  // Cleared only after the call above, so the verdicts of an owner that goes whole are checked
  // too.
  if (owner.whole) victims.clear();  // it goes with all of them
  return victims;
}

}  // namespace drelix::runtime
