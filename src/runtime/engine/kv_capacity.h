// The resolution of the KV capacity option against the planner's capacity
// curve (the records: public/kv_capacity.h).
#pragma once

#include "runtime/engine/public/kv_capacity.h"

namespace drelix {

// The page groups the policy asks for within the curve and the free device
// memory `free_bytes` after the weights; automatic mode takes as many page
// groups as leave the headroom free, capped at the curve's maximum. Every
// refusal is an exception (std::invalid_argument, std::overflow_error).
// Pure, called once at start-up.
ResolvedKvCapacity resolve_kv_capacity(const KvCapacityPolicy& policy, const SequenceCapacityCurve& curve,
                                       std::uint64_t free_bytes);

}  // namespace drelix
