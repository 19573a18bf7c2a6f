// Prefill route of ops::sparse_moe on the GPU: per chunk, the router, the
// per-block top-8 selection with slot ranks, the scan into expert order and
// row tiles, then gate/up and down over the rows of each expert (each
// expert's weights read once per tile of rows), the shared expert as a dense
// product, and the combine into the destination. For Q4 profiles in the
// fallback window the guarded small-T kernels are launched as well; the
// control word picks one way on the device.
//
// The router and every gate/up and down product run on BF16 tensor cores
// (prefill_mma.cuh): exact integer codes with a per-group fold for Q4
// gate/up, BF16 weights for Q8 and every down projection, FP32 sums, BF16
// activations and routed outputs.
#include <cuda_runtime.h>

#include <algorithm>
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/sparse_moe/common/sparse_moe_device.cuh"
#include "ops/sparse_moe/prefill/prefill_mma.cuh"
#include "ops/sparse_moe/small_t/sparse_moe_small_t.h"
#include "ops/sparse_moe/sparse_moe_launch.h"

namespace ops::moe_kernel {

inline constexpr int kLogitPitch = 260;
inline constexpr int kGridCap = 5440;

// Router logits: block (bx, by) computes rows 16 bx .. + 15 for tokens
// 64 by .. + 63, warp w the tokens 8w .. 8w + 7; K in 32 steps of 64 through
// two stages of a 16 x 64 weight tile and a 64 x 64 token tile (16-byte
// chunk c of row r at chunk c ^ (r % 8)). Rows >= 257 and tokens >= n read
// zeros and are not stored.
__global__ void __launch_bounds__(256, 2)
    sparse_moe_prefill_router_mma_kernel(const __nv_bfloat16* x, const __nv_bfloat16* router, float* logits,
                                         int n) {
  constexpr int kWeightBytes = 16 * 128;
  constexpr int kStageBytes = kWeightBytes + 64 * 128;
  __shared__ __align__(16) unsigned char stages[2][kStageBytes];
  const int tid = static_cast<int>(threadIdx.x);
  const int warp = tid / 32, lane = tid % 32;
  const int r0 = 16 * static_cast<int>(blockIdx.x);
  const int t0 = 64 * static_cast<int>(blockIdx.y);
  auto issue = [&](int step) {
    unsigned char* stage = stages[step % 2];
    for (int m = tid; m < 80 * 8; m += 256) {
      const int row = m / 8, piece = m % 8;
      const bool weight = row < 16;
      const int local = weight ? row : row - 16;
      const std::int64_t source_row = weight ? r0 + local : t0 + local;
      const bool real = weight ? source_row < kRouterRows : source_row < n;
      const __nv_bfloat16* base = weight ? router : x;
      void* destination = stage + (weight ? 0 : kWeightBytes) + local * 128 + 16 * (piece ^ (local % 8));
      ::ops::cp_async_zfill<16>(destination, base + (real ? source_row * kHidden + step * 64 + 8 * piece : 0),
                                real ? 16u : 0u);
    }
    ::ops::cp_commit();
  };
  float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  issue(0);
  for (int step = 0; step < kHidden / 64; ++step) {
    ::ops::cp_wait<0>();
    __syncthreads();
    if (step + 1 < kHidden / 64) issue(step + 1);
    const unsigned char* stage = stages[step % 2];
    for (int kk = 0; kk < 64; kk += 16) {
      const int mat = lane / 8;
      std::uint32_t a[4];
      const int a_row = lane % 8 + 8 * (mat % 2);
      ::ops::ldmatrix_x4(a, ::ops::smem_addr(stage + a_row * 128 + 16 * ((kk / 8 + mat / 2) ^ (a_row % 8))));
      std::uint32_t b[2];
      const int b_row = 8 * warp + lane % 8;
      ::ops::ldmatrix_x2(b, ::ops::smem_addr(stage + kWeightBytes + b_row * 128 +
                                             16 * ((kk / 8 + (lane / 8) % 2) ^ (b_row % 8))));
      ::ops::mma_bf16(d, a, b);
    }
  }
  const int g = lane / 4, q = lane % 4;
  for (int j = 0; j < 4; ++j) {
    const int r = r0 + g + 8 * (j / 2);
    const int t = t0 + 8 * warp + 2 * q + j % 2;
    if (r < kRouterRows && t < n) logits[static_cast<std::int64_t>(t) * kLogitPitch + r] = d[j];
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
    const int add = static_cast<int>(threadIdx.x) >= d ? buffer[threadIdx.x - d] : 0;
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

// Gate/up epilogue of a tile whose weight rows alternate 16 gate and 16 up
// rows: act[row][i] = BF16(silu(g) x u) for intermediate i = i0 + 16 (w % 2)
// + fragment row, activation row 16 (w / 2) + 8 n + fragment column.
template <typename Store>
__device__ __forceinline__ void gate_up_epilogue(const float (&acc)[2][2][4], int rows, Store store) {
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int g = lane / 4, q = lane % 4;
  for (int n = 0; n < 2; ++n) {
    for (int j = 0; j < 4; ++j) {
      const int row = 16 * (warp / 2) + 8 * n + 2 * q + j % 2;
      if (row < rows) store(row, 16 * (warp % 2) + g + 8 * (j / 2), silu_mul(acc[0][n][j], acc[1][n][j]));
    }
  }
}

// Tile row r of a gate/up tile of intermediate columns [i0, i0 + 32) of the
// expert whose gate rows start at `base`.
__device__ __forceinline__ std::int64_t gate_up_row(std::int64_t base, int i0, int r) {
  const int block = r / 16;
  return base + (block % 2 ? kIntermediate : 0) + i0 + 16 * (block / 2) + r % 16;
}

// Down epilogue: output column h0 + 16 (2 (w % 2) + m) + fragment row of
// activation row 16 (w / 2) + 8 n + fragment column.
template <typename Store>
__device__ __forceinline__ void down_epilogue(const float (&acc)[2][2][4], int rows, Store store) {
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int g = lane / 4, q = lane % 4;
  for (int m = 0; m < 2; ++m) {
    for (int n = 0; n < 2; ++n) {
      for (int j = 0; j < 4; ++j) {
        const int row = 16 * (warp / 2) + 8 * n + 2 * q + j % 2;
        if (row < rows) store(row, 16 * (2 * (warp % 2) + m) + g + 8 * (j / 2), acc[m][n][j]);
      }
    }
  }
}

// Route 2 works when 4 x tiles >= 7 x active experts, route 1 otherwise,
// route 0 (long runs) whenever there are tiles.
template <int kWarps, int kTile, int kStages, int kRoute>
__global__ void __launch_bounds__(kWarps * 32, 3)
    sparse_moe_prefill_q4_gate_up_kernel(const __nv_bfloat16* x, const int* position_token,
                                         const int* expert_offsets, const int* tile_experts,
                                         const int* tile_rows, const int* control, Planes gate_up,
                                         __nv_bfloat16* routed_act) {
  static_assert(kTile == 8 * kWarps, "two 8-row activation blocks per warp pair");
  using Tile = MmaTile<4, kHidden, kTile, kStages, true>;
  const int tiles = control[0];
  if (tiles <= 0) return;
  if (kRoute == 2 && !(4 * tiles >= 7 * control[1])) return;
  if (kRoute == 1 && !(4 * tiles < 7 * control[1])) return;
  unsigned char* shared = ::ops::dynamic_shared<unsigned char>();
  for (std::int64_t w = blockIdx.x; w < static_cast<std::int64_t>(tiles) * 16; w += gridDim.x) {
    const int k = static_cast<int>(w / 16), c = static_cast<int>(w % 16);
    const int e = tile_experts[k];
    const int r0 = expert_offsets[e] + tile_rows[k];
    const int rows = min(r0 + kTile, expert_offsets[e + 1]) - r0;
    float acc[2][2][4];
    Tile::run(
        shared, gate_up.code, nullptr, gate_up.scales,
        [&](int r) { return gate_up_row(1024ll * e, 32 * c, r); },
        [&](int r) -> const __nv_bfloat16* {
          return r < rows ? x + static_cast<std::int64_t>(position_token[r0 + r]) * kHidden : nullptr;
        },
        rows, acc);
    gate_up_epilogue(acc, rows, [&](int row, int i, float a) {
      routed_act[static_cast<std::int64_t>(r0 + row) * kIntermediate + 32 * c + i] = __float2bfloat16_rn(a);
    });
  }
}

// Grouped (routed, from the gathered rows) or dense (shared, from x) Q8 gate/up.
template <bool kDense, bool kGuarded>
__global__ void __launch_bounds__(256, 1)
    sparse_moe_prefill_q8_gate_up_kernel(const __nv_bfloat16* rows_in, const int* expert_offsets,
                                         Planes gate_up, __nv_bfloat16* out, int n, const int* control) {
  using Tile = MmaTile<8, kHidden, 64, 2, false>;
  if (kGuarded || !kDense) {
    if (control[0] < 0) return;
  }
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
  unsigned char* shared = ::ops::dynamic_shared<unsigned char>();
  for (int r0 = first; r0 < last; r0 += 64) {
    const int rows = min(64, last - r0);
    float acc[2][2][4];
    Tile::run(
        shared, gate_up.code, nullptr, gate_up.scales,
        [&](int r) { return gate_up_row(base_row, 32 * c, r); },
        [&](int r) -> const __nv_bfloat16* {
          return r < rows ? rows_in + static_cast<std::int64_t>(r0 + r) * kHidden : nullptr;
        },
        rows, acc);
    gate_up_epilogue(acc, rows, [&](int row, int i, float a) {
      out[static_cast<std::int64_t>(r0 + row) * kIntermediate + 32 * c + i] = __float2bfloat16_rn(a);
    });
  }
}

// The MMA forms of the Q5 and Q6 down codecs.
struct Q5DownMma {
  static constexpr int kBits = 5;
};
struct Q6DownMma {
  static constexpr int kBits = 6;
};

template <typename Codec, int kWarps, int kTile>
__global__ void __launch_bounds__(kWarps * 32, 3)
    sparse_moe_prefill_qx_down_kernel(const __nv_bfloat16* routed_act, const int* expert_offsets,
                                      const int* tile_experts, const int* tile_rows, const int* control,
                                      Planes down, __nv_bfloat16* expert_rows) {
  static_assert(kTile == 8 * kWarps, "two 8-row activation blocks per warp pair");
  using Tile = MmaTile<Codec::kBits, kIntermediate, kTile, 2, false>;
  const int tiles = control[0];
  if (tiles <= 0) return;
  unsigned char* shared = ::ops::dynamic_shared<unsigned char>();
  for (std::int64_t w = blockIdx.x; w < static_cast<std::int64_t>(tiles) * 32; w += gridDim.x) {
    const int k = static_cast<int>(w / 32), h0 = 64 * static_cast<int>(w % 32);
    const int e = tile_experts[k];
    const int r0 = expert_offsets[e] + tile_rows[k];
    const int rows = min(r0 + kTile, expert_offsets[e + 1]) - r0;
    float acc[2][2][4];
    Tile::run(
        shared, down.code, down.high, down.scales, [&](int r) { return 2048ll * e + h0 + r; },
        [&](int r) -> const __nv_bfloat16* {
          return r < rows ? routed_act + static_cast<std::int64_t>(r0 + r) * kIntermediate : nullptr;
        },
        rows, acc);
    down_epilogue(acc, rows, [&](int row, int h, float d) {
      expert_rows[static_cast<std::int64_t>(r0 + row) * kHidden + h0 + h] = __float2bfloat16_rn(d);
    });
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
  using Tile = MmaTile<8, kIntermediate, 64, 2, false>;
  if (kGuarded || !kDense) {
    if (control[0] < 0) return;
  }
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
  unsigned char* shared = ::ops::dynamic_shared<unsigned char>();
  for (int r0 = first; r0 < last; r0 += 64) {
    const int rows = min(64, last - r0);
    float acc[2][2][4];
    Tile::run(
        shared, down.code, nullptr, down.scales, [&](int r) { return base_row + h0 + r; },
        [&](int r) -> const __nv_bfloat16* {
          return r < rows ? act + static_cast<std::int64_t>(r0 + r) * kIntermediate : nullptr;
        },
        rows, acc);
    down_epilogue(acc, rows, [&](int row, int h, float d) {
      const std::int64_t at = static_cast<std::int64_t>(r0 + row) * kHidden + h0 + h;
      if constexpr (kDense) {
        const float residual = __bfloat162float(destination[at]) + accum[at];
        destination[at] = __float2bfloat16_rn(fmaf(d, shared_scale[r0 + row], residual));
      } else {
        expert_rows[at] = __float2bfloat16_rn(d);
      }
    });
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

template <typename T>
T* at(const drelix::Tensor& t) {
  return reinterpret_cast<T*>(t.data);
}

constexpr std::size_t kQ8GateUpShared = MmaTile<8, kHidden, 64, 2, false>::kSharedBytes;
constexpr std::size_t kQ8DownShared = MmaTile<8, kIntermediate, 64, 2, false>::kSharedBytes;

unsigned grouped_grid(int n, int tile, int per_tile) {
  return static_cast<unsigned>(std::min<long long>((8ll * n / tile + kExperts) * per_tile, kGridCap));
}

template <typename Codec>
void qx_down(const SparseMoePrefillWorkspace& ws, const drelix::Weight& down, int n, cudaStream_t stream) {
  const auto* act = at<const __nv_bfloat16>(ws.routed_act);
  if (n < 768) {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_qx_down_kernel<Codec, 4, 32>, grouped_grid(n, 32, 32), 128,
                               MmaTile<Codec::kBits, kIntermediate, 32, 2, false>::kSharedBytes, stream, act,
                               at<const int>(ws.expert_offsets), at<const int>(ws.tile_experts),
                               at<const int>(ws.tile_rows), at<const int>(ws.control), planes(down),
                               at<__nv_bfloat16>(ws.expert_rows));
  } else {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_qx_down_kernel<Codec, 8, 64>, grouped_grid(n, 64, 32), 256,
                               MmaTile<Codec::kBits, kIntermediate, 64, 2, false>::kSharedBytes, stream, act,
                               at<const int>(ws.expert_offsets), at<const int>(ws.tile_experts),
                               at<const int>(ws.tile_rows), at<const int>(ws.control), planes(down),
                               at<__nv_bfloat16>(ws.expert_rows));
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
    const auto args = [&](auto kernel, unsigned g, unsigned b, int shared_bytes) {
      ::ops::cuda::launch_kernel(kernel, g, b, static_cast<std::size_t>(shared_bytes), stream, xs,
                                 at<const int>(ws.position_token), at<const int>(ws.expert_offsets),
                                 at<const int>(ws.tile_experts), at<const int>(ws.tile_rows), control,
                                 planes(w.routed_gate_up), at<__nv_bfloat16>(ws.routed_act));
      CUDA_CHECK(cudaGetLastError());
    };
    if (n < 768) {
      args(sparse_moe_prefill_q4_gate_up_kernel<4, 32, 2, 2>, grouped_grid(n, 32, 16), 128,
           MmaTile<4, kHidden, 32, 2, true>::kSharedBytes);
      args(sparse_moe_prefill_q4_gate_up_kernel<4, 32, 6, 1>, grouped_grid(n, 32, 16), 128,
           MmaTile<4, kHidden, 32, 6, true>::kSharedBytes);
    } else {
      args(sparse_moe_prefill_q4_gate_up_kernel<8, 64, 2, 0>, grouped_grid(n, 64, 16), 256,
           MmaTile<4, kHidden, 64, 2, true>::kSharedBytes);
    }
  } else if (gate_up == QType::Q8_G32_FP16) {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_gather_kernel, slots, 256, 0, stream, xs,
                               at<const int>(ws.ids), at<const int>(ws.slot_rank), at<int>(ws.slot_position),
                               at<const int>(ws.block_bases), at<__nv_bfloat16>(ws.expert_rows));
    CUDA_CHECK(cudaGetLastError());
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_gate_up_kernel<false, false>, dim3(16, kExperts), 256,
                               kQ8GateUpShared, stream, at<const __nv_bfloat16>(ws.expert_rows),
                               at<const int>(ws.expert_offsets), planes(w.routed_gate_up),
                               at<__nv_bfloat16>(ws.routed_act), n, control);
    CUDA_CHECK(cudaGetLastError());
  } else {
    throw std::invalid_argument("sparse_moe prefill: unsupported gate/up codec");
  }
  const dim3 dense_gate_up(16, static_cast<unsigned>((n + 63) / 64));
  if (flag) {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_gate_up_kernel<true, true>, dense_gate_up, 256,
                               kQ8GateUpShared, stream, xs, nullptr, planes(w.shared_gate_up),
                               at<__nv_bfloat16>(ws.shared_act), n, control);
  } else {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_gate_up_kernel<true, false>, dense_gate_up, 256,
                               kQ8GateUpShared, stream, xs, nullptr, planes(w.shared_gate_up),
                               at<__nv_bfloat16>(ws.shared_act), n, control);
  }
  CUDA_CHECK(cudaGetLastError());
  if (down == QType::Q5_G64_FP16) {
    qx_down<Q5DownMma>(ws, w.routed_down, n, stream);
  } else if (down == QType::Q6_G64_FP16) {
    qx_down<Q6DownMma>(ws, w.routed_down, n, stream);
  } else if (down == QType::Q8_G32_FP16) {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_down_kernel<false, false>, dim3(32, kExperts), 256,
                               kQ8DownShared, stream, at<const __nv_bfloat16>(ws.routed_act),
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
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_down_kernel<true, true>, dense_down, 256, kQ8DownShared,
                               stream, at<const __nv_bfloat16>(ws.shared_act), nullptr, planes(w.shared_down),
                               nullptr, at<const float>(ws.accum), at<const float>(ws.shared_scale), dest, n,
                               control);
  } else {
    ::ops::cuda::launch_kernel(sparse_moe_prefill_q8_down_kernel<true, false>, dense_down, 256, kQ8DownShared,
                               stream, at<const __nv_bfloat16>(ws.shared_act), nullptr, planes(w.shared_down),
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
