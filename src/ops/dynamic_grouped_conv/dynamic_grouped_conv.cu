// Cuda launchers of the dynamic grouped convolution: the prepare's K-split
// partial projection and its reduce, the NVFP4 path's finish, and the add's
// finish. One unit for the small kernels of both operations.
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/dynamic_grouped_conv/dgc_kernels.cuh"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv_run.h"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::detail {
namespace {

using PartialKernel = void (*)(const std::uint16_t*, const std::uint16_t*, float*, int, int, int);

PartialKernel partial_kernel(const DgcPartialTile& tile) {
  using namespace ::ops::kernel::dgc;
  const int key = tile.rows_tile * 10000 + tile.token_tile * 10 + tile.splits;
  switch (key) {
    case 16 * 10000 + 8 * 10 + 8:
      return dynamic_grouped_conv_prepare_partial_kernel<16, 8, 8>;
    case 16 * 10000 + 16 * 10 + 8:
      return dynamic_grouped_conv_prepare_partial_kernel<16, 16, 8>;
    case 16 * 10000 + 32 * 10 + 8:
      return dynamic_grouped_conv_prepare_partial_kernel<16, 32, 8>;
    case 16 * 10000 + 48 * 10 + 8:
      return dynamic_grouped_conv_prepare_partial_kernel<16, 48, 8>;
    case 32 * 10000 + 32 * 10 + 4:
      return dynamic_grouped_conv_prepare_partial_kernel<32, 32, 4>;
    case 32 * 10000 + 64 * 10 + 4:
      return dynamic_grouped_conv_prepare_partial_kernel<32, 64, 4>;
    default:
      throw std::logic_error("dynamic grouped conv prepare: invalid production tile");
  }
}

const std::uint16_t* bf16_data(const drelix::Tensor& t) {
  return reinterpret_cast<const std::uint16_t*>(t.data);
}
std::uint16_t* bf16_out(const drelix::Tensor& t) { return reinterpret_cast<std::uint16_t*>(t.data); }

}  // namespace

void run_dgc_prepare_bf16(const DgcPrepareCall& call, const drelix::Weight& kernel_projection,
                          const DgcPartialTile& tile, const drelix::Tensor& partial, cudaStream_t stream) {
  const int channels = call.channels, rows = channels / 4, tokens = call.w * call.b;
  // Every K slice must be whole MMA steps, and every warp of the block owns
  // whole 16 x 8 tiles.
  const int tiles = (tile.rows_tile / 16) * (tile.token_tile / 8);
  if (channels % (16 * tile.splits) != 0 ||
      tile.launch.block.x != static_cast<unsigned>(32 * (tiles < 8 ? tiles : 8)))
    throw std::logic_error("dynamic grouped conv prepare: invalid production tile");
  const PartialKernel kernel = partial_kernel(tile);
  auto* sums = reinterpret_cast<float*>(partial.data);
  cuda::launch_kernel(kernel, tile.launch, stream,
                      reinterpret_cast<const std::uint16_t*>(kernel_projection.qdata),
                      bf16_data(call.prepared), sums, rows, channels, tokens);
  CUDA_CHECK(cudaGetLastError());
  const KernelLaunch finish = plan_dgc_prepare_finish(call.w, call.b, false, channels / 16);
  const auto reduce = call.w > 8 ? kernel::dgc::dynamic_grouped_conv_prepare_reduce_kernel<16>
                                 : kernel::dgc::dynamic_grouped_conv_prepare_reduce_kernel<8>;
  cuda::launch_kernel(reduce, finish, stream, bf16_data(call.base_kernel), static_cast<const float*>(sums),
                      bf16_out(call.prepared), bf16_out(call.finish_delta), call.w, call.b, tile.splits,
                      channels);
  CUDA_CHECK(cudaGetLastError());
}

void run_dgc_prepare_nvfp4_finish(const DgcPrepareCall& call, const drelix::Tensor& projection,
                                  cudaStream_t stream) {
  const KernelLaunch finish = plan_dgc_prepare_finish(call.w, call.b, true, call.channels / 16);
  const auto kernel = call.w > 8 ? kernel::dgc::nvfp4_dynamic_grouped_conv_prepare_finish_kernel<16>
                                 : kernel::dgc::nvfp4_dynamic_grouped_conv_prepare_finish_kernel<8>;
  cuda::launch_kernel(kernel, finish, stream, bf16_data(call.base_kernel), bf16_data(projection),
                      bf16_out(call.prepared), bf16_out(call.finish_delta), call.w, call.b, call.channels);
  CUDA_CHECK(cudaGetLastError());
}

void run_dgc_add_finish(const drelix::Tensor& y, const drelix::Tensor& base_kernel,
                        const drelix::Tensor& finish_delta, const drelix::Tensor& residual, std::int32_t w,
                        cudaStream_t stream) {
  const std::int32_t t = y.ne[1], channels = y.ne[0];
  cuda::launch_kernel(kernel::dgc::finish_kernel, plan_dgc_add_finish(t, channels), stream, bf16_data(y),
                      bf16_data(base_kernel), bf16_data(finish_delta), bf16_out(residual), w, channels);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
