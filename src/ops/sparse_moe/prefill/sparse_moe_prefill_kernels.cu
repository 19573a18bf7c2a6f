// Prefill route of ops::sparse_moe on the GPU: per chunk, the router, the
// per-block top-8 selection with slot ranks, the scan into expert order and
// row tiles, then gate/up and down over the rows of each expert (each
// expert's weights read once per tile of rows), the shared expert as a dense
// product, and the combine into the destination. For Q4 profiles in the
// fallback window the guarded small-T kernels are launched as well; the
// control word picks one way on the device.
//
// The grouped products here are warp-per-output SIMT loops with the route's
// grids, tiles and rounding points (BF16 weights for Q8 and every down
// projection, the per-group fold for Q4 gate/up, BF16 activations and routed
// outputs); tensor-core tiling is an optimisation left open.
#include <cuda_runtime.h>

#include <algorithm>
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/sparse_moe/common/sparse_moe_device.cuh"
#include "ops/sparse_moe/small_t/sparse_moe_small_t.h"
#include "ops/sparse_moe/sparse_moe_launch.h"

namespace ops::moe_kernel {

inline constexpr int kLogitPitch = 260;
inline constexpr int kGridCap = 5440;

__device__ __forceinline__ float bf16_weight(float v) { return __bfloat162float(__float2bfloat16_rn(v)); }

// Q4 gate/up dot: lane l folds group l (64 values) with the exact codes,
// then scales it; the lanes' totals are summed.
__device__ __forceinline__ float q4_fold_dot(const Planes& p, std::int64_t row, const __nv_bfloat16* x,
                                             int lane) {
  float sum = 0.0f;
  for (int e = 64 * lane; e < 64 * lane + 64; ++e) {
    const std::uint8_t byte = p.code[row * (kHidden / 2) + e / 2];
    const int u = (e & 1) ? (byte >> 4) : (byte & 0xf);
    const int c = (u ^ 8) - 8;
    sum = fmaf(static_cast<float>(c), __bfloat162float(x[e]), sum);
  }
  const float scale = __half2float(p.scales[row * (kHidden / 64) + lane]);
  return warp_sum(sum * scale);
}

// BF16-weight dot of a bank row with K BF16 activations, lanes strided over K.
template <typename Codec>
__device__ __forceinline__ float bf16_weight_dot(const Planes& p, std::int64_t row, int k,
                                                 const __nv_bfloat16* a, int lane) {
  float acc = 0.0f;
  for (int e = lane; e < k; e += 32)
    acc = fmaf(bf16_weight(Codec::value(p, row, k, e)), __bfloat162float(a[e]), acc);
  return warp_sum(acc);
}

__global__ void __launch_bounds__(256, 2)
    sparse_moe_prefill_router_mma_kernel(const __nv_bfloat16* x, const __nv_bfloat16* router, float* logits,
                                         int n) {
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  for (int j = 0; j < 8; ++j) {
    const int t = 64 * blockIdx.y + 8 * warp + j;
    if (t >= n) break;
    const __nv_bfloat16* xt = x + static_cast<std::int64_t>(t) * kHidden;
    for (int rr = 0; rr < 16; ++rr) {
      const int r = 16 * blockIdx.x + rr;
      if (r >= kRouterRows) break;
      const __nv_bfloat16* row = router + static_cast<std::int64_t>(r) * kHidden;
      float acc = 0.0f;
      for (int e = lane; e < kHidden; e += 32)
        acc = fmaf(__bfloat162float(xt[e]), __bfloat162float(row[e]), acc);
      acc = warp_sum(acc);
      if (lane == 0) logits[static_cast<std::int64_t>(t) * kLogitPitch + r] = acc;
    }
  }
}

__global__ void __launch_bounds__(256)
    sparse_moe_prefill_select_count_kernel(const float* logits, int* ids, float* alpha, float* shared_scale,
                                           int* slot_rank, int* block_counts, int n) {
  __shared__ int count[kExperts];
  count[threadIdx.x] = 0;
  __syncthreads();
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const int t = 8 * blockIdx.x + warp;
  if (t < n) {
    route_warp(logits + static_cast<std::int64_t>(t) * kLogitPitch, lane, ids + 8 * t, alpha + 8 * t,
               shared_scale + t);
    if (lane == 0) {
      for (int j = 0; j < kTopK; ++j) slot_rank[8 * t + j] = atomicAdd(&count[ids[8 * t + j]], 1);
    }
  }
  __syncthreads();
  block_counts[blockIdx.x * kExperts + threadIdx.x] = count[threadIdx.x];
}

// Exclusive scan of one value per thread of a 256-thread block.
__device__ __forceinline__ int block_exclusive_scan(int v, int* buffer) {
  buffer[threadIdx.x] = v;
  __syncthreads();
  for (int d = 1; d < kExperts; d <<= 1) {
    const int add = threadIdx.x >= d ? buffer[threadIdx.x - d] : 0;
    __syncthreads();
    buffer[threadIdx.x] += add;
    __syncthreads();
  }
  const int inclusive = buffer[threadIdx.x];
  __syncthreads();
  return inclusive - v;
}

__global__ void __launch_bounds__(256)
    sparse_moe_prefill_scan_kernel(const int* block_counts, int* block_bases, int* expert_offsets,
                                   int* tile_experts, int* tile_rows, int* control, int blocks, int tile_size,
                                   int n, bool fallback) {
  __shared__ int buffer[kExperts];
  const int e = threadIdx.x;
  int total = 0;
  for (int b = 0; b < blocks; ++b) total += block_counts[b * kExperts + e];
  const int offset = block_exclusive_scan(total, buffer);
  expert_offsets[e] = offset;
  if (e == kExperts - 1) expert_offsets[kExperts] = offset + total;
  int running = offset;
  for (int b = 0; b < blocks; ++b) {
    block_bases[b * kExperts + e] = running;
    running += block_counts[b * kExperts + e];
  }
  const int tiles = (total + tile_size - 1) / tile_size;
  const int tile_start = block_exclusive_scan(tiles, buffer);
  for (int k = 0; k < tiles; ++k) {
    tile_experts[tile_start + k] = e;
    tile_rows[tile_start + k] = k * tile_size;
  }
  const int active = __syncthreads_count(total > 0);
  if (e == kExperts - 1) {
    const int all = tile_start + tiles;
    control[0] = fallback && 2 * all > 7 * n ? -all : all;
    control[1] = active;
  }
}

template <bool kGuarded>
__global__ void __launch_bounds__(256)
    sparse_moe_prefill_index_kernel(const int* ids, const int* slot_rank, int* slot_position,
                                    const int* block_bases, int* position_token, int slots,
                                    const int* control) {
  if constexpr (kGuarded) {
    if (control[0] < 0) return;
  }
  const int s = blockIdx.x * blockDim.x + threadIdx.x;
  if (s >= slots) return;
  const int pos = block_bases[(s / 64) * kExperts + ids[s]] + slot_rank[s];
  slot_position[s] = pos;
  position_token[pos] = s / 8;
}

__global__ void __launch_bounds__(256)
    sparse_moe_prefill_gather_kernel(const __nv_bfloat16* x, const int* ids, const int* slot_rank,
                                     int* slot_position, const int* block_bases, __nv_bfloat16* expert_rows) {
  const int s = blockIdx.x;
  const int pos = block_bases[(s / 64) * kExperts + ids[s]] + slot_rank[s];
  const __nv_bfloat16* src = x + static_cast<std::int64_t>(s / 8) * kHidden;
  __nv_bfloat16* dst = expert_rows + static_cast<std::int64_t>(pos) * kHidden;
#pragma unroll
  for (int j = 0; j < 8; ++j) dst[8 * threadIdx.x + j] = src[8 * threadIdx.x + j];
  if (threadIdx.x == 0) slot_position[s] = pos;
}

// Route 2 works when 4 x tiles >= 7 x active experts, route 1 otherwise,
// route 0 (long runs) whenever there are tiles.
template <int kWarps, int kTile, int kStages, int kRoute>
__global__ void __launch_bounds__(kWarps * 32, 3)
    sparse_moe_prefill_q4_gate_up_kernel(const __nv_bfloat16* x, const int* position_token,
                                         const int* expert_offsets, const int* tile_experts,
                                         const int* tile_rows, const int* control, Planes gate_up,
                                         __nv_bfloat16* routed_act) {
  const int tiles = control[0];
  if (tiles <= 0) return;
  if (kRoute == 2 && !(4 * tiles >= 7 * control[1])) return;
  if (kRoute == 1 && !(4 * tiles < 7 * control[1])) return;
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  for (std::int64_t w = blockIdx.x; w < static_cast<std::int64_t>(tiles) * 16; w += gridDim.x) {
    const int k = static_cast<int>(w / 16), c = static_cast<int>(w % 16);
    const int e = tile_experts[k];
    const int r0 = expert_offsets[e] + tile_rows[k];
    const int rows = min(r0 + kTile, expert_offsets[e + 1]) - r0;
    for (int q = warp; q < rows * 32; q += kWarps) {
      const int p = r0 + q / 32, i = 32 * c + q % 32;
      const __nv_bfloat16* xt = x + static_cast<std::int64_t>(position_token[p]) * kHidden;
      const float g = q4_fold_dot(gate_up, 1024ll * e + i, xt, lane);
      const float u = q4_fold_dot(gate_up, 1024ll * e + 512 + i, xt, lane);
      if (lane == 0)
        routed_act[static_cast<std::int64_t>(p) * kIntermediate + i] = __float2bfloat16_rn(silu_mul(g, u));
    }
  }
}

// Grouped (routed, from the gathered rows) or dense (shared, from x) Q8 gate/up.
template <bool kDense, bool kGuarded>
__global__ void __launch_bounds__(256, 1)
    sparse_moe_prefill_q8_gate_up_kernel(const __nv_bfloat16* rows_in, const int* expert_offsets,
                                         Planes gate_up, __nv_bfloat16* out, int n, const int* control) {
  if (kGuarded || !kDense) {
    if (control[0] < 0) return;
  }
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const int c = blockIdx.x;
  int first, last;
  std::int64_t base_row = 0;
  if constexpr (kDense) {
    first = 64 * blockIdx.y;
    last = min(first + 64, n);
  } else {
    const int e = blockIdx.y;
    first = expert_offsets[e];
    last = expert_offsets[e + 1];
    base_row = 1024ll * e;
  }
  for (int q = warp; q < (last - first) * 32; q += 8) {
    const int p = first + q / 32, i = 32 * c + q % 32;
    const __nv_bfloat16* xt = rows_in + static_cast<std::int64_t>(p) * kHidden;
    const float g = bf16_weight_dot<Q8Codec>(gate_up, base_row + i, kHidden, xt, lane);
    const float u = bf16_weight_dot<Q8Codec>(gate_up, base_row + 512 + i, kHidden, xt, lane);
    if (lane == 0)
      out[static_cast<std::int64_t>(p) * kIntermediate + i] = __float2bfloat16_rn(silu_mul(g, u));
  }
}

template <typename Codec, int kWarps, int kTile>
__global__ void __launch_bounds__(kWarps * 32, 3)
    sparse_moe_prefill_qx_down_kernel(const __nv_bfloat16* routed_act, const int* expert_offsets,
                                      const int* tile_experts, const int* tile_rows, const int* control,
                                      Planes down, __nv_bfloat16* expert_rows) {
  const int tiles = control[0];
  if (tiles <= 0) return;
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  for (std::int64_t w = blockIdx.x; w < static_cast<std::int64_t>(tiles) * 32; w += gridDim.x) {
    const int k = static_cast<int>(w / 32), h0 = 64 * static_cast<int>(w % 32);
    const int e = tile_experts[k];
    const int r0 = expert_offsets[e] + tile_rows[k];
    const int rows = min(r0 + kTile, expert_offsets[e + 1]) - r0;
    for (int q = warp; q < rows * 64; q += kWarps) {
      const int p = r0 + q / 64, h = h0 + q % 64;
      const float d = bf16_weight_dot<Codec>(down, 2048ll * e + h, kIntermediate,
                                             routed_act + static_cast<std::int64_t>(p) * kIntermediate, lane);
      if (lane == 0) expert_rows[static_cast<std::int64_t>(p) * kHidden + h] = __float2bfloat16_rn(d);
    }
  }
}

// Grouped: routed down outputs per row. Dense: the shared down projection and
// the final combine destination = BF16(d x shared_scale + (dest + accum)).
template <bool kDense, bool kGuarded>
__global__ void __launch_bounds__(256, 1)
    sparse_moe_prefill_q8_down_kernel(const __nv_bfloat16* act, const int* expert_offsets, Planes down,
                                      __nv_bfloat16* expert_rows, const float* accum,
                                      const float* shared_scale, __nv_bfloat16* destination, int n,
                                      const int* control) {
  if (kGuarded || !kDense) {
    if (control[0] < 0) return;
  }
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const int h0 = 64 * blockIdx.x;
  int first, last;
  std::int64_t base_row = 0;
  if constexpr (kDense) {
    first = 64 * blockIdx.y;
    last = min(first + 64, n);
  } else {
    const int e = blockIdx.y;
    first = expert_offsets[e];
    last = expert_offsets[e + 1];
    base_row = 2048ll * e;
  }
  for (int q = warp; q < (last - first) * 64; q += 8) {
    const int p = first + q / 64, h = h0 + q % 64;
    const float d = bf16_weight_dot<Q8Codec>(down, base_row + h, kIntermediate,
                                             act + static_cast<std::int64_t>(p) * kIntermediate, lane);
    if (lane != 0) continue;
    const std::int64_t at = static_cast<std::int64_t>(p) * kHidden + h;
    if constexpr (kDense) {
      const float residual = __bfloat162float(destination[at]) + accum[at];
      destination[at] = __float2bfloat16_rn(fmaf(d, shared_scale[p], residual));
    } else {
      expert_rows[at] = __float2bfloat16_rn(d);
    }
  }
}

template <bool kGuarded>
__global__ void __launch_bounds__(256)
    sparse_moe_prefill_reduce_kernel(const __nv_bfloat16* expert_rows, const int* slot_position,
                                     const float* alpha, float* accum, const int* control) {
  if constexpr (kGuarded) {
    if (control[0] < 0) return;
  }
  __shared__ int rows[kTopK];
  __shared__ float weights[kTopK];
  const int t = blockIdx.x;
  if (threadIdx.x < kTopK) {
    rows[threadIdx.x] = slot_position[8 * t + threadIdx.x];
    weights[threadIdx.x] = alpha[8 * t + threadIdx.x];
  }
  __syncthreads();
#pragma unroll
  for (int m = 0; m < 8; ++m) {
    const int h = 8 * threadIdx.x + m;
    float acc = 0.0f;
#pragma unroll
    for (int j = 0; j < kTopK; ++j) {
      acc = fmaf(weights[j], __bfloat162float(expert_rows[static_cast<std::int64_t>(rows[j]) * kHidden + h]),
                 acc);
    }
    accum[static_cast<std::int64_t>(t) * kHidden + h] = acc;
  }
}

}  // namespace ops::moe_kernel

