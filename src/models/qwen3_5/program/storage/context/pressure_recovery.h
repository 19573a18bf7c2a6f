// Pressure recovery assessment: what the owners a pressure plan names could
// still recover once the plan ran, and at what work, without changing
// anything. Every action of the plan is projected into the pressure-page
// scratch (where each touched KV page and StateImage would live), then each
// owner's checkpoints are listed with their recovery alternatives as they
// would be then: the rebuild from the root, the checkpoint's own restore
// when it survives and can be restored, and the restore of every earlier
// restorable checkpoint with the rebuild from there. The planning of an
// admission under memory pressure prices the alternatives.
// Scheduler thread only, no locks; reads the stores, changes only the
// scratch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"
#include "models/qwen3_5/program/storage/context/pressure_page_scratch.h"
#include "models/qwen3_5/program/storage/context/pressure_recovery_records.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {

// One owner's action as the assessment projects it. StateImage action
// kinds: 1-3 the private owner's endpoint image, 4-6 its rewrite image, 7-9
// the shared owner's image; 3, 6 and 9 keep the Device copy alone, the
// others leave the image on the Host alone.
struct PressureRecoveryTarget {
  std::uint8_t evicts_whole_owner = 0;
  std::vector<std::uint8_t> state_actions;
  std::vector<PressureKvAction> main_actions;
  std::vector<PressureKvAction> backend_actions;
  std::vector<CheckpointKey> drops;
};

struct PressureRecoveryOwner {
  std::optional<ContinuationHandle> private_owner;
  std::optional<SharedPrefixHandle> shared_owner;
  const PressureRecoveryTarget* target = nullptr;  // none: no action on it
  std::uint32_t claim_id = 0;
};

// Reserved once with fixed capacities; running out throws instead of
// growing.
struct PressureRecoveryScratch {
  struct State {
    StateImageHandle image;
    std::uint8_t on_device = 0;
    std::uint8_t on_host = 0;
  };
  struct Checkpoint {
    CheckpointSummary summary;
    StateImageHandle image;
    std::uint8_t survives = 1;
    std::optional<RecoveryAlternative> restore;  // none: not restorable
  };
  PressureRecoveryScratch(std::size_t owners, std::size_t states, std::size_t checkpoints);

  std::size_t owner_capacity, state_capacity, checkpoint_capacity;
  std::vector<State> states;
  std::vector<Checkpoint> checkpoints;
};

// Answers false for inconsistent or stale input (a dead owner, an owner
// without KV bundle, a missing rewrite image, misaligned long anchors, an
// action outside its space, two actions that disagree on a page or image);
// the result then holds nothing useful. std::logic_error "pressure recovery
// owner scratch is undersized", "pressure recovery State scratch is
// undersized", "pressure recovery checkpoint scratch is undersized",
// "pressure recovery shared scratch is undersized", "checkpoint recovery
// requirement capacity exceeded"; std::overflow_error "pressure recovery
// work is not representable".
bool assess_pressure_recovery(const SequenceStorage& storage, PressurePageScratch& pages,
                              std::span<const PressureRecoveryOwner> private_owners,
                              std::span<const PressureRecoveryOwner> shared_owners, std::uint32_t prefill_chunk,
                              PressureRecoveryScratch& scratch, PressureRecoveryResult& out);

// Projects one KV action on `space` of `table` into the scratch: kinds 1
// and 2 leave its pages on the Host alone (one run id per action, taken
// from `run_counter`), kind 3 on the Device alone. False for a range
// outside the space or a page decided otherwise before.
bool project_pressure_kv_action(PressurePageScratch& pages, const KvAddressSpaceTable& table,
                                const std::optional<KvAddressSpaceHandle>& space, const PressureKvAction& action,
                                std::uint64_t& run_counter);

}  // namespace drelix::models::qwen3_5
