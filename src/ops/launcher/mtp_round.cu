// Cuda backend of ops::mtp_prepare_next_round.
#include "core/cuda_check.h"
#include "ops/kernel/mtp_round.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/mtp_round_plan.h"

namespace ops::detail {

void run_mtp_prepare_next_round(const MtpRoundPlan& plan, const MtpRoundOperands& operands,
                                cudaStream_t stream) {
  ::ops::cuda::launch_kernel(kernel::mtp_prepare_next_round_kernel, cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream, operands, plan.t, plan.steps,
                             plan.row_pitch, plan.max_context);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