namespace ops::detail {
namespace {

using namespace ops::moe_kernel;

Planes planes(const drelix::Weight& w) {
  return Planes{reinterpret_cast<const std::uint8_t*>(w.qdata), reinterpret_cast<const std::uint8_t*>(w.high),
                reinterpret_cast<const __half*>(w.scales)};
}

template <typename T>
T* at(const drelix::Tensor& t) {
  return reinterpret_cast<T*>(t.data);
}

unsigned grouped_grid(int n, int tile, int per_tile) {
  return static_cast<unsigned>(std::min<long long>((8ll * n / tile + kExperts) * per_tile, kGridCap));
}

template <typename Codec>
void qx_down(const SparseMoePrefillWorkspace& ws, const drelix::Weight& down, int n, cudaStream_t stream) {
  const auto* act = at<const __nv_bfloat16>(ws.routed_act);
  if (n < 768) {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_qx_down_kernel<Codec, 4, 32>, grouped_grid(n, 32, 32), 128,
                               0, stream, act, at<const int>(ws.expert_offsets),
                               at<const int>(ws.tile_experts), at<const int>(ws.tile_rows),
                               at<const int>(ws.control), planes(down), at<__nv_bfloat16>(ws.expert_rows));
  } else {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_qx_down_kernel<Codec, 8, 64>, grouped_grid(n, 64, 32), 256,
                               0, stream, act, at<const int>(ws.expert_offsets),
                               at<const int>(ws.tile_experts), at<const int>(ws.tile_rows),
                               at<const int>(ws.control), planes(down), at<__nv_bfloat16>(ws.expert_rows));
  }
  CUDA_CHECK(cudaGetLastError());
}

