#pragma once
// Operand records of the sparse mixture-of-experts operation: the five stacked
// weights of one MoE layer and the weight-prefetch window of the next layer.
// Filled once at start-up by the weight binding, then read-only values that
// the model execution hands to ops::sparse_moe on the scheduler thread.

#include <cstdint>

#include "core/weight_view.h"

namespace ops {

struct SparseMoeWeights {
  drelix::Weight router_shared_gate;  // BF16 [257, 2048]: router rows, then the shared gate row
  drelix::Weight routed_gate_up;      // [256 * 1024, 2048]: per expert its gate rows, then its up rows
  drelix::Weight routed_down;         // [256 * 2048, 512]
  drelix::Weight shared_gate_up;      // [1024, 2048]: gate rows, then up rows
  drelix::Weight shared_down;         // [2048, 512]
};

// Device bytes the MoE of one layer may prefetch into L2 while it decodes: the
// next layer's first input projection. {0, 0} is no window.
struct PrefetchWindow {
  std::uint64_t data = 0;
  std::uint64_t bytes = 0;
};

}  // namespace ops
