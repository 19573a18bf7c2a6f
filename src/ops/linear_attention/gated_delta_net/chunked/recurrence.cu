// Cuda launcher of the chunk recurrence of the gated delta net, and the run
// of the chunked route (preparation, then recurrence).
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear_attention/gated_delta_net/chunked/recurrence_kernel.cuh"
#include "ops/linear_attention/gated_delta_net/chunked/recurrence_launch.h"

namespace ops::detail {

namespace {

template <int DV>
void launch_slice(const GdnPlan& plan, const gated_delta_net::chunked::Arguments& arguments,
                  const GdnChunkWorkspace& workspace, cudaStream_t stream) {
  const std::uint32_t bytes = plan.recurrence.dynamic_shared_bytes;
  if (bytes != kernel::gdn::RecurrenceShape<DV>::kSharedBytes ||
      plan.recurrence.block.x != 32u * kernel::gdn::RecurrenceShape<DV>::kWarps) {
    throw std::logic_error("gated_delta_net: chunk recurrence launch does not match its kernel");
  }
  // Set on every launch, not once per process.
  CUDA_CHECK(cudaFuncSetAttribute(kernel::gdn::chunk_recurrence_kernel<DV>,
                                  cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(bytes)));
  ::ops::cuda::launch_kernel(kernel::gdn::chunk_recurrence_kernel<DV>, cuda::to_dim3(plan.recurrence.grid),
                             cuda::to_dim3(plan.recurrence.block), bytes, stream, arguments, plan.heads,
                             workspace, plan.chunks);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace

void launch_gdn_chunk_recurrence(const GdnPlan& plan, const gated_delta_net::chunked::Arguments& arguments,
                                 const GdnChunkWorkspace& workspace, cudaStream_t stream) {
  switch (plan.value_columns) {
    case 8:
      launch_slice<8>(plan, arguments, workspace, stream);
      return;
    case 16:
      launch_slice<16>(plan, arguments, workspace, stream);
      return;
    case 32:
      launch_slice<32>(plan, arguments, workspace, stream);
      return;
    case 64:
      launch_slice<64>(plan, arguments, workspace, stream);
      return;
    default:
      throw std::logic_error("gated_delta_net: unhandled value-column slice");
  }
}

void run_gated_delta_net_chunked(const GdnPlan& plan, const gated_delta_net::chunked::Arguments& arguments,
                                 bool normalize_qk, const GdnChunkWorkspace& workspace, cudaStream_t stream) {
  launch_gdn_prepare(plan, arguments, normalize_qk, workspace, stream);
  launch_gdn_chunk_recurrence(plan, arguments, workspace, stream);
}

}  // namespace ops::detail
