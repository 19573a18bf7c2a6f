#pragma once
// Device pieces shared by the context KV materialisation kernels: row
// validity, state slots and positions read from device memory, the stores of
// a projected feature (values to the cache, keys to the workspace) and the
// key RMS norm and rotary embedding. Included only by the context KV units.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "core/nvfp4_weight_scales.h"
#include "ops/common/memory.cuh"
#include "ops/common/warp.cuh"
#include "ops/context_kv_materialize/context_kv_materialize_plan.h"
#include "ops/context_kv_materialize/context_kv_math.h"
#include "ops/kv_cache/append/kv_quantize.h"

namespace ops::kernel::context_kv {

namespace ckv = ops::detail::context_kv;

// Row b's state slot and the ring row of a position, both read from device
// memory and checked under emulation.
__device__ __forceinline__ std::int64_t state_slot(const detail::ContextKVOperands& o, std::int64_t b) {
  return checked_device_index(reinterpret_cast<const std::int32_t*>(o.state_slots)[b], o.slots, "state slot");
}
__device__ __forceinline__ std::int32_t checked_position(std::int32_t position) {
  return checked_device_index(position, std::int64_t{INT32_MAX}, "position");
}

// Whether grid row r is one of its lane's valid columns. A lane's count is a
// number of its W columns: one outside [0, W] is a fault under emulation;
// one outside the envelope [lo, hi] skips the lane.
__device__ __forceinline__ bool row_valid(const detail::ContextKVOperands& o, int r) {
  const int n =
      checked_device_index(reinterpret_cast<const std::int32_t*>(o.counts)[r / static_cast<int>(o.hi)],
                           std::int64_t{o.width} + 1, "count");
  return n >= 0 && static_cast<unsigned>(n) >= o.lo && static_cast<unsigned>(n) <= o.hi &&
         r % static_cast<int>(o.hi) < n;
}

// Element index of (row, col) in a swizzled tile of `RowElements`-element
// BF16 rows (16-byte chunk c of row r at c ^ (r & 7)).
template <int RowElements>
__device__ __forceinline__ int tile_swz(int row, int col) {
  return row * RowElements + (col ^ ((row & 7) << 3));
}

// The context rows a block stages per step of `RowElements` input features:
// row chunk i = thread + j * Threads (j < Items) is chunk i % (RowElements /
// 8) of tile row i / (RowElements / 8), grid row r0 + that row. `columns`
// holds each item's context column, -1 for a grid row past `rows` or not
// valid (staged as zeros).
template <int RowElements, int Threads, int Items>
struct ContextRowStage {
  static constexpr int kChunks = RowElements / 8;
  std::int64_t columns[Items];

  __device__ __forceinline__ ContextRowStage(const detail::ContextKVOperands& o, int r0, int rows) {
#pragma unroll
    for (int j = 0; j < Items; ++j) {
      const int r = r0 + (static_cast<int>(threadIdx.x) + j * Threads) / kChunks;
      columns[j] = -1;
      if (r < rows && row_valid(o, r)) {
        columns[j] =
            (r / static_cast<int>(o.hi)) * static_cast<std::int64_t>(o.width) + r % static_cast<int>(o.hi);
      }
    }
  }