void run_chunk(const drelix::Tensor& x, const ops::SparseMoeWeights& w, const drelix::Tensor& d,
               const SparseMoePrefillWorkspace& ws, int n, cudaStream_t stream) {
  using drelix::QType;
  const QType gate_up = w.routed_gate_up.qtype;
  const QType down = w.routed_down.qtype;
  const bool flag = (down == QType::Q5_G64_FP16 && n >= 47 && n <= 51) ||
                    (down == QType::Q6_G64_FP16 && n >= 47 && n <= 52);
  const int blocks = (n + 7) / 8;
  const int tile = n < 768 ? 32 : 64;
  const auto* xs = at<const __nv_bfloat16>(x);
  auto* dest = at<__nv_bfloat16>(d);
  const int* control = at<const int>(ws.control);

  ::ops::cuda::launch_kernel(
      sparse_moe_prefill_router_mma_kernel, dim3(17, static_cast<unsigned>((n + 63) / 64)), 256, 0, stream,
      xs, reinterpret_cast<const __nv_bfloat16*>(w.router_shared_gate.qdata), at<float>(ws.logits), n);
  CUDA_CHECK(cudaGetLastError());
  ::ops::cuda::launch_kernel(sparse_moe_prefill_select_count_kernel, blocks, 256, 0, stream,
                             at<const float>(ws.logits), at<int>(ws.ids), at<float>(ws.alpha),
                             at<float>(ws.shared_scale), at<int>(ws.slot_rank), at<int>(ws.block_counts), n);
  CUDA_CHECK(cudaGetLastError());
  ::ops::cuda::launch_kernel(sparse_moe_prefill_scan_kernel, 1, 256, 0, stream,
                             at<const int>(ws.block_counts), at<int>(ws.block_bases),
                             at<int>(ws.expert_offsets), at<int>(ws.tile_experts), at<int>(ws.tile_rows),
                             at<int>(ws.control), blocks, tile, n, flag);
  CUDA_CHECK(cudaGetLastError());
  if (flag) {
    auto* act = at<float>(ws.expert_rows);
    launch_small_t_d3(x, w, at<const int>(ws.ids), act, n, 1, stream, control);
    launch_small_t_d4(w, d, at<const int>(ws.ids), at<const float>(ws.alpha),
                      at<const float>(ws.shared_scale), act, n, 2, control, stream);
  }
  const int slots = 8 * n;
  if (gate_up == QType::Q4_G64_FP16) {
    const unsigned grid = static_cast<unsigned>((slots + 255) / 256);
    if (flag) {
      ::ops::cuda::launch_kernel(sparse_moe_prefill_index_kernel<true>, grid, 256, 0, stream,
                                 at<const int>(ws.ids), at<const int>(ws.slot_rank),
                                 at<int>(ws.slot_position), at<const int>(ws.block_bases),
                                 at<int>(ws.position_token), slots, control);
    } else {
      ::ops::cuda::launch_kernel(sparse_moe_prefill_index_kernel<false>, grid, 256, 0, stream,
                                 at<const int>(ws.ids), at<const int>(ws.slot_rank),
                                 at<int>(ws.slot_position), at<const int>(ws.block_bases),
                                 at<int>(ws.position_token), slots, control);
    }
    CUDA_CHECK(cudaGetLastError());
    const auto args = [&](auto kernel, unsigned g, unsigned b) {
      ::ops::cuda::launch_kernel(kernel, g, b, 0, stream, xs, at<const int>(ws.position_token),
                                 at<const int>(ws.expert_offsets), at<const int>(ws.tile_experts),
                                 at<const int>(ws.tile_rows), control, planes(w.routed_gate_up),
                                 at<__nv_bfloat16>(ws.routed_act));
      CUDA_CHECK(cudaGetLastError());
    };
    if (n < 768) {
      args(sparse_moe_prefill_q4_gate_up_kernel<4, 32, 2, 2>, grouped_grid(n, 32, 16), 128);
      args(sparse_moe_prefill_q4_gate_up_kernel<4, 32, 6, 1>, grouped_grid(n, 32, 16), 128);
    } else {
      args(sparse_moe_prefill_q4_gate_up_kernel<8, 64, 2, 0>, grouped_grid(n, 64, 16), 256);
    }
  } else if (gate_up == QType::Q8_G32_FP16) {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_gather_kernel, slots, 256, 0, stream, xs,
                               at<const int>(ws.ids), at<const int>(ws.slot_rank), at<int>(ws.slot_position),
                               at<const int>(ws.block_bases), at<__nv_bfloat16>(ws.expert_rows));
    CUDA_CHECK(cudaGetLastError());
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_gate_up_kernel<false, false>, dim3(16, kExperts), 256, 0,
                               stream, at<const __nv_bfloat16>(ws.expert_rows),
                               at<const int>(ws.expert_offsets), planes(w.routed_gate_up),
                               at<__nv_bfloat16>(ws.routed_act), n, control);
    CUDA_CHECK(cudaGetLastError());
  } else {
    throw std::invalid_argument("sparse_moe prefill: unsupported gate/up codec");
  }
  const dim3 dense_gate_up(16, static_cast<unsigned>((n + 63) / 64));
  if (flag) {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_gate_up_kernel<true, true>, dense_gate_up, 256, 0,
                               stream, xs, nullptr, planes(w.shared_gate_up),
                               at<__nv_bfloat16>(ws.shared_act), n, control);
  } else {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_gate_up_kernel<true, false>, dense_gate_up, 256, 0,
                               stream, xs, nullptr, planes(w.shared_gate_up),
                               at<__nv_bfloat16>(ws.shared_act), n, control);
  }
  CUDA_CHECK(cudaGetLastError());
  if (down == QType::Q5_G64_FP16) {
    qx_down<Q5Codec>(ws, w.routed_down, n, stream);
  } else if (down == QType::Q6_G64_FP16) {
    qx_down<Q6Codec>(ws, w.routed_down, n, stream);
  } else if (down == QType::Q8_G32_FP16) {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_down_kernel<false, false>, dim3(32, kExperts), 256, 0,
                               stream, at<const __nv_bfloat16>(ws.routed_act),
                               at<const int>(ws.expert_offsets), planes(w.routed_down),
                               at<__nv_bfloat16>(ws.expert_rows), nullptr, nullptr, nullptr, n, control);
    CUDA_CHECK(cudaGetLastError());
  } else {
    throw std::invalid_argument("sparse_moe prefill: unsupported down codec");
  }
  if (flag) {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_reduce_kernel<true>, n, 256, 0, stream,
                               at<const __nv_bfloat16>(ws.expert_rows), at<const int>(ws.slot_position),
                               at<const float>(ws.alpha), at<float>(ws.accum), control);
  } else {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_reduce_kernel<false>, n, 256, 0, stream,
                               at<const __nv_bfloat16>(ws.expert_rows), at<const int>(ws.slot_position),
                               at<const float>(ws.alpha), at<float>(ws.accum), control);
  }
  CUDA_CHECK(cudaGetLastError());
  const dim3 dense_down(32, static_cast<unsigned>((n + 63) / 64));
  if (flag) {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_down_kernel<true, true>, dense_down, 256, 0, stream,
                               at<const __nv_bfloat16>(ws.shared_act), nullptr, planes(w.shared_down),
                               nullptr, at<const float>(ws.accum), at<const float>(ws.shared_scale), dest, n,
                               control);
  } else {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_down_kernel<true, false>, dense_down, 256, 0, stream,
                               at<const __nv_bfloat16>(ws.shared_act), nullptr, planes(w.shared_down),
                               nullptr, at<const float>(ws.accum), at<const float>(ws.shared_scale), dest, n,
                               control);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace

void launch_sparse_moe_prefill(const SparseMoeGeometry& geometry, const drelix::Tensor& x,
                               const ops::SparseMoeWeights& weights, const drelix::Tensor& destination,
                               const SparseMoePrefillPlan& plan, const SparseMoePrefillWorkspace& workspace,
                               cudaStream_t stream) {
  if (x.ne[1] != plan.T || destination.ne[1] != plan.T || plan.max_tokens < 1) {
    throw std::invalid_argument("sparse_moe prefill: launch plan does not match tensors");
  }
  if (!(geometry == SparseMoeGeometry{}))
    throw std::logic_error("sparse_moe: kernels exist for the fixed geometry only");
  for (std::int32_t c = 0; c < plan.T; c += plan.max_tokens) {
    const std::int32_t n = std::min(plan.max_tokens, plan.T - c);
    run_chunk(x.slice(1, c, n), weights, destination.slice(1, c, n), workspace, n, stream);
  }
}

}  // namespace ops::detail
