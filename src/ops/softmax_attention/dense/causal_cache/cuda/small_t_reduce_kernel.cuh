#pragma once
// The merge of the small-T split partials over a bf16 or int8 cache into the
// BF16 output. One block of 256 threads per (query head, dimension slice,
// sequence x row): thread i stands for split slot i in the statistics (block
// maximum, weights expf(m_i - M), total sum), then thread i < kDims merges
// dimension y kDims + i over the active slots in increasing order. The
// active count is recomputed from the last valid row, as the partial pass
// did; rows past the valid count are zeros.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_device.cuh"

namespace ops::kernel::small_t {

// One instance per geometry, element type (the int8 split exceptions) and the
// batch, row-limit and row-offset flags: 32. The row count and the split
// capacity are read at run time.
template <int Hq, bool kInt8Kv, bool kBatched, bool kRowLimit, bool kRowOffset>
__global__ void __launch_bounds__(256)
    causal_attention_small_t_reduce_output_kernel(SmallTLaunch shape, detail::CausalSmallTArgs a) {
  constexpr int kDims = Hq == 16 ? 64 : 256;
  __shared__ float weights[256];
  __shared__ float warp_values[8];
  __shared__ float scalars[2];
  const SmallTLaunch c{shape.rows, shape.splits, kBatched, kRowLimit};
  const int head = blockIdx.x, tid = threadIdx.x;
  const int z = kBatched ? static_cast<int>(blockIdx.z) / c.rows : 0;
  const int t = kBatched ? static_cast<int>(blockIdx.z) % c.rows : static_cast<int>(blockIdx.z);
  if (head >= Hq || t >= c.rows || (kBatched && z >= a.batch)) return;
  const int d = static_cast<int>(blockIdx.y) * kDims + tid;
  const std::int64_t row_begin = kRowOffset ? a.row_begin : 0;
  const std::int64_t r0 = (c.batched ? static_cast<std::int64_t>(z) * a.total_rows : 0) + row_begin;
  std::uint16_t* o = reinterpret_cast<std::uint16_t*>(a.out) + ((r0 + t) * Hq + head) * 256;
  int n = c.rows;  // rows through the last valid one
  if (c.row_limit) {
    const std::int64_t v = reinterpret_cast<const std::int32_t*>(a.valid_columns)[c.batched ? z : 0];
    if (row_begin + t >= v) {
      if (tid < kDims) o[d] = 0;
      return;
    }
    n = static_cast<int>(split_rules::clamp64(v - row_begin, 1, c.rows));
  }
  const std::int64_t p = reinterpret_cast<const std::int32_t*>(a.positions)[r0 + n - 1];
  const int active = split_rules::active_splits(Hq, kInt8Kv, p + 1, c.rows, c.splits);
  const auto* mx = reinterpret_cast<const float*>(a.partial_max);
  const auto* sm = reinterpret_cast<const float*>(a.partial_sum);
  const auto* acc = reinterpret_cast<const float*>(a.partial_acc);

  const float total = merge_weights(active, mx, sm, stat_index<Hq>(c, z, 0, t, head),
                                    static_cast<std::int64_t>(c.rows) * Hq, weights, warp_values, scalars);

  if (tid >= kDims) return;
  float sum = 0.0f;
  for (int slot = 0; slot < active; ++slot) {
    const float w = weights[slot];
    if (w == 0.0f) continue;
    sum = fmaf(acc[stat_index<Hq>(c, z, slot, t, head) * 256 + d], w, sum);
  }
  o[d] = drelix::float_to_bf16(total > 0.0f ? sum / total : 0.0f);
}

}  // namespace ops::kernel::small_t
