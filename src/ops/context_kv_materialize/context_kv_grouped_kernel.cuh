#pragma once
// The grouped kernels of the context KV materialisation (Q8 weights, up to
// 16 or 24 grid rows): block (x, y, z) projects the 16 output features
// [16 x, 16 x + 16) of the grid rows [y * RowsPerBlock, ...) with layer
// z / 2's key (z even) or value (z odd) weight. Per step of 256 input
// features (8 scale groups of 32):
//   - the context rows (zero for invalid rows) go to shared memory by
//     cp.async, the step's FP16 scales as FP32;
//   - warp w forms group w's partial sums with BF16 m16n8k16 MMA on a fresh
//     FP32 accumulator, the codes converted exactly to BF16 straight into
//     the A fragments, the rows by ldmatrix;
//   - each thread then adds the 8 groups of its outputs in index order,
//     y += partial * scale, as in context_kv_math.h.
// Values are stored in the cache, keys in the workspace. Static shared
// memory: the row tile (12288 bytes), the partials (12288) and the scales
// (512). Included only by the context KV launchers.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/context_kv_materialize/context_kv_kernels.cuh"

namespace ops::kernel::context_kv {

inline constexpr int kGroupedFeatures = 16;
inline constexpr int kGroupedStep = 256;  // input features per step
inline constexpr int kGroupedGroups = kGroupedStep / 32;

// Two adjacent Q8 codes as a BF16 pair (exact conversions).
__device__ __forceinline__ std::uint32_t q8_pair_bf16(const std::int8_t* codes) {
  const auto bits = load_vec<std::uint16_t>(codes);
  const auto lo = static_cast<std::int8_t>(bits & 0xffu);
  const auto hi = static_cast<std::int8_t>(bits >> 8);
  return static_cast<std::uint32_t>(drelix::float_to_bf16(static_cast<float>(lo))) |
         (static_cast<std::uint32_t>(drelix::float_to_bf16(static_cast<float>(hi))) << 16);
}

template <int RowsPerBlock, int Warps>
__global__ void __launch_bounds__(32 * Warps)
    context_kv_grouped_kernel(detail::ContextKVOperands o, detail::DeviceLayers layers, float* workspace,
                              int rows) {
  static_assert(Warps == kGroupedGroups, "one warp per scale group of a step");
  constexpr int kThreads = 32 * Warps;
  constexpr int kTiles = RowsPerBlock / 8;
  constexpr int kChunks = kGroupedStep / 8;  // 16-byte chunks of a staged row
  constexpr int kXItems = RowsPerBlock * kChunks / kThreads;
  constexpr int kOutputs = kGroupedFeatures * RowsPerBlock;
  constexpr int kOwned = (kOutputs + kThreads - 1) / kThreads;
  static_assert(RowsPerBlock * kChunks % kThreads == 0, "row tile shape");
  __shared__ __align__(16) std::uint16_t x_s[24 * kGroupedStep];
  __shared__ float parts[Warps][kGroupedFeatures][24];
  __shared__ float sc[kGroupedFeatures][kGroupedGroups];

  const int layer = static_cast<int>(blockIdx.z) / 2;
  const bool values = (blockIdx.z % 2) != 0;
  const detail::ContextKVDeviceLayer& l = layers.layer[layer];
  const auto* codes = reinterpret_cast<const std::int8_t*>(values ? l.value_codes : l.key_codes);
  const auto* scales = reinterpret_cast<const std::uint16_t*>(values ? l.value_scales : l.key_scales);
  const float factor = values ? l.value_factor : l.key_factor;
  const auto* context = reinterpret_cast<const std::uint16_t*>(o.context);
  const int tid = static_cast<int>(threadIdx.x), warp = tid / 32, lane = tid % 32;
  const int g = lane / 4, q4 = lane % 4;
  const std::int64_t n0 = static_cast<std::int64_t>(blockIdx.x) * kGroupedFeatures;
  const int r0 = static_cast<int>(blockIdx.y) * RowsPerBlock;

  const ContextRowStage<kGroupedStep, kThreads, kXItems> staged(o, r0, rows);

  float y[kOwned] = {};
  for (int k0 = 0; k0 < ckv::kFeatures; k0 += kGroupedStep) {
    staged.issue(x_s, context, k0);
    cp_commit();
    if (tid < kGroupedFeatures * kGroupedGroups) {
      const int f = tid / kGroupedGroups, gi = tid % kGroupedGroups;
      sc[f][gi] = drelix::fp16_to_float(scales[(n0 + f) * (ckv::kFeatures / 32) + k0 / 32 + gi]);
    }
    cp_wait<0>();
    __syncthreads();

    // Group `warp` of the step: 16 features x RowsPerBlock rows.
    float part[kTiles][4] = {};
#pragma unroll
    for (int s = 0; s < 2; ++s) {
      const int col = 32 * warp + 16 * s;
      std::uint32_t a[4];
#pragma unroll
      for (int j = 0; j < 4; ++j) {
        a[j] =
            q8_pair_bf16(codes + (n0 + g + 8 * (j % 2)) * ckv::kFeatures + k0 + col + 2 * q4 + 8 * (j / 2));
      }
#pragma unroll
      for (int nt = 0; nt < kTiles; ++nt) {
        const int r = 8 * nt + lane % 8;
        std::uint32_t b[2];
        ldmatrix_x2(b, smem_addr(x_s + r * kGroupedStep + ((col + 8 * ((lane / 8) % 2)) ^ ((r & 7) << 3))));
        mma_bf16(part[nt], a, b);
      }
    }
    for_each_mma_accumulator<1, kTiles>(
        lane, [&](int, int nt, int e, int row, int column) { parts[warp][row][column] = part[nt][e]; });
    __syncthreads();
#pragma unroll
    for (int j = 0; j < kOwned; ++j) {
      const int i = tid + j * kThreads;
      if (i >= kOutputs) continue;
      const int f = i % kGroupedFeatures, c = i / kGroupedFeatures;
#pragma unroll
      for (int gi = 0; gi < kGroupedGroups; ++gi)
        y[j] = ckv::add_group(y[j], parts[gi][f][c], sc[f][gi], factor);
    }
    __syncthreads();
  }

#pragma unroll
  for (int j = 0; j < kOwned; ++j) {
    const int i = tid + j * kThreads;
    if (i >= kOutputs) continue;
    const int f = i % kGroupedFeatures, r = r0 + i / kGroupedFeatures;
    if (r < rows && row_valid(o, r)) {
      store_projection(o, l, layer, values, workspace, rows, r, static_cast<int>(n0) + f, y[j]);
    }
  }
}

}  // namespace ops::kernel::context_kv
