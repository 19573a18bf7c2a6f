// Small-T route of ops::sparse_moe on the GPU (2 to 46 tokens): the router
// over 1028 blocks of one quarter row each (one instantiation per token
// count), the routing blocks, gate/up over (512, T x path blocks) and down
// with the output rule over (2048 / R, T). The gate/up and down kernels also
// exist guarded by the prefill route's control word, for its fallback.
#include <cuda_runtime.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/sparse_moe/common/sparse_moe_device.cuh"
#include "ops/sparse_moe/small_t/sparse_moe_small_t.h"
#include "ops/sparse_moe/sparse_moe_launch.h"

namespace ops::moe_kernel {

inline constexpr int kS2Threads = 128;
inline constexpr int kGuardedBlocks = 2560;

template <int T>
__global__ void __launch_bounds__(128)
    sparse_moe_small_t_s1_kernel(const __nv_bfloat16* x, const __nv_bfloat16* router, float* partial) {
  cudaTriggerProgrammaticLaunchCompletion();
  __shared__ float warp_part[4][T];
  const int r = blockIdx.x / 4;
  const int q = blockIdx.x % 4;
  const int c0 = 512 * q + 4 * threadIdx.x;
  float w[4];
#pragma unroll
  for (int j = 0; j < 4; ++j)
    w[j] = __bfloat162float(router[static_cast<std::int64_t>(r) * kHidden + c0 + j]);
  float acc[T];
#pragma unroll
  for (int t = 0; t < T; ++t) {
    float a = 0.0f;
#pragma unroll
    for (int j = 0; j < 4; ++j)
      a = fmaf(__bfloat162float(x[static_cast<std::int64_t>(t) * kHidden + c0 + j]), w[j], a);
    acc[t] = warp_sum(a);
  }
  if ((threadIdx.x & 31) == 0) {
#pragma unroll
    for (int t = 0; t < T; ++t) warp_part[threadIdx.x / 32][t] = acc[t];
  }
  __syncthreads();
  for (int t = threadIdx.x; t < T; t += blockDim.x) {
    partial[(static_cast<std::int64_t>(kRouterRows) * t + r) * 4 + q] =
        ((warp_part[0][t] + warp_part[1][t]) + warp_part[2][t]) + warp_part[3][t];
  }
}

__global__ void __launch_bounds__(kS2Threads)
    sparse_moe_small_t_s2_kernel(const float* partial, int* token_ids, float* token_alpha,
                                 float* shared_scale) {
  __shared__ float scores[kRouterRows];
  cudaGridDependencySynchronize();
  const int t = blockIdx.x;
  for (int r = threadIdx.x; r < kRouterRows; r += blockDim.x) {
    const float* p = partial + (static_cast<std::int64_t>(kRouterRows) * t + r) * 4;
    scores[r] = ((p[0] + p[1]) + p[2]) + p[3];
  }
  __syncthreads();
  if (threadIdx.x < 32) {
    route_warp(scores, threadIdx.x, token_ids + kTopK * t, token_alpha + kTopK * t, shared_scale + t);
  }
}

// a(p, i) of token t into act[(9t + p) * 512 + i]; the shared path reads no ids.
template <typename Codec>
__device__ __forceinline__ void gate_up_path(const __nv_bfloat16* x, const int* ids, Planes routed,
                                             Planes shared, float* act, int t, int p, int i, int lane) {
  const __nv_bfloat16* xt = x + static_cast<std::int64_t>(t) * kHidden;
  float g, u;
  if (p < kTopK) {
    const std::int64_t e = ids[kTopK * t + p];
    g = warp_row_dot<Codec>(routed, 1024 * e + i, kHidden, xt, lane);
    u = warp_row_dot<Codec>(routed, 1024 * e + 512 + i, kHidden, xt, lane);
  } else {
    g = warp_row_dot<Q8Codec>(shared, i, kHidden, xt, lane);
    u = warp_row_dot<Q8Codec>(shared, 512 + i, kHidden, xt, lane);
  }
  if (lane == 0) act[(static_cast<std::int64_t>(kPaths) * t + p) * kIntermediate + i] = silu_mul(g, u);
}

template <typename Codec, int P, bool kGuarded>
__global__ void __launch_bounds__(P * 32)
    sparse_moe_d3_path_tiled_kernel(const __nv_bfloat16* x, const int* ids, Planes routed, Planes shared,
                                    float* act, int tokens, const int* control) {
  constexpr int kPathBlocks = kPaths / P;
  const int warp = threadIdx.x / 32;
  const int lane = threadIdx.x % 32;
  if constexpr (kGuarded) {
    if (control[0] >= 0) return;
    const std::int64_t items = static_cast<std::int64_t>(tokens) * kIntermediate * kPathBlocks;
    for (std::int64_t w = blockIdx.x; w < items; w += gridDim.x) {
      const int i = static_cast<int>(w % kIntermediate);
      const int y = static_cast<int>(w / kIntermediate);
      gate_up_path<Codec>(x, ids, routed, shared, act, y / kPathBlocks, (y % kPathBlocks) * P + warp, i,
                          lane);
    }
  } else {
    cudaTriggerProgrammaticLaunchCompletion();
    cudaGridDependencySynchronize();
    const int y = blockIdx.y;
    gate_up_path<Codec>(x, ids, routed, shared, act, y / kPathBlocks, (y % kPathBlocks) * P + warp,
                        blockIdx.x, lane);
  }
}

// Rows h0 .. h0 + R - 1 of token t: nine path contributions per row, then the
// output rule by thread r < R.
template <typename Codec, int R>
__device__ __forceinline__ void down_rows(const int* ids, const float* alpha, const float* shared_scale,
                                          const float* act, Planes routed, Planes shared,
                                          __nv_bfloat16* destination, int t, int h0, float (*paths)[kPaths]) {
  const int warp = threadIdx.x / 32;
  const int lane = threadIdx.x % 32;
  const float* a = act + (static_cast<std::int64_t>(kPaths) * t + warp) * kIntermediate;
#pragma unroll
  for (int r = 0; r < R; ++r) {
    const int h = h0 + r;
    float c;
    if (warp < kTopK) {
      const std::int64_t e = ids[kTopK * t + warp];
      c = alpha[kTopK * t + warp] * warp_row_dot<Codec>(routed, 2048 * e + h, kIntermediate, a, lane);
    } else {
      c = shared_scale[t] * warp_row_dot<Q8Codec>(shared, h, kIntermediate, a, lane);
    }
    if (lane == 0) paths[r][warp] = c;
  }
  __syncthreads();
  if (threadIdx.x < R) {
    const std::int64_t at = static_cast<std::int64_t>(t) * kHidden + h0 + threadIdx.x;
    float acc = __bfloat162float(destination[at]);
#pragma unroll
    for (int p = 0; p < kPaths; ++p) acc = acc + paths[threadIdx.x][p];
    destination[at] = __float2bfloat16_rn(acc);
  }
  __syncthreads();
}

template <typename Codec, int R, bool kGuarded>
__global__ void __launch_bounds__(kPaths * 32)
    sparse_moe_d4_token_kernel(const int* ids, const float* alpha, const float* shared_scale,
                               const float* act, Planes routed, Planes shared, __nv_bfloat16* destination,
                               int tokens, const int* control) {
  __shared__ float paths[R][kPaths];
  if constexpr (kGuarded) {
    if (control[0] >= 0) return;
    const std::int64_t items = static_cast<std::int64_t>(tokens) * (kHidden / R);
    for (std::int64_t w = blockIdx.x; w < items; w += gridDim.x) {
      const int t = static_cast<int>(w / (kHidden / R));
      const int h0 = static_cast<int>(w % (kHidden / R)) * R;
      down_rows<Codec, R>(ids, alpha, shared_scale, act, routed, shared, destination, t, h0, paths);
    }
  } else {
    down_rows<Codec, R>(ids, alpha, shared_scale, act, routed, shared, destination, blockIdx.y,
                        blockIdx.x * R, paths);
  }
}

}  // namespace ops::moe_kernel

