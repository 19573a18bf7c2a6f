/*
 * Picks one owner's verdicts out of a mixed list, checks them against that owner's summary, and
 * returns the keys whose kept value is zero.
 */
#include "runtime/engine/pressure_victims.h"

#include <algorithm>
#include <stdexcept>

namespace drelix::runtime {

namespace q = models::qwen3_5;

std::vector<q::CheckpointKey> checkpoint_victims(std::uint32_t owner, bool whole, std::uint32_t victim_count,
                                                 std::span<const CheckpointVerdict> verdicts,
                                                 const q::ContinuationSummary& summary) {
  std::vector<q::CheckpointKey> considered;
  std::vector<q::CheckpointKey> victims;
  for (const CheckpointVerdict& v : verdicts) {
    if (v.owner != owner) continue;
    if (!q::contains(summary, v.key) || std::find(considered.begin(), considered.end(), v.key) != considered.end())
      throw std::logic_error("selected checkpoint outcome is unknown or duplicated");
    considered.push_back(v.key);
    if (v.kept == 0) victims.push_back(v.key);
  }
  const std::size_t count = q::checkpoint_count(summary);
  // The keys in considered are distinct and held by the summary, so equal sizes mean full
  // coverage. With 3 checkpoints, 3 drops require whole to be true and 2 require it false.
  if (considered.size() != count || victims.size() != victim_count || (victims.size() == count) != whole)
    throw std::logic_error("selected checkpoint outcome is incomplete");
  return victims;
}

}  // namespace drelix::runtime
