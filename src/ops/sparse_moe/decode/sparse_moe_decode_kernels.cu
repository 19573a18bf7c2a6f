// Decode route of ops::sparse_moe on the GPU: four kernels per token column,
// the last two launched dependent on their predecessor. Router (257 blocks,
// prefetching the shared down projection's codes into L2), routing (one
// warp), gate/up (512 blocks of nine path warps) and down with the output
// rule (2048 blocks of nine path warps, prefetching the next layer's window).
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/sparse_moe/common/sparse_moe_device.cuh"
#include "ops/sparse_moe/sparse_moe_launch.h"

namespace ops::moe_kernel {

__global__ void __launch_bounds__(256)
    sparse_moe_d1_kernel(const __nv_bfloat16* x, const __nv_bfloat16* router, float* scores,
                         const void* prefetch, std::uint64_t prefetch_bytes) {
  __shared__ float partial[8];
  const int r = blockIdx.x;
  const int t = threadIdx.x;
  const __nv_bfloat16* row = router + static_cast<std::int64_t>(r) * kHidden;
  float acc = 0.0f;
#pragma unroll
  for (int j = 0; j < 8; ++j)
    acc = fmaf(__bfloat162float(x[8 * t + j]), __bfloat162float(row[8 * t + j]), acc);
  acc = warp_sum(acc);
  if ((t & 31) == 0) partial[t / 32] = acc;
  __syncthreads();
  if (t == 0) {
    float s = 0.0f;
#pragma unroll
    for (int w = 0; w < 8; ++w) s += partial[w];
    scores[r] = s;
  }
  prefetch_l2(prefetch, prefetch_bytes, (static_cast<std::uint64_t>(blockIdx.x) * 256 + t) * 128);
}

__global__ void sparse_moe_d2_warp_kernel(const float* scores, int* ids, float* alpha, float* shared_scale) {
  cudaTriggerProgrammaticLaunchCompletion();
  route_warp(scores, threadIdx.x, ids, alpha, shared_scale);
}

template <typename Codec>
__global__ void __launch_bounds__(kPaths * 32)
    sparse_moe_d3_nine_warp_kernel(const __nv_bfloat16* x, const int* ids, Planes routed, Planes shared,
                                   float* act) {
  __shared__ __nv_bfloat16 xs[kHidden];
  const int i = blockIdx.x;
  const int warp = threadIdx.x / 32;
  const int lane = threadIdx.x % 32;
  if (threadIdx.x < 256) {
#pragma unroll
    for (int j = 0; j < 8; ++j) xs[8 * threadIdx.x + j] = x[8 * threadIdx.x + j];
  }
  __syncthreads();
  cudaTriggerProgrammaticLaunchCompletion();
  float g, u;
  if (warp < kTopK) {
    cudaGridDependencySynchronize();
    const std::int64_t e = ids[warp];
    g = warp_row_dot<Codec>(routed, 1024 * e + i, kHidden, xs, lane);
    u = warp_row_dot<Codec>(routed, 1024 * e + 512 + i, kHidden, xs, lane);
  } else {
    g = warp_row_dot<Q8Codec>(shared, i, kHidden, xs, lane);
    u = warp_row_dot<Q8Codec>(shared, 512 + i, kHidden, xs, lane);
  }
  if (lane == 0) act[warp * kIntermediate + i] = silu_mul(g, u);
}

template <typename Codec, int kUnused>
__global__ void __launch_bounds__(kPaths * 32)
    sparse_moe_d4_nine_warp_kernel(const int* ids, const float* alpha, const float* shared_scale,
                                   const float* act, Planes routed, Planes shared, __nv_bfloat16* destination,
                                   const void* prefetch, std::uint64_t prefetch_bytes) {
  __shared__ float paths[kPaths];
  cudaGridDependencySynchronize();
  const int h = blockIdx.x;
  const int warp = threadIdx.x / 32;
  const int lane = threadIdx.x % 32;
  float d;
  if (warp < kTopK) {
    const std::int64_t e = ids[warp];
    d = warp_row_dot<Codec>(routed, 2048 * e + h, kIntermediate, act + warp * kIntermediate, lane);
    if (lane == 0) paths[warp] = alpha[warp] * d;
  } else {
    d = warp_row_dot<Q8Codec>(shared, h, kIntermediate, act + kTopK * kIntermediate, lane);
    if (lane == 0) paths[warp] = *shared_scale * d;
  }
  prefetch_l2(prefetch, prefetch_bytes, (static_cast<std::uint64_t>(blockIdx.x) * 288 + threadIdx.x) * 128);
  __syncthreads();
  if (threadIdx.x == 0) {
    float acc = __bfloat162float(destination[h]);
#pragma unroll
    for (int p = 0; p < kPaths; ++p) acc = acc + paths[p];
    destination[h] = __float2bfloat16_rn(acc);
  }
}

}  // namespace ops::moe_kernel

