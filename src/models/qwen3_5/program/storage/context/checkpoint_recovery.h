// What bringing a cached checkpoint back into a lane would cost: restoring
// it (Host-to-Device copies of its StateImage and KV pages where they are no
// longer on the Device) or rebuilding it by prefill, from the root or from
// an earlier checkpoint that is itself restored. The planner prices every
// alternative and keeps the cheapest. Pure functions over the stores;
// scheduler thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "models/qwen3_5/program/kv_address_spaces.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// Sums the items' work per direction (saturating) and takes `recovery` as
// the prefill; std::logic_error "materialization transfer direction is
// invalid" for a direction above 2.
RecoveryAlternative make_recovery_alternative(const std::vector<ContextTransfer>& items,
                                              const PrefillWork& recovery);

// The prefill of [a, b) given the root rebuild work of both ends; chunks of
// `chunk` tokens (0 chunks for a chunk of 0). std::logic_error "checkpoint
// rebuild interval is not monotonic" when b < a or the Vision figures fall.
PrefillWork checkpoint_rebuild_interval(std::uint32_t a, const PrefillWork& work_a, std::uint32_t b,
                                        const PrefillWork& work_b, std::uint32_t chunk);

// Appends one Host-to-Device item for the Host-only pages among the first
// `pages` members of the space (operations = runs of consecutive positions
// in one Host extent); nothing when none is Host-only.
// std::invalid_argument "KV address-space handle is stale", "logical KV page
// handle is stale"; std::logic_error "checkpoint KV requirement exceeds its
// address space", "checkpoint KV page has no restorable replica".
void append_kv_restore_requirement(std::vector<ContextTransfer>& items, const KvAddressSpaceTable& table,
                                   const KvAddressSpaceHandle& space, std::uint32_t pages,
                                   ContextResourceClass resource_class);

}  // namespace drelix::models::qwen3_5
