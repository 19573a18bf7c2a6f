// Cuda launchers of the GDN replay record and fold.
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear_attention/gated_delta_net/recurrent/replay_kernels.cuh"

namespace ops::detail::gated_delta_net {

void run_replay_record(const KernelLaunch& launch, const RecordAccess& access, std::int32_t, std::int32_t,
                       cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(launch.grid);
  const dim3 block = cuda::to_dim3(launch.block);
  if (access.valid_columns != 0) {
    ::ops::cuda::launch_kernel(kernel::gdn::recurrent_record_kernel<true>, grid, block, 0, stream, access);
  } else {
    ::ops::cuda::launch_kernel(kernel::gdn::recurrent_record_kernel<false>, grid, block, 0, stream, access);
  }
  CUDA_CHECK(cudaGetLastError());
}

void run_replay_fold(const FoldShape& shape, const FoldAccess& access, std::int32_t rows,
                     cudaStream_t stream) {
  const KernelLaunch launch = fold_launch(shape, rows);
  const dim3 grid = cuda::to_dim3(launch.grid);
  const dim3 block = cuda::to_dim3(launch.block);
  if (shape.layers == 30 && shape.qk_heads == 16 && shape.value_heads == 32 && shape.conv_channels == 8192) {
    ::ops::cuda::launch_kernel(
        kernel::gdn::recurrent_fold_kernel<kernel::gdn::FoldGeometry<30, 16, 32, 8192>>, grid, block, 0,
        stream, access);
  } else if (shape.layers == 48 && shape.qk_heads == 16 && shape.value_heads == 48 &&
             shape.conv_channels == 10240) {
    ::ops::cuda::launch_kernel(
        kernel::gdn::recurrent_fold_kernel<kernel::gdn::FoldGeometry<48, 16, 48, 10240>>, grid, block, 0,
        stream, access);
  } else {
    throw std::invalid_argument("GDN replay fold launcher received an unregistered geometry");
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail::gated_delta_net
