// Cuda backend of the MTP packing operations.
#include "core/cuda_check.h"
#include "ops/kernel/mtp_pack.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/mtp_pack_plan.h"

namespace ops::detail {

namespace {

std::uint16_t* bits(const drelix::Tensor& t) { return reinterpret_cast<std::uint16_t*>(t.data); }

}  // namespace

void run_mtp_pack_fc_input(const MtpPackFcPlan& plan, const drelix::Tensor& embedding_norm,
                           const drelix::Tensor& hidden_norm, const drelix::Tensor& out,
                           cudaStream_t stream) {
  for (std::int32_t s = 0; s < plan.slices; ++s) {
    const TokenSlice slice = token_slice(plan.tokens, s);
    const dim3 grid(plan.launch.grid.x, static_cast<unsigned>(slice.count), 1);
    const std::int64_t first = slice.begin;
    ::ops::cuda::launch_kernel(kernel::mtp_pack_fc_input_kernel, grid, cuda::to_dim3(plan.launch.block), 0,
                               stream, bits(embedding_norm) + first * plan.d,
                               bits(hidden_norm) + first * plan.d, bits(out) + first * 2 * plan.d, plan.d);
    CUDA_CHECK(cudaGetLastError());
  }
}

void run_mtp_split_attn_in(const MtpSplitAttnPlan& plan, const drelix::Tensor& attn_in,
                           const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& gate,
                           const drelix::Tensor& v, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(kernel::mtp_split_attn_in_kernel, cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream, bits(attn_in), bits(q), bits(k),
                             bits(gate), bits(v), plan.tokens, plan.q_rows, plan.k_rows);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
