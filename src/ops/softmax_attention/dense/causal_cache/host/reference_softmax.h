#pragma once
// The online-softmax steps the host references of causal attention over the
// paged caches share, for the bf16/int8 and the compressed element types
// alike, at the kernels' rounding points: per KV tile one rescale of the
// running maximum, sum and FP32 accumulators, then FP16 probabilities times
// FP32 value rows; and the small-T merge of the split partials. Host backend
// only.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/numeric_codecs.h"

namespace ops::detail::cache_reference {

// A probability as the kernels hand it to P.V.
inline float round_probability(float p) { return drelix::fp16_to_float(drelix::float_to_fp16(p)); }

// One KV tile of a small-T row: `scores` (`tile` of them, scaled, -inf where
// masked; their maximum tile_max) against the value rows `values` (256 each).
// The exponentials are exp2 of (x - max) log2 e; the sum folds with an FMA.
inline void small_t_softmax_tile(const float* scores, std::int32_t tile, float tile_max, const float* values,
                                 float& m, float& l, float (&o)[256]) {
  constexpr float kLog2e = 1.44269502f;
  const float m_new = std::max(m, tile_max);
  const float alpha = m == -INFINITY ? 0.0f : std::exp2((m - m_new) * kLog2e);
  float row_sum = 0.0f;
  for (int d = 0; d < 256; ++d) o[d] *= alpha;
  for (std::int32_t j = 0; j < tile; ++j) {
    const float x = scores[j];
    const float p = (m_new == -INFINITY || x == -INFINITY) ? 0.0f : std::exp2((x - m_new) * kLog2e);
    if (p == 0.0f) continue;
    row_sum += p;
    const float p16 = round_probability(p);
    const float* vrow = values + static_cast<std::int64_t>(j) * 256;
    for (int d = 0; d < 256; ++d) o[d] = std::fma(p16, vrow[d], o[d]);
  }
  l = std::fma(l, alpha, row_sum);
  m = m_new;
}

// One 64-key tile of a prompt row: raw `scores` (-inf where masked; their
// maximum tile_max) against the value rows `values` (256 each), with c the
// scale times log2 e folded into an FMA.
inline void prompt_softmax_tile(const float* scores, float tile_max, float c, const float* values, float& m,
                                float& l, float (&acc)[256]) {
  const float m_new = std::max(m, tile_max);
  const float alpha = m == -INFINITY ? 0.0f : std::exp2(std::fma(m, c, -(m_new * c)));
  float row_sum = 0.0f;
  for (int d = 0; d < 256; ++d) acc[d] *= alpha;
  for (int col = 0; col < 64; ++col) {
    if (scores[col] == -INFINITY || m_new == -INFINITY) continue;
    const float p = std::exp2(std::fma(scores[col], c, -(m_new * c)));
    row_sum += p;
    const float p16 = round_probability(p);
    const float* vrow = values + col * 256;
    for (int d = 0; d < 256; ++d) acc[d] = std::fma(p16, vrow[d], acc[d]);
  }
  l = l * alpha + row_sum;
  m = m_new;
}

// The block sum of the merges' 256 threads, in their order: each warp's 32
// values summed by shuffle-down at 16, 8, 4, 2, 1 (lane 0's sum), then the 8
// warps' sums by shuffle-down at 4, 2, 1. `values` holds 256 entries
// (threads past the active splits hold 0) and is overwritten.
inline float merge_block_sum(float* values) {
  auto lane_zero_sum = [](float* v, int width) {
    for (int offset = width / 2; offset > 0; offset /= 2) {
      for (int i = 0; i < offset; ++i) v[i] += v[i + offset];
    }
    return v[0];
  };
  float warp_sums[8];
  for (int w = 0; w < 8; ++w) warp_sums[w] = lane_zero_sum(values + 32 * w, 32);
  return lane_zero_sum(warp_sums, 8);
}

// The normalised row of one (row, head) merged from the `active` split
// partials (stat(s): the index of split s's maximum in mx, sum in sm and
// accumulators at 256 stat(s) in acc); zeros where no split holds mass. The
// total of l_s w_s is summed in the merge kernels' order (merge_block_sum);
// each dimension over the splits in increasing order. `weights` holds at
// least `active` entries; at most 256 splits are active.
template <class Stat>
inline void merge_split_partials(const float* mx, const float* sm, const float* acc, std::int32_t active,
                                 Stat&& stat, std::vector<float>& weights, float (&out)[256]) {
  float big = -INFINITY;
  for (std::int32_t s = 0; s < active; ++s) big = std::max(big, mx[stat(s)]);
  float products[256] = {};
  for (std::int32_t s = 0; s < active; ++s) {
    const float l = sm[stat(s)];
    weights[s] = (l > 0.0f && big != -INFINITY) ? std::exp(mx[stat(s)] - big) : 0.0f;
    products[s] = l * weights[s];
  }
  const float total = merge_block_sum(products);
  for (int d = 0; d < 256; ++d) {
    float sum = 0.0f;
    for (std::int32_t s = 0; s < active; ++s) {
      if (weights[s] == 0.0f || !(total > 0.0f)) continue;
      sum = std::fma(acc[stat(s) * 256 + d], weights[s], sum);
    }
    out[d] = total > 0.0f ? sum / total : 0.0f;
  }
}

}  // namespace ops::detail::cache_reference
