// CUDA backend of the sparse-MoE routes whose kernel units are not built yet:
// refused on the host, before anything is enqueued.
#include <stdexcept>

#include "ops/sparse_moe/sparse_moe_launch.h"

namespace ops::detail {

void launch_sparse_moe_decode(const SparseMoeGeometry&, const drelix::Tensor&,
                              const drelix::ops::SparseMoeWeights&, const drelix::Tensor&,
                              const SparseMoeDecodePlan&, const SparseMoeDecodeWorkspace&, cudaStream_t) {
  throw std::logic_error("sparse_moe: no kernel unit is built for the decode route");
}

void launch_sparse_moe_small_t(const SparseMoeGeometry&, const drelix::Tensor&,
                               const drelix::ops::SparseMoeWeights&, const drelix::Tensor&,
                               const SparseMoeSmallTPlan&, const SparseMoeSmallTWorkspace&, cudaStream_t) {
  throw std::logic_error("sparse_moe: no kernel unit is built for the small-T route");
}

void launch_sparse_moe_prefill(const SparseMoeGeometry&, const drelix::Tensor&,
                               const drelix::ops::SparseMoeWeights&, const drelix::Tensor&,
                               const SparseMoePrefillPlan&, const SparseMoePrefillWorkspace&, cudaStream_t) {
  throw std::logic_error("sparse_moe: no kernel unit is built for the prefill route");
}

}  // namespace ops::detail
