#include "ops/linear/reference/reference_linear.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/reference/dot_blocks.h"
#include "ops/linear/reference/row_parallel.h"
#include "ops/linear/reference/weight_rows.h"
#include "ops/linear_swiglu/silu.h"

namespace ops::reference {
namespace {

using detail::kRows;
using detail::kTokens;
using drelix::QType;

bool is_row_split(QType q) {
  return q == QType::Q4_G64_FP16 || q == QType::Q5_G64_FP16 || q == QType::Q6_G64_FP16 ||
         q == QType::Q8_G32_FP16;
}

float round_bf16(float v) { return drelix::bf16_to_float(drelix::float_to_bf16(v)); }

// What happens to an FP32 sum before the one rounding.
enum class Finish {
  Plain,            // sum (+ residual)
  RowScale,         // sum x row scale; residual fused: fma(sum, scale, residual)
  RowScaleThenAdd,  // sum x row scale, then a separate add of the residual
  TokenRowScale,    // u = token scale x sum; row scale x u; residual fused
  ScaleFused,       // sum x factor; residual fused
  ScaleThenAdd,     // factor x sum, then a separate add of the residual
};

struct Plan {
  const drelix::Weight* w = nullptr;
  LinearArithmetic arithmetic = LinearArithmetic::Fp32WeightChain;
  std::int64_t n = 0;
  std::int64_t k = 0;
  std::int64_t tokens = 0;
  std::int64_t token_pitch = 0;  // padded token count of xt
  std::vector<float> xt;         // activations, K-major
  std::int64_t fold_group = 0;   // IntegerGroupFold only
  std::int64_t group = 0;        // weight_scale_group
  std::int64_t groups = 0;       // weight_row_scale_count
  Finish finish = Finish::Plain;
  float factor = 1.0f;  // ScaleFused / ScaleThenAdd
  const float* token_scales = nullptr;
};

void prepare_activations(const LinearProblem& p, Plan& plan) {
  const std::int64_t k = plan.k;
  const std::int64_t pitch = plan.token_pitch;
  plan.xt.assign(static_cast<std::size_t>(k * pitch), 0.0f);
  float* xt = plan.xt.data();
  for (std::int64_t t = 0; t < plan.tokens; ++t) {
    if (p.arithmetic == LinearArithmetic::A8Activations) {
      const std::uint8_t* codes = p.activation_codes + t * k;
      for (std::int64_t e = 0; e < k; ++e) xt[e * pitch + t] = drelix::e4m3_to_float(codes[e]);
    } else if (p.arithmetic == LinearArithmetic::A4Activations) {
      const std::uint8_t* codes = p.activation_codes + t * (k / 2);
      const auto* scales = static_cast<const std::uint8_t*>(p.activation_scales);
      const auto blocks = static_cast<std::uint64_t>(k / 16);
      for (std::int64_t e = 0; e < k; ++e) {
        const auto nibble = static_cast<std::uint8_t>((codes[e / 2] >> ((e % 2) * 4)) & 0xfu);
        const std::uint64_t at = ops::detail::nvfp4_activation_scale_offset(
            static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(e / 16), blocks, p.a4_scale_layout);
        // Both factors are exact in FP32 and so is their product.
        xt[e * pitch + t] = drelix::e2m1_to_float(nibble) * drelix::e4m3_to_float(scales[at]);
      }
    } else {
      const std::uint16_t* x = p.x + t * k;
      for (std::int64_t e = 0; e < k; ++e) xt[e * pitch + t] = drelix::bf16_to_float(x[e]);
    }
  }
}

// Scratch of one thread, kept between calls (no allocation per call once
// grown to the largest K seen).
struct Scratch {
  std::vector<float> tile, scales, row_scales, wt, st, row_scale, acc;
  void reserve(std::int64_t k, std::size_t groups) {
    const auto size = static_cast<std::size_t>(k);
    if (tile.size() < size * kRows) tile.resize(size * kRows);
    if (wt.size() < size * kRows) wt.resize(size * kRows);
    if (scales.size() < groups) scales.resize(groups);
    if (row_scales.size() < groups * kRows) row_scales.resize(groups * kRows);
    if (st.size() < groups * kRows) st.resize(groups * kRows);
    row_scale.resize(kRows);
    acc.resize(kTokens * kRows);
  }
};

Scratch& thread_scratch(int which = 0) {
  thread_local Scratch scratch[2];
  return scratch[which];
}

// Row `i` of the tile (K values, row-major) in the plan's arithmetic, from
// its exact codes `c` (decoded in place) and group scales `sc`.
void shape_row(const Plan& plan, float* v, const float* sc, std::int64_t i, Scratch& s) {
  const QType q = plan.w->qtype;
  const std::int64_t k = plan.k;
  const std::int64_t group = plan.group;
  const float weight_scale = q == QType::NVFP4 ? 1.0f / plan.w->weight_divisor : 1.0f;
  // Per scale group (one group spanning K for BF16), the weight in the
  // arithmetic's form.
  const std::int64_t span = group == 0 ? k : group;
  for (std::int64_t g0 = 0, g = 0; g0 < k; g0 += span, ++g) {
    const std::int64_t end = std::min(k, g0 + span);
    const float scale = group == 0 ? 1.0f : sc[g];
    switch (plan.arithmetic) {
      case LinearArithmetic::IntegerGroupFold:
        s.st[static_cast<std::size_t>(g * kRows + i)] = scale;
        break;
      case LinearArithmetic::Fp32WeightChain:
        if (is_row_split(q)) {
          for (std::int64_t e = g0; e < end; ++e) v[e] = scale * v[e];
        } else if (q == QType::NVFP4) {
          const float coefficient = scale * weight_scale;
          for (std::int64_t e = g0; e < end; ++e) v[e] = v[e] * coefficient;
        }
        break;
      case LinearArithmetic::Bf16Weight:
        if (q != QType::BF16) {
          for (std::int64_t e = g0; e < end; ++e) v[e] = round_bf16(scale * v[e]);
        }
        break;
      case LinearArithmetic::ExactCast:
      case LinearArithmetic::A8Activations:
      case LinearArithmetic::WarpLanes:
        break;
      case LinearArithmetic::A4Activations:
        for (std::int64_t e = g0; e < end; ++e) v[e] = v[e] * scale;
        break;
    }
  }
  if (q == QType::FP8) s.row_scale[static_cast<std::size_t>(i)] = sc[0];
}

// Q8 codes enter the weight chain (scaled per group) and the fold (kept
// with their group scales) as exact values, read from the weight as they
// lie: a whole block of such rows needs no decoded tile.
bool q8_codes_direct(const Plan& plan, std::int64_t rows) {
  return plan.w->qtype == QType::Q8_G32_FP16 && rows == kRows &&
         (plan.arithmetic == LinearArithmetic::Fp32WeightChain ||
          plan.arithmetic == LinearArithmetic::IntegerGroupFold);
}

const std::int8_t* q8_block_codes(const Plan& plan, std::int64_t r0) {
  return reinterpret_cast<const std::int8_t*>(plan.w->qdata) + r0 * plan.w->padded_shape[1];
}

// The group scales of Q8 rows [r0, r0 + kRows): row-major in row_scales and
// K-major in st.
void prepare_q8_scales(const Plan& plan, std::int64_t r0, Scratch& s) {
  decode_weight_rows_scales(*plan.w, r0, kRows, s.row_scales.data());
  detail::transpose_rows(s.row_scales.data(), plan.groups, s.st.data());
}

// Fills wt (K-major, kRows columns) and the per-row and per-group scales of
// rows [r0, r0 + kRows) in the plan's arithmetic; rows past N are zero. Each
// row is decoded and shaped contiguously, then the block is transposed.
void prepare_rows(const Plan& plan, std::int64_t r0, Scratch& s) {
  const drelix::Weight& w = *plan.w;
  const std::int64_t k = plan.k;
  const std::int64_t rows = std::min<std::int64_t>(kRows, plan.n - r0);
  // BF16 weights enter every arithmetic but the fold as they are (the fold
  // does not take them): widened and transposed in one pass.
  if (w.qtype == QType::BF16 && rows == kRows) {
    detail::transpose_bf16_rows(reinterpret_cast<const std::uint16_t*>(w.qdata) + r0 * k, k, s.wt.data());
    return;
  }
  // Q8 codes decoded, scaled for the chain and transposed in one pass.
  if (q8_codes_direct(plan, rows)) {
    prepare_q8_scales(plan, r0, s);
    const bool chain = plan.arithmetic == LinearArithmetic::Fp32WeightChain;
    detail::transpose_int8_rows(q8_block_codes(plan, r0), w.padded_shape[1], k, s.row_scales.data(),
                                plan.groups, plan.group, chain, s.wt.data());
    return;
  }
  for (std::int64_t i = 0; i < rows; ++i) {
    float* v = s.tile.data() + i * k;
    decode_weight_row_codes(w, r0 + i, v);
    if (plan.groups > 0) decode_weight_row_scales(w, r0 + i, s.scales.data());
    shape_row(plan, v, s.scales.data(), i, s);
  }
  for (std::int64_t i = rows; i < kRows; ++i) {
    std::fill(s.tile.data() + i * k, s.tile.data() + (i + 1) * k, 0.0f);
    for (std::int64_t g = 0; g < plan.groups; ++g) s.st[static_cast<std::size_t>(g * kRows + i)] = 0.0f;
    s.row_scale[static_cast<std::size_t>(i)] = 0.0f;
  }
  detail::transpose_rows(s.tile.data(), k, s.wt.data());
}

// The finished values of `rows` outputs of one token: sums, the rows' scales,
// the token's scale and its residuals (rows consecutive BF16 values, or none).
template <Finish kFinish, bool kAdd>
void finish_rows(const Plan& plan, const float* sum, const float* row_scale, float token_scale,
                 const std::uint16_t* residual, std::int64_t rows, float* values) {
  for (std::int64_t i = 0; i < rows; ++i) {
    const float r = kAdd ? drelix::bf16_to_float(residual[i]) : 0.0f;
    float value = sum[i];
    if constexpr (kFinish == Finish::Plain) {
      value = kAdd ? sum[i] + r : sum[i];
    } else if constexpr (kFinish == Finish::RowScale) {
      value = kAdd ? std::fma(sum[i], row_scale[i], r) : sum[i] * row_scale[i];
    } else if constexpr (kFinish == Finish::RowScaleThenAdd) {
      const float u = sum[i] * row_scale[i];
      value = kAdd ? u + r : u;
    } else if constexpr (kFinish == Finish::TokenRowScale) {
      const float u = token_scale * sum[i];
      value = kAdd ? std::fma(row_scale[i], u, r) : row_scale[i] * u;
    } else if constexpr (kFinish == Finish::ScaleFused) {
      value = kAdd ? std::fma(sum[i], plan.factor, r) : sum[i] * plan.factor;
    } else if constexpr (kFinish == Finish::ScaleThenAdd) {
      const float u = plan.factor * sum[i];
      value = kAdd ? u + r : u;
    }
    values[i] = value;
  }
}

template <Finish kFinish>
void finish_rows(const Plan& plan, const float* sum, const float* row_scale, float token_scale,
                 const std::uint16_t* residual, std::int64_t rows, float* values) {
  if (residual != nullptr)
    return finish_rows<kFinish, true>(plan, sum, row_scale, token_scale, residual, rows, values);
  finish_rows<kFinish, false>(plan, sum, row_scale, token_scale, residual, rows, values);
}

void finish_token(const Plan& plan, const float* sum, const float* row_scale, std::int64_t t,
                  const std::uint16_t* residual, std::int64_t rows, float* values) {
  const float token_scale = plan.finish == Finish::TokenRowScale ? plan.token_scales[t] : 0.0f;
  switch (plan.finish) {
    case Finish::Plain:
      return finish_rows<Finish::Plain>(plan, sum, row_scale, token_scale, residual, rows, values);
    case Finish::RowScale:
      return finish_rows<Finish::RowScale>(plan, sum, row_scale, token_scale, residual, rows, values);
    case Finish::RowScaleThenAdd:
      return finish_rows<Finish::RowScaleThenAdd>(plan, sum, row_scale, token_scale, residual, rows, values);
    case Finish::TokenRowScale:
      return finish_rows<Finish::TokenRowScale>(plan, sum, row_scale, token_scale, residual, rows, values);
    case Finish::ScaleFused:
      return finish_rows<Finish::ScaleFused>(plan, sum, row_scale, token_scale, residual, rows, values);
    case Finish::ScaleThenAdd:
      return finish_rows<Finish::ScaleThenAdd>(plan, sum, row_scale, token_scale, residual, rows, values);
  }
}

// The finished outputs of tokens [tb, tb + count) of rows [r0, r0 + rows)
// from the block's sums in s.acc.
void finish_tokens(const LinearProblem& p, const Plan& plan, std::int64_t r0, std::int64_t rows,
                   std::int64_t tb, std::int64_t count, const Scratch& s) {
  float values[kRows] = {};
  for (std::int64_t j = 0; j < count; ++j) {
    const std::int64_t t = tb + j;
    const std::uint16_t* residual =
        p.residual == nullptr ? nullptr : p.residual + t * p.residual_token_stride + r0;
    finish_token(plan, s.acc.data() + j * kRows, s.row_scale.data(), t, residual, rows, values);
    if (p.out_f32 != nullptr) {
      float* out = p.out_f32 + t * p.out_token_stride + r0;
      for (std::int64_t i = 0; i < rows; ++i) out[i] = values[i];
    } else {
      std::uint16_t* out = p.out + t * p.out_token_stride + r0;
      for (std::int64_t i = 0; i < rows; ++i) out[i] = drelix::float_to_bf16(values[i]);
    }
  }
}

void run_row_block(const LinearProblem& p, const Plan& plan, std::int64_t block, Scratch& s) {
  const std::int64_t r0 = block * kRows;
  const std::int64_t rows = std::min<std::int64_t>(kRows, plan.n - r0);
  // Decode and a few tokens: Q8 rows used once are not worth a transposed
  // block; their codes go straight into the chains.
  const bool direct = q8_codes_direct(plan, rows) && plan.tokens <= kTokens;
  if (direct) {
    prepare_q8_scales(plan, r0, s);
  } else {
    prepare_rows(plan, r0, s);
  }
  for (std::int64_t tb = 0; tb < plan.tokens; tb += kTokens) {
    const std::int64_t count = std::min<std::int64_t>(kTokens, plan.tokens - tb);
    const int columns = static_cast<int>(count);
    if (direct) {
      detail::dot_int8_rows(q8_block_codes(plan, r0), plan.w->padded_shape[1], plan.k, s.row_scales.data(),
                            s.st.data(), plan.groups, plan.group, plan.fold_group > 0, plan.xt.data(),
                            plan.token_pitch, tb, columns, s.wt.data(), s.acc.data());
    } else if (plan.fold_group > 0) {
      detail::dot_block_groups(s.wt.data(), plan.xt.data(), plan.k, plan.token_pitch, tb, plan.fold_group,
                               s.st.data(), columns, s.acc.data());
    } else if (plan.token_pitch == 1) {
      detail::dot_block_chain_1(s.wt.data(), plan.xt.data(), plan.k, s.acc.data());
    } else {
      detail::dot_block_chain(s.wt.data(), plan.xt.data(), plan.k, plan.token_pitch, tb, columns, s.acc.data());
    }
    finish_tokens(p, plan, r0, rows, tb, count, s);
  }
}

// Two blocks of rows side by side (the weight chain over more than one
// token block): their chains share the activations' loads.
void run_row_pair(const LinearProblem& p, const Plan& plan, std::int64_t pair, Scratch& s0, Scratch& s1) {
  const std::int64_t r0 = 2 * pair * kRows, r1 = r0 + kRows;
  if (r1 >= plan.n) return run_row_block(p, plan, 2 * pair, s0);
  prepare_rows(plan, r0, s0);
  prepare_rows(plan, r1, s1);
  const std::int64_t rows1 = std::min<std::int64_t>(kRows, plan.n - r1);
  for (std::int64_t tb = 0; tb < plan.tokens; tb += kTokens) {
    const std::int64_t count = std::min<std::int64_t>(kTokens, plan.tokens - tb);
    detail::dot_block_chain_pair(s0.wt.data(), s1.wt.data(), plan.xt.data(), plan.k, plan.token_pitch, tb,
                                 static_cast<int>(count), s0.acc.data(), s1.acc.data());
    finish_tokens(p, plan, r0, kRows, tb, count, s0);
    finish_tokens(p, plan, r1, rows1, tb, count, s1);
  }
}

// The lanes of one warp (WarpLanes): lane sums meet by the shuffle-down
// butterfly; lane 0's value is the warp's.
float warp_butterfly(float (&lane)[32]) {
  for (int offset = 16; offset > 0; offset /= 2) {
    for (int l = 0; l < offset; ++l) lane[l] = lane[l] + lane[l + offset];
  }
  return lane[0];
}

// Lane l's pairs (64g + 2l, 64g + 2l + 1) of groups [first, last), elements
// at or beyond k skipped.
void chain_pairs(const float* w, const float* x, std::int64_t k, std::int64_t first, std::int64_t last,
                 float (&lane)[32]) {
  for (std::int64_t g = first; g < last; ++g) {
    const std::int64_t e0 = 64 * g;
    if (e0 + 64 <= k) {
      for (int l = 0; l < 32; ++l) {
        const std::int64_t e = e0 + 2 * l;
        lane[l] = std::fma(w[e], x[e], lane[l]);
        lane[l] = std::fma(w[e + 1], x[e + 1], lane[l]);
      }
      continue;
    }
    for (int l = 0; l < 32; ++l) {
      const std::int64_t e = e0 + 2 * l;
      if (e < k) lane[l] = std::fma(w[e], x[e], lane[l]);
      if (e + 1 < k) lane[l] = std::fma(w[e + 1], x[e + 1], lane[l]);
    }
  }
}

// One row of weights w (scale x code, K values) against one token x.
float warp_lanes_sum(const WarpLaneOrder& order, const float* w, const float* x, std::int64_t k) {
  const std::int64_t groups = (k + 63) / 64;
  if (order.form == WarpLaneForm::Pairs) {
    const std::int64_t per_warp = groups / order.warps;
    float total = 0.0f;
    for (std::int32_t warp = 0; warp < order.warps; ++warp) {
      float lane[32] = {};
      chain_pairs(w, x, k, warp * per_warp, (warp + 1) * per_warp, lane);
      const float sum = warp_butterfly(lane);
      total = order.warps == 1 ? sum : total + sum;
    }
    return total;
  }
  if (order.form == WarpLaneForm::DirectWords) {
    const std::int64_t words = k / 8, warp_words = 128 / order.warps;
    float total = 0.0f;
    for (std::int32_t warp = 0; warp < order.warps; ++warp) {
      float lane[32] = {};
      for (std::int64_t s = 0; 128 * s < words; ++s) {
        for (std::int64_t c = 0; c < warp_words; c += 32) {
          for (int l = 0; l < 32; ++l) {
            const std::int64_t i = 128 * s + warp_words * warp + c + l;
            if (i >= words) continue;
            for (std::int64_t e = 8 * i; e < 8 * i + 8; ++e) lane[l] = std::fma(w[e], x[e], lane[l]);
          }
        }
      }
      total = total + warp_butterfly(lane);
    }
    return total;
  }
  const std::int64_t staged = k % 1024 == 0 ? groups : k % 8 == 0 ? 2 * (k / 128) : 0;
  float lane[32] = {};
  for (std::int64_t g0 = 0; g0 < staged; g0 += 16) {
    const std::int64_t words = 8 * std::min<std::int64_t>(16, staged - g0);
    for (std::int64_t i0 = 0; i0 < words; i0 += 32) {
      for (int l = 0; l < 32 && i0 + l < words; ++l) {
        const std::int64_t e = 64 * g0 + 8 * (i0 + l);
        for (int q = 0; q < 8; ++q) lane[l] = std::fma(w[e + q], x[e + q], lane[l]);
      }
    }
  }
  chain_pairs(w, x, k, staged, groups, lane);
  return warp_butterfly(lane);
}

// WarpLanes: every row on its own, the tokens of a row one after another.
void linear_warp_lanes(const LinearProblem& p) {
  const drelix::Weight& w = *p.weight;
  const std::int64_t n = w.rows, k = w.k, tokens = p.tokens;
  if (w.qtype != QType::Q4_G64_FP16 && w.qtype != QType::Q5_G64_FP16)
    throw std::invalid_argument("reference linear: arithmetic not available for this weight format");
  bool divides = p.lanes.warps == 1;
  if (p.lanes.form == WarpLaneForm::Pairs)
    divides = p.lanes.warps >= 1 && k % 64 == 0 && (k / 64) % p.lanes.warps == 0;
  if (p.lanes.form == WarpLaneForm::DirectWords)
    divides = (p.lanes.warps == 2 || p.lanes.warps == 4) && k % 8 == 0;
  if (!divides) {
    throw std::invalid_argument("reference linear: the lane order does not divide K");
  }
  std::vector<float> x(static_cast<std::size_t>(tokens * k));
  for (std::int64_t e = 0; e < tokens * k; ++e)
    x[static_cast<std::size_t>(e)] = drelix::bf16_to_float(p.x[e]);
  const std::int64_t groups = weight_row_scale_count(w);
  const double work = static_cast<double>(n) * static_cast<double>(k) * static_cast<double>(tokens);
  constexpr std::int64_t kRowsPerItem = 16;
  parallel_items((n + kRowsPerItem - 1) / kRowsPerItem, work, [&](int, std::int64_t item) {
    std::vector<float> codes(static_cast<std::size_t>(k)), scales(static_cast<std::size_t>(groups));
    for (std::int64_t row = item * kRowsPerItem; row < std::min(n, (item + 1) * kRowsPerItem); ++row) {
      decode_weight_row_codes(w, row, codes.data());
      decode_weight_row_scales(w, row, scales.data());
      for (std::int64_t e = 0; e < k; ++e)
        codes[static_cast<std::size_t>(e)] *= scales[static_cast<std::size_t>(e / 64)];
      for (std::int64_t t = 0; t < tokens; ++t) {
        float value = warp_lanes_sum(p.lanes, codes.data(), x.data() + t * k, k);
        if (p.residual != nullptr)
          value = value + drelix::bf16_to_float(p.residual[t * p.residual_token_stride + row]);
        if (p.out_f32 != nullptr) {
          p.out_f32[t * p.out_token_stride + row] = value;
        } else {
          p.out[t * p.out_token_stride + row] = drelix::float_to_bf16(value);
        }
      }
    }
  });
}

}  // namespace

bool admits_arithmetic(QType qtype, LinearArithmetic a) noexcept {
  using A = LinearArithmetic;
  if (a == A::WarpLanes) return qtype == QType::Q4_G64_FP16 || qtype == QType::Q5_G64_FP16;
  if (is_row_split(qtype)) return a == A::Fp32WeightChain || a == A::IntegerGroupFold || a == A::Bf16Weight;
  switch (qtype) {
    case QType::BF16:
      return a == A::Fp32WeightChain || a == A::Bf16Weight;
    case QType::FP8:
      return a == A::Fp32WeightChain || a == A::ExactCast || a == A::A8Activations;
    case QType::NVFP4:
      return a == A::Fp32WeightChain || a == A::Bf16Weight || a == A::A4Activations;
    default:
      return false;
  }
}

void linear(const LinearProblem& p) {
  if (p.weight == nullptr || (p.out == nullptr && p.out_f32 == nullptr))
    throw std::invalid_argument("reference linear: missing operand");
  const drelix::Weight& w = *p.weight;
  if (!admits_arithmetic(w.qtype, p.arithmetic)) {
    throw std::invalid_argument("reference linear: arithmetic not available for this weight format");
  }
  const bool quantised =
      p.arithmetic == LinearArithmetic::A8Activations || p.arithmetic == LinearArithmetic::A4Activations;
  if (quantised ? (p.activation_codes == nullptr || p.activation_scales == nullptr) : p.x == nullptr) {
    throw std::invalid_argument("reference linear: missing activations");
  }
  if (p.tokens <= 0 || w.rows <= 0) return;
  if (p.arithmetic == LinearArithmetic::WarpLanes) return linear_warp_lanes(p);

  Plan plan;
  plan.w = &w;
  plan.arithmetic = p.arithmetic;
  plan.n = w.rows;
  plan.k = w.k;
  plan.tokens = p.tokens;
  plan.token_pitch = p.tokens == 1 && p.arithmetic != LinearArithmetic::IntegerGroupFold
                         ? 1
                         : (p.tokens + kTokens - 1) / kTokens * kTokens;
  if (p.arithmetic == LinearArithmetic::IntegerGroupFold) plan.fold_group = weight_scale_group(w);
  if (w.qtype == QType::FP8) {
    plan.finish = p.arithmetic == LinearArithmetic::A8Activations ? Finish::TokenRowScale
                  : p.arithmetic == LinearArithmetic::ExactCast   ? Finish::RowScaleThenAdd
                                                                  : Finish::RowScale;
    plan.token_scales = static_cast<const float*>(p.activation_scales);
  } else if (w.qtype == QType::NVFP4 && p.arithmetic == LinearArithmetic::Bf16Weight) {
    plan.finish = Finish::ScaleFused;
    plan.factor = 1.0f / w.weight_divisor;
  } else if (p.arithmetic == LinearArithmetic::A4Activations) {
    // Row-major scales feed the MMA kernels, which fuse the residual into the
    // alpha multiply; the tiled layouts feed the TMA kernel, which adds it
    // after a separate multiply.
    plan.finish = p.a4_scale_layout == Nvfp4ScaleLayout::RowMajor ? Finish::ScaleFused : Finish::ScaleThenAdd;
    plan.factor = 1.0f / (w.activation_divisor * w.weight_divisor);
  }
  prepare_activations(p, plan);

  plan.group = weight_scale_group(w);
  plan.groups = weight_row_scale_count(w);
  const std::int64_t blocks = (plan.n + kRows - 1) / kRows;
  const double work =
      static_cast<double>(plan.n) * static_cast<double>(plan.k) * static_cast<double>(plan.tokens);
  const auto groups = static_cast<std::size_t>(std::max<std::int64_t>(plan.groups, 1));
  if (plan.fold_group == 0 && plan.tokens > kTokens) {
    parallel_items((blocks + 1) / 2, work, [&](int, std::int64_t pair) {
      Scratch& s0 = thread_scratch(0);
      Scratch& s1 = thread_scratch(1);
      s0.reserve(plan.k, groups);
      s1.reserve(plan.k, groups);
      run_row_pair(p, plan, pair, s0, s1);
    });
    return;
  }
  parallel_items(blocks, work, [&](int, std::int64_t block) {
    Scratch& s = thread_scratch();
    s.reserve(plan.k, groups);
    run_row_block(p, plan, block, s);
  });
}

void linear_swiglu(const LinearProblem& problem) {
  if (problem.weight == nullptr || problem.out == nullptr || problem.out_f32 != nullptr ||
      problem.residual != nullptr || problem.weight->rows % 2 != 0)
    throw std::invalid_argument("reference linear_swiglu: invalid operands");
  const std::int64_t n = problem.weight->rows, f = n / 2;
  std::vector<float> sums(static_cast<std::size_t>(n * std::max<std::int64_t>(problem.tokens, 0)));
  LinearProblem p = problem;
  p.out = nullptr;
  p.out_f32 = sums.data();
  p.out_token_stride = n;
  linear(p);
  for (std::int64_t t = 0; t < problem.tokens; ++t) {
    const float* column = sums.data() + t * n;
    for (std::int64_t i = 0; i < f; ++i)
      problem.out[t * problem.out_token_stride + i] = ops::swiglu_bf16(column[i], column[f + i]);
  }
}

}  // namespace ops::reference
