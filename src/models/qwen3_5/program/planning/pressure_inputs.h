// The materialization pressure inputs: what the pressure search of one
// admission reads of the engine's logical state and of the Program. The
// owners are the retained continuations no active lane takes over (each
// with what giving it up frees and what its checkpoints are worth), with
// the lesser actions on it (its KV moved to Host, the Host copies of pages
// it keeps on Device released, its state images moved to Host with or
// without its KV, one of its checkpoints dropped, alone or with a move of
// what it keeps) as variants, then the shared prefixes no request holds
// (each released whole, or with its KV moved to Host, the Host copies of
// pages it keeps on Device released, or its checkpoint image moved to
// Host, its Device or its Host copy given up); the candidates are the root
// admission and every cached continuation and shared prefix the prompt
// extends, whether it can be taken over or forked now or only with
// pressure. Built once per search on the scheduler thread, under the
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

// A continuation or shared prefix the prompt extends: an admission
// candidate beside the root.
struct CandidateView {
  std::uint32_t cell = 0;  // the shared slot of a shared prefix
  const models::qwen3_5::IdentityMaterializationAssessment* assessment = nullptr;
  bool keeps_source = false;       // a fork: its source stays cached in its cell
  bool shared = false;             // a fork of a shared prefix
  std::uint8_t session_match = 0;  // the continuation the request's session left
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
  std::vector<std::uint32_t> candidate_views;  // per candidate after the root: its index in the views
  // The entries from this one on are shared owners, one per publication.
  std::uint32_t shared_first = 0;
  // Whether owners come with their lesser actions as variants; without,
  // each owner is its whole release alone (the values a search over the
  // Program's own options reads).
  bool lesser_actions = true;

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

// The inputs of one admission's pressure search over `candidates` (the
// root, then one per view, as the engine ranks them; what each lacks sizes
// the owners' lesser actions). Cells that are not live and retained in
// `resources` are no owners; a take-over whose cell is not an owner is left
// out, but a fork (of a shared prefix or of a continuation that stays
// cached) is a candidate either way (its source is never its victim).
// Of `shared`, only publications no lane reads and nothing pins are owners.
// Without `lesser_actions`, owners are their whole releases alone.
PressureInputs materialization_pressure_inputs(
    const ResourceManager& resources, models::qwen3_5::Program& program, const ContextCostModel& model,
    std::span<const CachedContinuationView> cached, std::vector<PressureCandidate> candidates,
    std::span<const CandidateView> views, std::span<const SharedOwnerView> shared = {},
    const PrefixDemand& demand = {}, bool lesser_actions = true);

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
