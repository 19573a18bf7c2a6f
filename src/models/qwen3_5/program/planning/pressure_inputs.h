// The pressure inputs of a shared capture that does not fit: what its
// planning reads of the engine's logical state and of the Program. The
// owners are the retained continuations no active lane takes over (each
// with what giving it up frees and what its checkpoints are worth), with
// the lesser actions on it (its KV moved to Host, the Host copies of pages
// it keeps on Device released, its state images moved to Host with or
// without its KV, one of its checkpoints dropped, alone or with a move of
// what it keeps) as variants, then the shared prefixes no request holds
// (each released whole, or with its KV moved to Host, the Host copies of
// pages it keeps on Device released, or its checkpoint image moved to
// Host, its Device or its Host copy given up); the capture is the one
// candidate. Built once per planning on the scheduler thread, under the
// execution lock; reads, changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "models/qwen3_5/program/facade/program.h"
#include "runtime/planning/cost_model.h"
#include "runtime/planning/pressure/owner_checkpoints.h"
#include "runtime/planning/pressure/pressure_search.h"
#include "runtime/planning/resource_manager.h"

namespace drelix::runtime {

// A retained continuation in a cell of the resource manager.
struct CachedContinuationView {
  std::uint32_t cell = 0;
  models::qwen3_5::ContinuationHandle handle;
  const models::qwen3_5::ContinuationSummary* summary = nullptr;
  // Its cell's observation rows, one per checkpoint of the summary.
  std::span<const CheckpointObservation> observations;
  std::uint8_t retention = 0;
};

// A live, published shared prefix.
struct SharedOwnerView {
  std::uint32_t slot = 0;
  models::qwen3_5::SharedPrefixHandle handle;
};

// Victim dispositions of an owner entry.
inline constexpr std::uint8_t kDispositionMove = 0;
inline constexpr std::uint8_t kDispositionRelease = 1;
inline constexpr std::uint8_t kDispositionHostCopies = 2;
inline constexpr std::uint8_t kDispositionKeepKv = 3;  // its state images move or a checkpoint drops

struct PressureInputs {
  // Owners and candidates; the clock, cost model and call start are the
  // caller's to fill.
  PressureProblem problem;
  // Per owner entry: the cell it acts on (the shared slot for a shared
  // owner).
  std::vector<std::uint32_t> owner_cells;
  std::vector<std::uint8_t> owner_dispositions;  // per owner entry
  // Per owner entry: the StateImage actions and checkpoint drops it adds.
  std::vector<std::vector<std::uint8_t>> owner_state_actions;
  std::vector<std::vector<models::qwen3_5::CheckpointKey>> owner_drops;
  // The entries from this one on are shared owners, one per publication.
  std::uint32_t shared_first = 0;

  bool is_shared(std::uint32_t entry) const noexcept { return entry >= shared_first; }
};

// Appends the owner entries of one retained continuation: its whole
// release first, then its lesser actions as variants of it, with the cell,
// disposition, StateImage actions and drops of each. Its KV moves are
// sized by the admissions' outstanding `needs`.
void add_pressure_owner(PressureInputs& in, models::qwen3_5::Program& program, const ContextCostModel& model,
                        const CachedContinuationView& cached, std::span<const models::qwen3_5::ContextResources> needs,
                        const PrefixDemand& demand = {});

// Appends the owner entries of one live publication no request holds:
// its whole release first, then its lesser actions as variants of it, with
// the slot, disposition and StateImage actions of each. Its KV moves and
// releases are sized by the admissions' outstanding `needs`, beside the
// ones that take every page.
void add_shared_pressure_owner(PressureInputs& in, const ResourceManager& resources,
                               models::qwen3_5::Program& program, const ContextCostModel& model,
                               const SharedOwnerView& view, std::span<const models::qwen3_5::ContextResources> needs,
                               const PrefixDemand& demand = {});

// Appends the owner entries of the cells of `cached` that are live and
// retained in `resources` and no active lane's source (one that keeps only
// long anchors is an owner like any other), then sets `shared_first` and
// appends one entry per publication of `shared` that no lane reads and
// nothing pins (released whole, or its lesser actions). Each entry carries
// the Program's recovery assessment of its action; `needs` size the owners'
// KV actions.
void add_pressure_owners(PressureInputs& in, const ResourceManager& resources, models::qwen3_5::Program& program,
                         const ContextCostModel& model, std::span<const CachedContinuationView> cached,
                         std::span<const SharedOwnerView> shared, std::span<const models::qwen3_5::ContextResources> needs,
                         const PrefixDemand& demand = {});

// The inputs of a shared capture's pressure planning: the owners as for an
// admission (add_pressure_owners), and the capture as the one candidate,
// short of what its net `requirement` lacks, with what stays free beside it
// as headroom.
PressureInputs capture_pressure_inputs(const ResourceManager& resources, models::qwen3_5::Program& program,
                                      const ContextCostModel& model, std::span<const CachedContinuationView> cached,
                                      std::span<const SharedOwnerView> shared,
                                      const models::qwen3_5::ContextResources& requirement,
                                      const PrefixDemand& demand = {});

}  // namespace drelix::runtime
