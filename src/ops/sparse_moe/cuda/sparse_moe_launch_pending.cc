// CUDA backend of the sparse-MoE prefill route, whose grouped kernel unit is
// not built yet: refused on the host, before anything is enqueued.
#include <stdexcept>

#include "ops/sparse_moe/sparse_moe_launch.h"

namespace ops::detail {

void launch_sparse_moe_prefill(const SparseMoeGeometry&, const drelix::Tensor&, const drelix::ops::SparseMoeWeights&,
                               const drelix::Tensor&, const SparseMoePrefillPlan&, const SparseMoePrefillWorkspace&,
                               cudaStream_t) {
  throw std::logic_error("sparse_moe: no kernel unit is built for the prefill route");
}

}  // namespace ops::detail
