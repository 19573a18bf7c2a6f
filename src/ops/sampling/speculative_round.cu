// Cuda backend of the speculative round operations: launches the planned
// kernels.
#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/sampling/speculative_accept_kernels.cuh"
#include "ops/sampling/speculative_round_plan.h"

namespace ops::detail {

namespace {

template <typename T>
T* device_ptr(const drelix::Tensor& t) {
  return reinterpret_cast<T*>(t.data);
}

}  // namespace

void run_proposal_remap(const ProposalRemapPlan& plan, const drelix::Tensor& proposal_tokens,
                        const std::int32_t* id_map, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(kernel::proposal_remap_token_ids_kernel, cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream,
                             device_ptr<std::int32_t>(proposal_tokens), plan.tokens, id_map, plan.map_size);
  CUDA_CHECK(cudaGetLastError());
}

void run_prepare_verify(const PrepareVerifyPlan& plan, const drelix::Tensor& anchors,
                        const drelix::Tensor& drafts, const drelix::Tensor& base_positions,
                        const drelix::Tensor& current_extents, const drelix::Tensor& verify_ids,
                        const drelix::Tensor& positions, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(
      kernel::speculative_prepare_verify_inputs_kernel, cuda::to_dim3(plan.launch.grid),
      cuda::to_dim3(plan.launch.block), 0, stream, device_ptr<const std::int32_t>(anchors),
      device_ptr<const std::int32_t>(drafts), device_ptr<const std::int32_t>(base_positions),
      device_ptr<const std::int32_t>(current_extents), device_ptr<std::int32_t>(verify_ids),
      device_ptr<std::int32_t>(positions), plan.drafts);
  CUDA_CHECK(cudaGetLastError());
}

void run_select_hidden(const SelectHiddenPlan& plan, const drelix::Tensor& hidden,
                       const drelix::Tensor& selectors, const drelix::Tensor& out, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(
      kernel::speculative_select_accepted_hidden_kernel, cuda::to_dim3(plan.launch.grid),
      cuda::to_dim3(plan.launch.block), 0, stream, device_ptr<const std::uint16_t>(hidden),
      device_ptr<const std::int32_t>(selectors), device_ptr<std::uint16_t>(out), plan.width, plan.window);
  CUDA_CHECK(cudaGetLastError());
}

void run_speculative_accept(const SpeculativeAcceptPlan& plan, const SpeculativeAcceptArgs& args,
                            const SamplingWorkspace& workspace, cudaStream_t stream) {
  kernel::AcceptOperands op{};
  op.logits = device_ptr<const std::uint16_t>(args.logits);
  op.target_tokens = device_ptr<const std::int32_t>(args.target_tokens);
  op.drafts = device_ptr<const std::int32_t>(args.drafts);
  op.candidate_ids = device_ptr<const std::int32_t>(args.candidate_ids);
  op.proposal_q = device_ptr<const float>(args.proposal_q);
  op.current_extents = device_ptr<const std::int32_t>(args.current_extents);
  op.lengths = device_ptr<std::int32_t>(args.lengths);
  op.anchors = device_ptr<std::int32_t>(args.anchors);
  op.licensed_tokens = device_ptr<std::int32_t>(args.licensed_tokens);
  op.licensed_counts = device_ptr<std::int32_t>(args.licensed_counts);
  op.accepted = device_ptr<std::int32_t>(args.accepted);
  op.configs = args.configs;
  op.drafts_per_lane = plan.drafts;
  op.token_domain = plan.token_domain;
  op.physical_rows = plan.physical_rows;
  switch (plan.route) {
    case SpeculativeAcceptRoute::Row:
      ::ops::cuda::launch_kernel(kernel::speculative_accept_greedy_drafts_kernel,
                                 cuda::to_dim3(plan.row.grid), cuda::to_dim3(plan.row.block), 0, stream, op);
      CUDA_CHECK(cudaGetLastError());
      break;
    case SpeculativeAcceptRoute::WarpGreedy:
      ::ops::cuda::launch_kernel(kernel::speculative_accept_sparse_warp_greedy_kernel,
                                 cuda::to_dim3(plan.warp.grid), cuda::to_dim3(plan.warp.block), 0, stream,
                                 op);
      CUDA_CHECK(cudaGetLastError());
      break;
    case SpeculativeAcceptRoute::MultiBlock: {
      ::ops::cuda::launch_kernel(kernel::speculative_sampling_partial_topk_kernel,
                                 cuda::to_dim3(plan.partial.grid), cuda::to_dim3(plan.partial.block), 0,
                                 stream, op, workspace, plan.copy_bytes);
      CUDA_CHECK(cudaGetLastError());
      const int g = plan.column_layout.partial_groups;
      const int f = plan.column_layout.finalize_groups;
      if (plan.sparse) {
        ::ops::cuda::launch_kernel(kernel::speculative_sampling_group_finalize_kernel<true>,
                                   cuda::to_dim3(plan.finalize.grid), cuda::to_dim3(plan.finalize.block), 0,
                                   stream, op, workspace, plan.copy_bytes, g, f);
      } else {
        ::ops::cuda::launch_kernel(kernel::speculative_sampling_group_finalize_kernel<false>,
                                   cuda::to_dim3(plan.finalize.grid), cuda::to_dim3(plan.finalize.block), 0,
                                   stream, op, workspace, plan.copy_bytes, g, f);
      }
      CUDA_CHECK(cudaGetLastError());
      break;
    }
  }
}

}  // namespace ops::detail
