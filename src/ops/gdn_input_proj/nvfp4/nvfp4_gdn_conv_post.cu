// Cuda unit of the post-projection convolution of one NVFP4 GDN row: lane l
// of block i owns channel 32 i + l, warp w its column chunks w, w + 32, ...
// of 8 columns; warp 0 stages the channels' state and weight taps in shared
// memory for the block.
#include <cuda_runtime.h>

#include <cstdint>

#include "core/cuda_check.h"
#include "ops/gdn_input_proj/gdn_conv_output.cuh"
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_post.h"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::detail {

template <typename Publish>
__global__ void __launch_bounds__(1024)
    nvfp4_gdn_conv_post_kernel(std::uint64_t projected, GdnConvEpilogue<Publish> conv, int columns) {
  constexpr int kChunk = 8;
  __shared__ float taps[7][32];  // state taps 0..2, weight taps 0..3
  const int lane = static_cast<int>(threadIdx.x) % 32, warp = static_cast<int>(threadIdx.x) / 32;
  const int c = static_cast<int>(blockIdx.x) * 32 + lane;
  const std::int64_t channels = conv.channels;
  if (warp == 0) {
    const std::int64_t source = reinterpret_cast<const std::int32_t*>(conv.selector)[0];
    const bool real = gdn_conv_slot_ok(source, conv.slots, "gdn_input_proj state slot");
    for (int i = 0; i < 3; ++i)
      taps[i][lane] = real ? gdn_conv_load(conv.state, c + channels * (3 * source + i)) : 0.0f;
    for (int i = 0; i < 4; ++i) taps[3 + i][lane] = gdn_conv_load(conv.conv_weight, c + channels * i);
  }
  __syncthreads();
  const float w0 = taps[3][lane], w1 = taps[4][lane], w2 = taps[5][lane], w3 = taps[6][lane];
  const int n = conv.valid_count(0, columns);
  const auto y_at = [&](int t) { return gdn_conv_load(projected, c + channels * t); };
  for (int k = warp; k < (columns + kChunk - 1) / kChunk; k += 32) {
    const int first = k * kChunk;
    float h0 = k == 0 ? taps[0][lane] : y_at(first - 3);
    float h1 = k == 0 ? taps[1][lane] : y_at(first - 2);
    float h2 = k == 0 ? taps[2][lane] : y_at(first - 1);
    for (int t = first; t < first + kChunk && t < columns; ++t) {
      if (t >= n) {
        conv.store_output(c, t, 0.0f);
        continue;
      }
      const float y = y_at(t);
      const float a = __fmaf_rn(w3, y, __fmaf_rn(w2, h2, __fmaf_rn(w1, h1, __fmaf_rn(w0, h0, 0.0f))));
      conv.store_output(c, t, gdn_conv_silu(a));
      conv.publish.publish(0, t, c, h1, h2, y);
      h0 = h1;
      h1 = h2;
      h2 = y;
    }
  }
}

void run_nvfp4_gdn_conv_post(const drelix::Tensor& projected, const GdnConvOperands& conv,
                             cudaStream_t stream) {
  const KernelLaunch plan = plan_nvfp4_gdn_conv_post(conv);
  if (conv.history.data == 0) {
    ::ops::cuda::launch_kernel(nvfp4_gdn_conv_post_kernel<NoHistoryPublish>, plan, stream, projected.data,
                               make_gdn_conv_epilogue(conv, NoHistoryPublish{}), conv.columns);
  } else {
    ::ops::cuda::launch_kernel(nvfp4_gdn_conv_post_kernel<SnapshotHistoryPublish>, plan, stream,
                               projected.data, make_gdn_conv_epilogue(conv, snapshot_publish(conv)),
                               conv.columns);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
