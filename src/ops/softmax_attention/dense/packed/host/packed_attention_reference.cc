// Host backend of packed attention: the flash kernel's arithmetic per
// (segment, head), enqueued on the stream. It follows the kernel's tiles and
// rounding points: BF16 operands, FP32 scores, an online softmax rescaled
// once per KV tile of the planned size with the maximum kept in score units
// and exponentials of fma(s, c, -m*c) (c = scale * log2(e)), probabilities
// rounded to BF16 before the FP32 product with V, one reciprocal of the row
// sum and one rounding to BF16 per output element. No index is read from
// device memory; every element offset comes from the checked extents and
// strides.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/softmax_attention/dense/packed/packed_attention_plan.h"

namespace ops::detail {

namespace {

constexpr float kNegInf = -INFINITY;

struct View {
  const std::uint16_t* base;
  std::int64_t sd, sh, st;
  float at(std::int64_t d, std::int64_t h, std::int64_t t) const {
    return drelix::bf16_to_float(base[d * sd + h * sh + t * st]);
  }
};

View view_of(std::uint64_t address, const std::int64_t (&stride)[3]) {
  return {reinterpret_cast<const std::uint16_t*>(address), stride[0], stride[1], stride[2]};
}

// One query head over one segment [seg_start, seg_start + S).
void segment_head(const PackedAttentionPlan& p, const View& q, const View& k, const View& v,
                  std::uint16_t* out, std::int64_t seg_start, std::int32_t h) {
  const std::int64_t s_len = p.segment;
  const std::int32_t d_len = p.head_dim;
  const std::int32_t kv_head = h / (p.q_heads / p.kv_heads);
  const float c = p.exp2_factor;
  // BF16 operands of the segment, widened once.
  std::vector<float> ks(static_cast<std::size_t>(s_len) * d_len), vs(ks.size());
  for (std::int64_t j = 0; j < s_len; ++j) {
    for (std::int32_t d = 0; d < d_len; ++d) {
      ks[j * d_len + d] = k.at(d, kv_head, seg_start + j);
      vs[j * d_len + d] = v.at(d, kv_head, seg_start + j);
    }
  }
  std::vector<float> qrow(d_len), acc(d_len), scores(p.tile), probs(p.tile);
  for (std::int64_t i = 0; i < s_len; ++i) {
    for (std::int32_t d = 0; d < d_len; ++d) qrow[d] = q.at(d, h, seg_start + i);
    std::fill(acc.begin(), acc.end(), 0.0f);
    float m = kNegInf;
    float l = 0.0f;
    for (std::int64_t j0 = 0; j0 < s_len; j0 += p.tile) {
      const std::int64_t cols = std::min<std::int64_t>(p.tile, s_len - j0);
      float tile_max = kNegInf;
      for (std::int64_t j = 0; j < cols; ++j) {
        const float* key = &ks[(j0 + j) * d_len];
        float s = 0.0f;
        for (std::int32_t d = 0; d < d_len; ++d) s = std::fma(qrow[d], key[d], s);
        scores[j] = s;
        tile_max = std::max(tile_max, s);
      }
      const float m_new = std::max(m, tile_max);
      const float neg_mc = -(m_new * c);
      const float alpha = std::exp2(std::fma(m, c, neg_mc));
      float sum = 0.0f;
      for (std::int64_t j = 0; j < cols; ++j) {
        const float pj = std::exp2(std::fma(scores[j], c, neg_mc));
        sum += pj;
        probs[j] = drelix::bf16_to_float(drelix::float_to_bf16(pj));
      }
      l = std::fma(l, alpha, sum);
      for (float& a : acc) a *= alpha;
      for (std::int64_t j = 0; j < cols; ++j) {
        const float* value = &vs[(j0 + j) * d_len];
        for (std::int32_t d = 0; d < d_len; ++d) acc[d] = std::fma(probs[j], value[d], acc[d]);
      }
      m = m_new;
    }
    const float inv = l > 0.0f ? 1.0f / l : 0.0f;
    std::uint16_t* o = out + ((seg_start + i) * p.q_heads + h) * static_cast<std::int64_t>(d_len);
    for (std::int32_t d = 0; d < d_len; ++d) o[d] = drelix::float_to_bf16(acc[d] * inv);
  }
}

}  // namespace

void run_packed_attention(const PackedAttentionPlan& plan, const PackedAttentionArgs& args,
                          cudaStream_t stream) {
  const View q = view_of(args.q, args.q_stride);
  const View k = view_of(args.k, args.k_stride);
  const View v = view_of(args.v, args.v_stride);
  auto* out = reinterpret_cast<std::uint16_t*>(args.out);
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, q, k, v, out] {
    for (std::int64_t seg_start = 0; seg_start < plan.tokens; seg_start += plan.segment) {
      for (std::int32_t h = 0; h < plan.q_heads; ++h) segment_head(plan, q, k, v, out, seg_start, h);
    }
  }));
}

}  // namespace ops::detail
