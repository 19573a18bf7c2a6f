// CUDA backend of the FP8 A8 activation quantiser: one block of 256 threads
// per token; each thread keeps its K/256 values in registers, the block finds
// the token's largest magnitude with warp butterflies, and the values are
// converted in pairs to E4M3 (round to nearest even, saturating).
#include <cuda_bf16.h>
#include <cuda_fp8.h>

#include <cstdint>
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear/fp8/fp8_a8_scale.h"

namespace ops::detail {
namespace {

__device__ inline float warp_max(float m) {
  for (int distance = 16; distance > 0; distance >>= 1)
    m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, distance));
  return m;
}

template <int K>
__global__ void __launch_bounds__(256, 2)
    fp8_a8_quantize_kernel(const __nv_bfloat16* x, std::uint8_t* codes, float* scales) {
  constexpr int kPairs = K / 512;
  __shared__ float warp_maxima[32];
  __shared__ float token_scale;
  const std::int64_t t = blockIdx.x;
  const int i = static_cast<int>(threadIdx.x);
  const int lane = i % 32, warp = i / 32;
  const auto* pairs = reinterpret_cast<const __nv_bfloat162*>(x + t * K);
  float2 v[kPairs];
  float m = 0.0f;
#pragma unroll
  for (int j = 0; j < kPairs; ++j) {
    v[j] = __bfloat1622float2(__ldg(pairs + i + 256 * j));
    m = fmaxf(m, fmaxf(fabsf(v[j].x), fabsf(v[j].y)));
  }
  m = warp_max(m);
  if (lane == 0) warp_maxima[warp] = m;
  __syncthreads();
  if (warp == 0) {
    const float a = warp_max(lane < 8 ? warp_maxima[lane] : 0.0f);
    if (lane == 0) token_scale = fp8_a8_token_scale(a).scale;
  }
  __syncthreads();
  const float s = token_scale;
  const float r = s > 0.0f ? 1.0f / s : 0.0f;
  auto* out = reinterpret_cast<__nv_fp8x2_storage_t*>(codes + t * K);
#pragma unroll
  for (int j = 0; j < kPairs; ++j) {
    out[i + 256 * j] =
        __nv_cvt_float2_to_fp8x2(make_float2(v[j].x * r, v[j].y * r), __NV_SATFINITE, __NV_E4M3);
  }
  if (i == 0) scales[t] = s;
}

template <int K>
void launch(const Fp8A8QuantizePlan& plan, const drelix::Tensor& x, const Fp8A8Workspace& ws,
            cudaStream_t stream) {
  ::ops::cuda::launch_kernel(fp8_a8_quantize_kernel<K>, cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream,
                             reinterpret_cast<const __nv_bfloat16*>(x.data), ws.codes, ws.scales);
}

}  // namespace

void run_fp8_a8_quantize(const Fp8A8QuantizePlan& plan, const drelix::Tensor& x,
                         const Fp8A8Workspace& workspace, cudaStream_t stream) {
  switch (plan.k) {
    case 5120:
      launch<5120>(plan, x, workspace, stream);
      break;
    case 6144:
      launch<6144>(plan, x, workspace, stream);
      break;
    case 17408:
      launch<17408>(plan, x, workspace, stream);
      break;
    default:
      throw std::logic_error("fp8 A8 quantize: no kernel instance for K");
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
