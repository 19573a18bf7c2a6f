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
  if (considered.size() != count || victims.size() != victim_count || (victims.size() == count) != whole)
    throw std::logic_error("selected checkpoint outcome is incomplete");
  return victims;
}

std::vector<ChosenVictim> chosen_victims(const PressurePlan& plan, const PressureInputs& inputs,
                                         std::span<const CachedContinuationView> cached,
                                         std::optional<std::uint32_t> source_cell) {
  std::vector<ChosenVictim> out;
  for (std::size_t k = 0; k < plan.victims.size(); ++k) {
    const std::uint32_t v = plan.victims[k];
    const std::uint32_t cell = inputs.owner_cells.at(v);
    const bool repeated =
        std::any_of(out.begin(), out.end(), [&](const ChosenVictim& x) { return x.cell == cell; });
    if (source_cell == cell || repeated) throw std::logic_error("pressure plan acts twice on one owner");
    const auto view = std::find_if(cached.begin(), cached.end(),
                                   [&](const CachedContinuationView& c) { return c.cell == cell; });
    if (view == cached.end() || view->summary == nullptr)
      throw std::logic_error("selected pressure outcome has no logical owner record");
    const PressureOwner& entry = inputs.problem.owners.at(v);
    const std::uint32_t owner = entry.variant_of.value_or(v);
    const bool whole = !entry.variant_of;
    const auto count = static_cast<std::uint32_t>(whole ? entry.checkpoints.size() : entry.drops.size());
    std::vector<q::CheckpointKey> drops =
        checkpoint_victims(owner, whole, count, plan.checkpoint_verdicts, *view->summary);
    if (whole) drops.clear();  // it goes with all of them
    // The size the search chose for its KV action, else the entry's own.
    const std::uint32_t kv_pages = k < plan.victim_kv_pages.size() ? plan.victim_kv_pages[k] : entry.kv_pages;
    out.push_back({cell, inputs.owner_dispositions.at(v), inputs.owner_state_actions.at(v), std::move(drops),
                   kv_pages});
  }
  return out;
}

}  // namespace drelix::runtime
