// The owner side of a shared capture's pressure planning, as the engine
// lists it: the owners the capture may take room from, with the capture
// planner's portfolio of their checkpoints. What an action on an owner frees
// and what it leaves of its checkpoints is the Program's to say, over the
// planning session it opens for the capture.
#include "runtime/engine/program_core.h"
#include "runtime/planning/pressure/owner_checkpoints.h"
#include "runtime/planning/pressure/portfolio.h"

namespace drelix::runtime {

ProgramCore::CaptureOwners ProgramCore::capture_owners(std::optional<std::uint32_t> replaced) {
  const PressureHistory& history = resources_.history();
  const PrefixDemand demand{&history};
  CaptureOwners out;
  const auto add_checkpoint = [&](std::uint32_t id, const OwnerCheckpoint& c) {
    out.checkpoints.push_back({id, c.demand_mask, c.value, c.current_cost, c.current_cost});
    out.keys.push_back(c.key);
  };
  // The retained continuations no lane reads, then the publications no lane
  // reads and nothing holds, but the one the capture replaces. Pressure
  // owner IDs count the private owners first.
  for (std::uint32_t cell = 0; cell < cached_.size(); ++cell) {
    if (!is_private_pressure_owner(cell)) continue;
    const auto id = static_cast<std::uint32_t>(out.private_cells.size());
    out.private_cells.push_back(cell);
    out.private_handles.push_back(cached_[cell]->handle);
    out.policies.push_back({id, retention_weight(resources_.private_owner(cell).retention_kind), 0});
    for (const OwnerCheckpoint& checkpoint : private_owner_checkpoints(cell, demand)) add_checkpoint(id, checkpoint);
  }
  const auto privates = static_cast<std::uint32_t>(out.private_cells.size());
  for (const std::uint32_t s : live_shared()) {
    if (s == replaced || !resources_.is_shared_pressure_owner(resources_.shared_owner_key(s))) continue;
    const auto id = privates + static_cast<std::uint32_t>(out.shared_slots.size());
    out.shared_slots.push_back(s);
    out.shared_handles.push_back(shared_handle(s));
    out.policies.push_back({id, 0, static_cast<std::uint8_t>(resources_.shared_publication(s).probation ? 1 : 0)});
    add_checkpoint(id, shared_owner_checkpoint(s, demand));
  }
  for (std::uint32_t k = 0; k < privates; ++k) out.private_ids.push_back(k);
  for (std::uint32_t k = 0; k < out.shared_slots.size(); ++k) out.shared_ids.push_back(privates + k);
  if (replaced) {
    // In the portfolio, never a victim of its own: the capture takes its place.
    const auto id = privates + static_cast<std::uint32_t>(out.shared_slots.size());
    out.replaced_id = id;
    out.policies.push_back(
        {id, 0, static_cast<std::uint8_t>(resources_.shared_publication(*replaced).probation ? 1 : 0)});
    add_checkpoint(id, shared_owner_checkpoint(*replaced, demand));
  }
  return out;
}

}  // namespace drelix::runtime