  // Issues the copies of input features [k0, k0 + RowElements) of the rows
  // into the swizzled `tile` (not committed).
  __device__ __forceinline__ void issue(std::uint16_t* tile, const std::uint16_t* context, int k0) const {
#pragma unroll
    for (int j = 0; j < Items; ++j) {
      const int i = static_cast<int>(threadIdx.x) + j * Threads, r = i / kChunks, c = i % kChunks;
      const bool real = columns[j] >= 0;
      cp_async_zfill<16>(tile + tile_swz<RowElements>(r, 8 * c),
                         real ? context + columns[j] * ckv::kFeatures + k0 + 8 * c : context,
                         real ? 16u : 0u);
    }
  }
};

// RMS norm and rotary embedding of one head by one warp: lane j holds the
// dimensions 2j, 2j + 1, 64 + 2j and 65 + 2j of `y`. Not inlined: its
// sine and cosine (with their slow argument reduction) inlined into the
// fused 512-thread projection kernels pushed them past 128 registers.
static __device__ __noinline__ void post_key_warp(const float* y, const std::uint16_t* norm_weight,
                                                  std::int32_t position, std::uint16_t* out, int lane) {
  const int dims[4] = {2 * lane, 2 * lane + 1, 64 + 2 * lane, 65 + 2 * lane};
  float p = y[dims[0]] * y[dims[0]];
#pragma unroll
  for (int i = 1; i < 4; ++i) p = fmaf(y[dims[i]], y[dims[i]], p);
#pragma unroll
  for (int m = 16; m > 0; m >>= 1) p += __shfl_xor_sync(0xffffffffu, p, m);
  const float r = rsqrtf(ckv::norm_mean(p));
  float z[4];
#pragma unroll
  for (int i = 0; i < 4; ++i) z[i] = y[dims[i]] * (r * drelix::bf16_to_float(norm_weight[dims[i]]));
#pragma unroll
  for (int i = 0; i < 2; ++i) {
    const int pair = 2 * lane + i;  // z[i] is dimension pair, z[i + 2] its partner + 64
    const float angle = ops::dflash_rope_angle(position, pair);
    float low, high;
    ckv::rotate_pair(z[i], z[i + 2], cosf(angle), sinf(angle), &low, &high);
    out[pair] = drelix::float_to_bf16(low);
    out[pair + 64] = drelix::float_to_bf16(high);
  }
}

// Stores output feature n (0..1023) of valid grid row r with its projection
// y: a value as FP16 of the BF16 rounding (saturating, so a value beyond
// FP16's range never turns the draft's attention into NaN) at its ring row
// and state slot, a key as FP32 to the workspace.
__device__ __forceinline__ void store_projection(const detail::ContextKVOperands& o,
                                                 const detail::ContextKVDeviceLayer& l, int layer,
                                                 bool values, float* workspace, int rows, int r, int n,
                                                 float y) {
  if (values) {
    const std::int64_t b = r / static_cast<int>(o.hi);
    const std::int64_t column = b * o.width + r % static_cast<int>(o.hi);
    const std::int64_t ring =
        checked_position(reinterpret_cast<const std::int32_t*>(o.positions)[column]) % ckv::kRing;
    const std::int64_t slot = state_slot(o, b);
    reinterpret_cast<std::uint16_t*>(
        l.cache_v)[((slot * 8 + n / 128) * l.padded_capacity + ring) * 128 + n % 128] =
        kv::fp16_value(drelix::bf16_to_float(drelix::float_to_bf16(y)));
  } else {
    workspace[(static_cast<std::int64_t>(layer) * rows + r) * ckv::kOutputs + n] = y;
  }
}

// Normalises, rotates and stores the keys of one head (`head`) of the grid
// rows [r0, r0 + count): `keys` holds row i's 128 projections at i * 128.
// One warp per row.
__device__ __forceinline__ void store_fused_keys(const detail::ContextKVOperands& o,
                                                 const detail::ContextKVDeviceLayer& l, const float* keys,
                                                 int head, int r0, int count, int rows) {
  const int warp = static_cast<int>(threadIdx.x) / 32;
  const int lane = static_cast<int>(threadIdx.x) % 32;
  const auto* positions = reinterpret_cast<const std::int32_t*>(o.positions);
  for (int i = warp; i < count; i += static_cast<int>(blockDim.x) / 32) {
    const int r = r0 + i;
    if (r >= rows || !row_valid(o, r)) continue;
    const std::int64_t b = r / static_cast<int>(o.hi);
    const std::int32_t position = checked_position(positions[b * o.width + r % static_cast<int>(o.hi)]);
    auto* out = reinterpret_cast<std::uint16_t*>(l.cache_k) +
                ((state_slot(o, b) * 8 + head) * l.padded_capacity + position % ckv::kRing) * 128;
    post_key_warp(keys + i * 128, reinterpret_cast<const std::uint16_t*>(l.key_norm_weight), position, out,
                  lane);
  }
}

}  // namespace ops::kernel::context_kv
