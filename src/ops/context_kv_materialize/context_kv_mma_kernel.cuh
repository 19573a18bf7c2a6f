#pragma once
// The tensor-core projection kernels of the context KV materialisation.
// Block (x, y, z) projects the output features [x * Rows, (x + 1) * Rows) of
// the grid rows [y * Columns, (y + 1) * Columns) with layer z / 2's key
// (z even) or value (z odd) weight. The block has Rows / 16 warps along the
// features times ColumnWarps along the rows; warp (f, c) owns 16 features and
// Columns / ColumnWarps rows. Per step of BlockK input features:
//   - the context rows (zero for invalid rows), the weight codes and their
//     scales are copied into shared memory by cp.async;
//   - the codes are converted exactly to BF16 in shared memory (rows of
//     BlockK elements, 16-byte chunk c of row r at c ^ (r & 7));
//   - each scale group's partial sums come from BF16 m16n8k16 MMA on a fresh
//     FP32 accumulator (ldmatrix fragments), then y += partial * (scale *
//     factor) as in context_kv_math.h, so groups are added in index order.
// Values are stored at once; keys go to the workspace or, with Rows = 128
// (one head per block), are normalised and rotated in the block from shared
// memory. Included only by the context KV launchers.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "core/nvfp4_weight_scales.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/context_kv_materialize/context_kv_kernels.cuh"

namespace ops::kernel::context_kv {

// Eight weight codes as eight BF16 values (exact conversions).
__device__ __forceinline__ uint4 q8_codes_bf16(std::uint64_t bytes) {
  std::uint32_t w[4];
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    const auto lo = static_cast<std::int8_t>((bytes >> (16 * i)) & 0xffu);
    const auto hi = static_cast<std::int8_t>((bytes >> (16 * i + 8)) & 0xffu);
    w[i] = static_cast<std::uint32_t>(drelix::float_to_bf16(static_cast<float>(lo))) |
           (static_cast<std::uint32_t>(drelix::float_to_bf16(static_cast<float>(hi))) << 16);
  }
  return make_uint4(w[0], w[1], w[2], w[3]);
}
__device__ __forceinline__ uint4 nvfp4_codes_bf16(std::uint32_t bytes) {
  std::uint32_t w[4];
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>((bytes >> (8 * i)) & 0xffu);
    w[i] = static_cast<std::uint32_t>(drelix::float_to_bf16(drelix::e2m1_to_float(byte & 0xfu))) |
           (static_cast<std::uint32_t>(drelix::float_to_bf16(drelix::e2m1_to_float(byte >> 4))) << 16);
  }
  return make_uint4(w[0], w[1], w[2], w[3]);
}

