#pragma once
// The partial passes of the small-T launch over a bf16 or int8 cache, each
// compiled in its own unit (instances grouped per element type); the small-T
// launcher calls them, then the merge. Cuda backend only.

#include <vector>

#include "backend/runtime_handles.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"

namespace ops::kernel::small_t {

// Launch the bf16 tensor-core partial kernel (2 warps for one row, else 4)
// and the int8 tiled kernel of the plan's variant; each checks the launch.
void small_t_bf16_partial(const detail::CausalSmallTPlan& plan, const detail::CausalSmallTArgs& args,
                          cudaStream_t stream);
void small_t_i8_partial(const detail::CausalSmallTPlan& plan, const detail::CausalSmallTArgs& args,
                        cudaStream_t stream);

// The compiled int8 instances: geometry, row blocks of 16 rows, warps and KV
// tile (the launch of a plan picks the one matching its rows and variant).
struct I8InstanceKey {
  int hq, row_blocks, warps, kv_tile;
  bool operator==(const I8InstanceKey&) const = default;
};
std::vector<I8InstanceKey> small_t_i8_instances();

}  // namespace ops::kernel::small_t