namespace ops::detail {
namespace {

using namespace ops::moe_kernel;

KernelLaunch launch_of(const char* name, LaunchDim grid, std::uint32_t block) {
  KernelLaunch l;
  l.kernel = name;
  l.grid = grid;
  l.block = LaunchDim{block, 1, 1};
  return l;
}

using S1Kernel = void (*)(const __nv_bfloat16*, const __nv_bfloat16*, float*);

template <int... Ts>
S1Kernel s1_kernel_for(int tokens, std::integer_sequence<int, Ts...>) {
  S1Kernel kernel = nullptr;
  ((tokens == Ts + 1 ? (kernel = sparse_moe_small_t_s1_kernel<Ts + 1>, 0) : 0), ...);
  return kernel;
}

template <typename Codec, int P>
void d3_with(const drelix::Tensor& x, const ops::SparseMoeWeights& w, const std::int32_t* ids, float* act,
             std::int32_t tokens, cudaStream_t stream, const std::int32_t* control) {
  constexpr int kPathBlocks = kPaths / P;
  const auto* xs = reinterpret_cast<const __nv_bfloat16*>(x.data);
  if (control == nullptr) {
    CUDA_CHECK(cuda::launch_dependent(
        sparse_moe_d3_path_tiled_kernel<Codec, P, false>,
        launch_of("sparse_moe_d3_path_tiled_kernel",
                  LaunchDim{kIntermediate, static_cast<std::uint32_t>(tokens * kPathBlocks), 1}, P * 32),
        stream, xs, ids, planes(w.routed_gate_up), planes(w.shared_gate_up), act, static_cast<int>(tokens),
        static_cast<const int*>(nullptr)));
  } else if constexpr (std::is_same_v<Codec, Q8Codec>) {
    // The prefill fallback exists for the Q4 profiles only.
    throw std::logic_error("sparse_moe: no guarded Q8 small-T kernels");
  } else {
    ::ops::cuda::launch_kernel(sparse_moe_d3_path_tiled_kernel<Codec, P, true>, kGuardedBlocks, P * 32, 0,
                               stream, xs, ids, planes(w.routed_gate_up), planes(w.shared_gate_up), act,
                               tokens, control);
    CUDA_CHECK(cudaGetLastError());
  }
}

template <typename Codec>
void d3_codec(const drelix::Tensor& x, const ops::SparseMoeWeights& w, const std::int32_t* ids, float* act,
              std::int32_t tokens, std::uint8_t schedule, cudaStream_t stream, const std::int32_t* control) {
  switch (schedule) {
    case 0:
      return d3_with<Codec, 1>(x, w, ids, act, tokens, stream, control);
    case 1:
      return d3_with<Codec, 3>(x, w, ids, act, tokens, stream, control);
    case 2:
      return d3_with<Codec, 9>(x, w, ids, act, tokens, stream, control);
    default:
      throw std::logic_error("sparse_moe: unknown small-T D3 schedule");
  }
}

template <typename Codec, int R>
void d4_with(const ops::SparseMoeWeights& w, const drelix::Tensor& destination, const std::int32_t* ids,
             const float* alpha, const float* shared_scale, const float* act, std::int32_t tokens,
             const std::int32_t* control, cudaStream_t stream) {
  auto* dest = reinterpret_cast<__nv_bfloat16*>(destination.data);
  if (control == nullptr) {
    ::ops::cuda::launch_kernel(sparse_moe_d4_token_kernel<Codec, R, false>,
                               dim3(kHidden / R, static_cast<unsigned>(tokens)), kPaths * 32, 0, stream, ids,
                               alpha, shared_scale, act, planes(w.routed_down), planes(w.shared_down), dest,
                               tokens, nullptr);
  } else if constexpr (std::is_same_v<Codec, Q8Codec>) {
    throw std::logic_error("sparse_moe: no guarded Q8 small-T kernels");
  } else {
    ::ops::cuda::launch_kernel(sparse_moe_d4_token_kernel<Codec, R, true>, kGuardedBlocks, kPaths * 32, 0,
                               stream, ids, alpha, shared_scale, act, planes(w.routed_down),
                               planes(w.shared_down), dest, tokens, control);
  }
  CUDA_CHECK(cudaGetLastError());
}

template <typename Codec>
void d4_codec(const ops::SparseMoeWeights& w, const drelix::Tensor& destination, const std::int32_t* ids,
              const float* alpha, const float* shared_scale, const float* act, std::int32_t tokens,
              std::uint8_t schedule, const std::int32_t* control, cudaStream_t stream) {
  switch (schedule) {
    case 0:
      return d4_with<Codec, 1>(w, destination, ids, alpha, shared_scale, act, tokens, control, stream);
    case 1:
      return d4_with<Codec, 2>(w, destination, ids, alpha, shared_scale, act, tokens, control, stream);
    case 2:
      return d4_with<Codec, 4>(w, destination, ids, alpha, shared_scale, act, tokens, control, stream);
    default:
      throw std::logic_error("sparse_moe: unknown small-T D4 schedule");
  }
}

}  // namespace

void launch_small_t_d3(const drelix::Tensor& x, const ops::SparseMoeWeights& weights, const std::int32_t* ids,
                       float* act, std::int32_t tokens, std::uint8_t schedule, cudaStream_t stream,
                       const std::int32_t* control) {
  switch (weights.routed_gate_up.qtype) {
    case drelix::QType::Q4_G64_FP16:
      return d3_codec<Q4Codec>(x, weights, ids, act, tokens, schedule, stream, control);
    case drelix::QType::Q8_G32_FP16:
      return d3_codec<Q8Codec>(x, weights, ids, act, tokens, schedule, stream, control);
    default:
      throw std::invalid_argument("sparse_moe: unsupported small-T D3 codec");
  }
}

void launch_small_t_d4(const ops::SparseMoeWeights& weights, const drelix::Tensor& destination,
                       const std::int32_t* ids, const float* alpha, const float* shared_scale,
                       const float* act, std::int32_t tokens, std::uint8_t schedule,
                       const std::int32_t* control, cudaStream_t stream) {
  switch (weights.routed_down.qtype) {
    case drelix::QType::Q5_G64_FP16:
      return d4_codec<Q5Codec>(weights, destination, ids, alpha, shared_scale, act, tokens, schedule, control,
                               stream);
    case drelix::QType::Q6_G64_FP16:
      return d4_codec<Q6Codec>(weights, destination, ids, alpha, shared_scale, act, tokens, schedule, control,
                               stream);
    case drelix::QType::Q8_G32_FP16:
      return d4_codec<Q8Codec>(weights, destination, ids, alpha, shared_scale, act, tokens, schedule, control,
                               stream);
    default:
      throw std::invalid_argument("sparse_moe: unsupported small-T D4 codec");
  }
}

void launch_sparse_moe_small_t(const SparseMoeGeometry& geometry, const drelix::Tensor& x,
                               const ops::SparseMoeWeights& weights, const drelix::Tensor& destination,
                               const SparseMoeSmallTPlan& plan, const SparseMoeSmallTWorkspace& workspace,
                               cudaStream_t stream) {
  if (!(geometry == SparseMoeGeometry{}))
    throw std::logic_error("sparse_moe: kernels exist for the fixed geometry only");
  const S1Kernel s1 = s1_kernel_for(plan.T, std::make_integer_sequence<int, kMoeSmallTMaxTokens>{});
  if (s1 == nullptr) throw std::invalid_argument("sparse_moe small-T: unsupported token count");
  auto* ids = reinterpret_cast<std::int32_t*>(workspace.token_ids.data);
  auto* alpha = reinterpret_cast<float*>(workspace.token_alpha.data);
  auto* shared_scale = reinterpret_cast<float*>(workspace.shared_scale.data);
  auto* act = reinterpret_cast<float*>(workspace.act.data);
  ::ops::cuda::launch_kernel(s1, kRouterRows * 4, 128, 0, stream,
                             reinterpret_cast<const __nv_bfloat16*>(x.data),
                             reinterpret_cast<const __nv_bfloat16*>(weights.router_shared_gate.qdata), act);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(
      cuda::launch_dependent(sparse_moe_small_t_s2_kernel,
                             launch_of("sparse_moe_small_t_s2_kernel",
                                       LaunchDim{static_cast<std::uint32_t>(plan.T), 1, 1}, kS2Threads),
                             stream, static_cast<const float*>(act), ids, alpha, shared_scale));
  launch_small_t_d3(x, weights, ids, act, plan.T, plan.d3_schedule, stream, nullptr);
  launch_small_t_d4(weights, destination, ids, alpha, shared_scale, act, plan.T, plan.d4_schedule, nullptr,
                    stream);
}

}  // namespace ops::detail