template <bool Nvfp4, int Rows, int Columns, int BlockK, int ColumnWarps>
__device__ __forceinline__ void mma_projection(const detail::ContextKVOperands& o,
                                               const detail::DeviceLayers& layers, float* workspace,
                                               int rows) {
  constexpr int kFeatureWarps = Rows / 16;
  constexpr int kThreads = 32 * kFeatureWarps * ColumnWarps;
  constexpr int kWarpColumns = Columns / ColumnWarps;
  constexpr int kTiles = kWarpColumns / 8;
  constexpr int kGroup = Nvfp4 ? 16 : 32;
  constexpr int kGroups = BlockK / kGroup;                 // scale groups per step
  constexpr int kCodeBytes = Nvfp4 ? BlockK / 2 : BlockK;  // per feature row per step
  constexpr int kScaleBytes = BlockK / 16;                 // BlockK / 32 FP16 or BlockK / 16 E4M3
  constexpr int kChunks = BlockK / 8;                      // 16-byte chunks of a BF16 row
  constexpr int kRowBytes = Nvfp4 ? ckv::kFeatures / 2 : ckv::kFeatures;
  constexpr int kXItems = Columns * kChunks / kThreads;
  static_assert(kTiles % 2 == 0 && Columns * kChunks % kThreads == 0, "tile shape");

  std::uint16_t* const w_s = dynamic_shared<std::uint16_t>();
  std::uint16_t* const x_s = w_s + Rows * BlockK;
  auto* const c_s = reinterpret_cast<std::uint8_t*>(x_s + Columns * BlockK);
  std::uint8_t* const s_s = c_s + Rows * kCodeBytes;

  const int layer = static_cast<int>(blockIdx.z) / 2;
  const bool values = (blockIdx.z % 2) != 0;
  const detail::ContextKVDeviceLayer& l = layers.layer[layer];
  const auto* codes = reinterpret_cast<const std::uint8_t*>(values ? l.value_codes : l.key_codes);
  const auto* scales = reinterpret_cast<const std::uint8_t*>(values ? l.value_scales : l.key_scales);
  const float factor = values ? l.value_factor : l.key_factor;
  const auto* context = reinterpret_cast<const std::uint16_t*>(o.context);
  const int tid = static_cast<int>(threadIdx.x), warp = tid / 32, lane = tid % 32;
  const int g = lane / 4, q4 = lane % 4;
  const int fw = warp % kFeatureWarps, cw = warp / kFeatureWarps;
  const std::int64_t n0 = static_cast<std::int64_t>(blockIdx.x) * Rows;
  const int r0 = static_cast<int>(blockIdx.y) * Columns;

  const ContextRowStage<BlockK, kThreads, kXItems> staged(o, r0, rows);

  float y[kTiles][4] = {};
  for (int k0 = 0; k0 < ckv::kFeatures; k0 += BlockK) {
    staged.issue(x_s, context, k0);
    for (int i = tid; i < Rows * kCodeBytes / 16; i += kThreads) {
      const int f = i / (kCodeBytes / 16), c = i % (kCodeBytes / 16);
      cp_async<16>(c_s + f * kCodeBytes + 16 * c,
                   codes + (n0 + f) * kRowBytes + (Nvfp4 ? k0 / 2 : k0) + 16 * c);
    }
    for (int i = tid; i < Rows * kScaleBytes / 4; i += kThreads) {
      const int f = i / (kScaleBytes / 4), j = i % (kScaleBytes / 4);
      const std::uint64_t offset =
          Nvfp4 ? drelix::nvfp4_weight_scale_offset(n0 + f, k0 + 64 * j, ckv::kFeatures)
                : static_cast<std::uint64_t>((n0 + f) * (ckv::kFeatures / 32) + k0 / 32 + 2 * j) * 2;
      cp_async<4>(s_s + f * kScaleBytes + 4 * j, scales + offset);
    }
    cp_commit();
    cp_wait<0>();
    __syncthreads();
    for (int i = tid; i < Rows * kChunks; i += kThreads) {
      const int f = i / kChunks, c = i % kChunks;
      uint4 bf;
      if constexpr (Nvfp4) {
        bf = nvfp4_codes_bf16(load_vec<std::uint32_t>(c_s + f * kCodeBytes + 4 * c));
      } else {
        bf = q8_codes_bf16(load_vec<std::uint64_t>(c_s + f * kCodeBytes + 8 * c));
      }
      store_vec(w_s + tile_swz<BlockK>(f, 8 * c), bf);
    }
    __syncthreads();

#pragma unroll
    for (int gi = 0; gi < kGroups; ++gi) {
      float part[kTiles][4] = {};
#pragma unroll
      for (int s = 0; s < kGroup / 16; ++s) {
        const int col = 16 * (gi * (kGroup / 16) + s);
        std::uint32_t a[4];
        ldmatrix_x4(a, smem_addr(w_s + tile_swz<BlockK>(16 * fw + lane % 8 + 8 * ((lane / 8) % 2),
                                                        col + 8 * (lane / 16))));
#pragma unroll
        for (int nt = 0; nt < kTiles; nt += 2) {
          std::uint32_t bx[4];
          ldmatrix_x4(bx,
                      smem_addr(x_s + tile_swz<BlockK>(cw * kWarpColumns + 8 * (nt + lane / 16) + lane % 8,
                                                       col + 8 * ((lane / 8) % 2))));
          const std::uint32_t b0[2] = {bx[0], bx[1]};
          const std::uint32_t b1[2] = {bx[2], bx[3]};
          mma_bf16(part[nt], a, b0);
          mma_bf16(part[nt + 1], a, b1);
        }
      }
      float scale[2];
#pragma unroll
      for (int h = 0; h < 2; ++h) {
        const int f = 16 * fw + g + 8 * h;
        scale[h] = Nvfp4 ? drelix::e4m3_to_float(s_s[f * kScaleBytes + gi])
                         : drelix::fp16_to_float(load_vec<std::uint16_t>(s_s + f * kScaleBytes + 2 * gi));
      }
#pragma unroll
      for (int nt = 0; nt < kTiles; ++nt) {
#pragma unroll
        for (int e = 0; e < 4; ++e) y[nt][e] = ckv::add_group(y[nt][e], part[nt][e], scale[e / 2], factor);
      }
    }
    __syncthreads();
  }

  constexpr bool kFusedKeys = Rows == ckv::kHeadDim;
  float* const keys = dynamic_shared<float>();  // [Columns][128] in the fused form
  // Written out rather than through for_each_mma_accumulator: with the
  // helper's coordinates the 64 x 96 BF16 form takes two more registers.
#pragma unroll
  for (int nt = 0; nt < kTiles; ++nt) {
#pragma unroll
    for (int e = 0; e < 4; ++e) {
      const int f = 16 * fw + g + 8 * (e / 2);
      const int c = cw * kWarpColumns + 8 * nt + 2 * q4 + e % 2;
      if (kFusedKeys && !values) {
        keys[c * ckv::kHeadDim + f] = y[nt][e];
      } else if (r0 + c < rows && row_valid(o, r0 + c)) {
        store_projection(o, l, layer, values, workspace, rows, r0 + c, static_cast<int>(n0) + f, y[nt][e]);
      }
    }
  }
  if constexpr (kFusedKeys) {
    if (values) return;  // block-uniform
    __syncthreads();
    store_fused_keys(o, l, keys, static_cast<int>(blockIdx.x), r0, Columns, rows);
  }
}

template <int Rows, int Columns, int BlockK, int ColumnWarps>
__global__ void __launch_bounds__(32 * (Rows / 16) * ColumnWarps)
    context_kv_mma_kernel(detail::ContextKVOperands o, detail::DeviceLayers layers, float* workspace,
                          int rows) {
  mma_projection<false, Rows, Columns, BlockK, ColumnWarps>(o, layers, workspace, rows);
}

template <int Rows, int Columns, int BlockK, int ColumnWarps>
__global__ void __launch_bounds__(32 * (Rows / 16) * ColumnWarps)
    context_kv_mma_nvfp4_kernel(detail::ContextKVOperands o, detail::DeviceLayers layers, float* workspace,
                                int rows) {
  mma_projection<true, Rows, Columns, BlockK, ColumnWarps>(o, layers, workspace, rows);
}

}  // namespace ops::kernel::context_kv