namespace ops::detail {
namespace {

using namespace ops::moe_kernel;

KernelLaunch launch_of(const char* name, std::uint32_t grid, std::uint32_t block) {
  KernelLaunch l;
  l.kernel = name;
  l.grid = LaunchDim{grid, 1, 1};
  l.block = LaunchDim{block, 1, 1};
  return l;
}

template <typename Codec>
void launch_d3(const drelix::Tensor& x, const ops::SparseMoeWeights& w, const SparseMoeDecodeWorkspace& ws,
               cudaStream_t stream) {
  CUDA_CHECK(cuda::launch_dependent(sparse_moe_d3_nine_warp_kernel<Codec>,
                                    launch_of("sparse_moe_d3_nine_warp_kernel", kIntermediate, kPaths * 32),
                                    stream, reinterpret_cast<const __nv_bfloat16*>(x.data),
                                    reinterpret_cast<const int*>(ws.ids.data), planes(w.routed_gate_up),
                                    planes(w.shared_gate_up), reinterpret_cast<float*>(ws.act.data)));
}

template <typename Codec>
void launch_d4(const ops::SparseMoeWeights& w, const drelix::Tensor& destination,
               const SparseMoeDecodePlan& plan, const SparseMoeDecodeWorkspace& ws, cudaStream_t stream) {
  CUDA_CHECK(cuda::launch_dependent(
      sparse_moe_d4_nine_warp_kernel<Codec, 1>,
      launch_of("sparse_moe_d4_nine_warp_kernel", kHidden, kPaths * 32), stream,
      reinterpret_cast<const int*>(ws.ids.data), reinterpret_cast<const float*>(ws.alpha.data),
      reinterpret_cast<const float*>(ws.shared_scale.data), reinterpret_cast<const float*>(ws.act.data),
      planes(w.routed_down), planes(w.shared_down), reinterpret_cast<__nv_bfloat16*>(destination.data),
      reinterpret_cast<const void*>(plan.prefetch_data), plan.prefetch_bytes));
}

}  // namespace

void launch_sparse_moe_decode(const SparseMoeGeometry& geometry, const drelix::Tensor& x,
                              const ops::SparseMoeWeights& weights, const drelix::Tensor& destination,
                              const SparseMoeDecodePlan& plan, const SparseMoeDecodeWorkspace& workspace,
                              cudaStream_t stream) {
  if (!(geometry == SparseMoeGeometry{}))
    throw std::logic_error("sparse_moe: kernels exist for the fixed geometry only");
  using drelix::QType;
  const QType gate_up = weights.routed_gate_up.qtype;
  const QType down = weights.routed_down.qtype;
  if (gate_up != QType::Q4_G64_FP16 && gate_up != QType::Q8_G32_FP16) {
    throw std::invalid_argument("sparse_moe: unsupported D3 codec");
  }
  if (down != QType::Q5_G64_FP16 && down != QType::Q6_G64_FP16 && down != QType::Q8_G32_FP16) {
    throw std::invalid_argument("sparse_moe: unsupported D4 codec");
  }
  float* scores = reinterpret_cast<float*>(workspace.act.data);
  ::ops::cuda::launch_kernel(sparse_moe_d1_kernel, kRouterRows, 256, 0, stream,
                             reinterpret_cast<const __nv_bfloat16*>(x.data),
                             reinterpret_cast<const __nv_bfloat16*>(weights.router_shared_gate.qdata), scores,
                             reinterpret_cast<const void*>(weights.shared_down.qdata), 1048576);
  CUDA_CHECK(cudaGetLastError());
  ::ops::cuda::launch_kernel(
      sparse_moe_d2_warp_kernel, 1, 32, 0, stream, scores, reinterpret_cast<int*>(workspace.ids.data),
      reinterpret_cast<float*>(workspace.alpha.data), reinterpret_cast<float*>(workspace.shared_scale.data));
  CUDA_CHECK(cudaGetLastError());
  if (gate_up == QType::Q4_G64_FP16) {
    launch_d3<Q4Codec>(x, weights, workspace, stream);
  } else {
    launch_d3<Q8Codec>(x, weights, workspace, stream);
  }
  if (down == QType::Q5_G64_FP16) {
    launch_d4<Q5Codec>(weights, destination, plan, workspace, stream);
  } else if (down == QType::Q6_G64_FP16) {
    launch_d4<Q6Codec>(weights, destination, plan, workspace, stream);
  } else {
    launch_d4<Q8Codec>(weights, destination, plan, workspace, stream);
  }
}

}  // namespace ops::detail
