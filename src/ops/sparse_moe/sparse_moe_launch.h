#pragma once
// The backend runs of the three sparse-MoE routes, called by ops::sparse_moe
// after its checks with the planned, carved workspace. Defined by the device
// backend: the CUDA kernels, or the host reference enqueued on the stream.

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/sparse_moe/sparse_moe_plan.h"
#include "ops/sparse_moe/sparse_moe_weights.h"

namespace ops::detail {

// One token column (x and destination have ne[1] = 1).
void launch_sparse_moe_decode(const SparseMoeGeometry& geometry, const drelix::Tensor& x,
                              const ops::SparseMoeWeights& weights, const drelix::Tensor& destination,
                              const SparseMoeDecodePlan& plan, const SparseMoeDecodeWorkspace& workspace,
                              cudaStream_t stream);

void launch_sparse_moe_small_t(const SparseMoeGeometry& geometry, const drelix::Tensor& x,
                               const ops::SparseMoeWeights& weights,
                               const drelix::Tensor& destination, const SparseMoeSmallTPlan& plan,
                               const SparseMoeSmallTWorkspace& workspace, cudaStream_t stream);

// Runs the tokens in chunks of plan.max_tokens. Throws std::invalid_argument
// "sparse_moe prefill: launch plan does not match tensors" when the plan does
// not describe x and destination.
void launch_sparse_moe_prefill(const SparseMoeGeometry& geometry, const drelix::Tensor& x,
                               const ops::SparseMoeWeights& weights,
                               const drelix::Tensor& destination, const SparseMoePrefillPlan& plan,
                               const SparseMoePrefillWorkspace& workspace, cudaStream_t stream);

}  // namespace ops::detail
