// What the pressure recovery assessment answers: for every checkpoint of
// the owners a pressure plan names, the ways of bringing it back once the
// plan ran (the first rebuilds it from the root) and whether it survives
// the plan at all. Plain records, shared by the Program's facade and the
// engine's pressure inputs.
#pragma once

#include <cstdint>
#include <vector>

#include "models/qwen3_5/program/storage/context/sequence_records.h"
#include "runtime/planning/checkpoint_keys.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

struct PressureRecoveryImpact {
  std::uint32_t claim_id = 0;  // the owner's position in the request (privates first, then shared)
  CheckpointKey key;
  std::uint32_t first = 0;  // into PressureRecoveryResult::alternatives
  std::uint32_t count = 0;
  std::uint8_t survives = 1;
};

// A private continuation among the owners a pressure plan names: its
// victim action, or no action (`action.owner` still names it).
struct PrivateRecoveryOwner {
  PressureVictim action;
  std::uint8_t acts = 1;
};

// A shared prefix among the owners a pressure plan names: released whole,
// or untouched.
struct SharedRecoveryOwner {
  SharedPrefixHandle owner;
  std::uint8_t released = 0;
};

struct PressureRecoveryResult {
  std::vector<RecoveryAlternative> alternatives;
  std::vector<PressureRecoveryImpact> impacts;
  // One per page a projected KV requirement examined, per checkpoint whose
  // restore was evaluated and per checkpoint whose alternatives were listed.
  std::uint64_t work = 0;
};

}  // namespace drelix::models::qwen3_5
