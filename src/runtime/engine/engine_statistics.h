// The memory and capacity snapshot of a loaded engine: the program's memory
// report with the KV capacity figures the engine resolved at start-up. Pure.
#pragma once

#include "runtime/engine/kv_capacity.h"
#include "runtime/engine/public/statistics.h"

namespace drelix::runtime {

// `report` with the capacity mode, both page-group counts and the seven
// reservation figures taken from `capacity`.
EngineStatistics with_resolved_capacity(EngineStatistics report, const ResolvedKvCapacity& capacity);

}  // namespace drelix::runtime
