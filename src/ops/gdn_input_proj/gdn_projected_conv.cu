// Cuda backend of gdn_projected_conv: one thread per channel and row walks
// the row's columns of the projected plane through the shared convolution
// (no history in the record form, history slots in the snapshot form). Six
// kernels: the three registered geometries times the two publish policies.
#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/gdn_input_proj/gdn_conv_output.cuh"
#include "ops/gdn_input_proj/gdn_projected_conv_plan.h"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::detail {

template <int C, int QueryWidth, int KeyWidth, int ValueWidth, int StaticColumns, typename Publish>
__global__ void __launch_bounds__(256)
    gdn_projected_conv_kernel(std::uint64_t projected, GdnConvEpilogue<Publish> conv, int columns) {
  const int c = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (c >= C) return;
  const int b = static_cast<int>(blockIdx.y);
  const int w = StaticColumns != 0 ? StaticColumns : columns;
  const std::int64_t first = static_cast<std::int64_t>(w) * b;
  conv.convolve(c, b, w, [&](int t) { return gdn_conv_load(projected, c + C * (first + t)); });
}

namespace {

template <int Instance, typename Publish>
void launch_instance(const GdnProjectedConvPlan& plan, std::uint64_t projected, const GdnConvOperands& o,
                     const Publish& publish, cudaStream_t stream) {
  constexpr GdnProjectedConvInstance s = kGdnProjectedConvInstances[Instance];
  constexpr auto kernel = gdn_projected_conv_kernel<s.channels, s.query_width, s.key_width, s.value_width,
                                                    s.static_columns, Publish>;
  ::ops::cuda::launch_kernel(kernel, plan.launch, stream, projected, make_gdn_conv_epilogue(o, publish),
                             o.columns);
  CUDA_CHECK(cudaGetLastError());
}

template <typename Publish>
void launch(const GdnProjectedConvPlan& plan, std::uint64_t projected, const GdnConvOperands& o,
            const Publish& publish, cudaStream_t stream) {
  switch (plan.instance) {
    case 0:
      return launch_instance<0>(plan, projected, o, publish, stream);
    case 1:
      return launch_instance<1>(plan, projected, o, publish, stream);
    case 2:
      return launch_instance<2>(plan, projected, o, publish, stream);
    default:
      throw std::logic_error("GDN projected-conv plan names no instance");
  }
}

}  // namespace

void run_gdn_projected_conv(const GdnProjectedConvPlan& plan, const drelix::Tensor& projected,
                            const GdnConvOperands& conv, cudaStream_t stream) {
  if (conv.history.data == 0) return launch(plan, projected.data, conv, NoHistoryPublish{}, stream);
  launch(
      plan, projected.data, conv,
      SnapshotHistoryPublish{conv.conv_state.data, conv.history.data, conv.channels, conv.conv_state.ne[2]},
      stream);
}

}  // namespace ops::detail
