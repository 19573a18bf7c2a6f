#pragma once
// Run-time flags of kernels that take part in a dependent pair (programmatic
// dependent launch, ops/common/pdl.cuh): the first grid lets its dependents
// start, the second joins its predecessor.

namespace ops::pdl {

enum : int { kNone = 0, kTriggerDependents = 1, kJoinPredecessor = 2 };

}  // namespace ops::pdl
