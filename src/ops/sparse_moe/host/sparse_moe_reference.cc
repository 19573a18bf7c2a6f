#include "ops/sparse_moe/host/sparse_moe_reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/reference/dot_blocks.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/reference/row_parallel.h"
#include "ops/linear/reference/weight_rows.h"
#include "ops/sparse_moe/sparse_moe_routing.h"

namespace ops::reference {
namespace {

using drelix::Weight;
constexpr int kTopK = 8;
constexpr int kPaths = 9;
constexpr const char* kOp = "sparse_moe";

float round_bf16(float v) { return drelix::bf16_to_float(drelix::float_to_bf16(v)); }

float silu_mul(float g, float u) { return g / (1.0f + std::exp(-g)) * u; }

// One decoded weight row in the arithmetic of a kernel family. Per-thread.
class RowDot {
 public:
  explicit RowDot(std::int64_t k)
      : codes_(static_cast<std::size_t>(k)), values_(static_cast<std::size_t>(k)) {}

  // Decodes row `row` of `w` for `arithmetic`: Fp32WeightChain (scale x code
  // in FP32), Bf16Weight (that product rounded to BF16) or IntegerGroupFold
  // (exact codes, scales applied per group).
  void load(const Weight& w, std::int64_t row, LinearArithmetic arithmetic) {
    w_ = &w;
    arithmetic_ = arithmetic;
    group_ = weight_scale_group(w);
    scales_.resize(static_cast<std::size_t>(weight_row_scale_count(w)));
    decode_weight_row_codes(w, row, codes_.data());
    decode_weight_row_scales(w, row, scales_.data());
    const std::int64_t k = w.k;
    if (arithmetic == LinearArithmetic::IntegerGroupFold) return;
    for (std::int64_t e = 0; e < k; ++e) {
      const float scale = group_ == 0 ? 1.0f : scales_[static_cast<std::size_t>(e / group_)];
      const float v =
          group_ == 0 ? codes_[static_cast<std::size_t>(e)] : scale * codes_[static_cast<std::size_t>(e)];
      values_[static_cast<std::size_t>(e)] = arithmetic == LinearArithmetic::Bf16Weight ? round_bf16(v) : v;
    }
  }

  // The FP32 dot product with x (K values): one FMA chain in K order, or per
  // group a fresh chain folded with total = fma(group sum, scale, total).
  float dot(const float* x) const {
    const std::int64_t k = w_->k;
    if (arithmetic_ == LinearArithmetic::IntegerGroupFold) {
      float total = 0.0f;
      for (std::int64_t g0 = 0; g0 < k; g0 += group_) {
        float sum = 0.0f;
        for (std::int64_t e = g0; e < g0 + group_ && e < k; ++e) {
          sum = std::fma(codes_[static_cast<std::size_t>(e)], x[e], sum);
        }
        total = std::fma(sum, scales_[static_cast<std::size_t>(g0 / group_)], total);
      }
      return total;
    }
    float acc = 0.0f;
    for (std::int64_t e = 0; e < k; ++e) acc = std::fma(values_[static_cast<std::size_t>(e)], x[e], acc);
    return acc;
  }

 private:
  const Weight* w_ = nullptr;
  LinearArithmetic arithmetic_ = LinearArithmetic::Fp32WeightChain;
  std::int64_t group_ = 0;
  std::vector<float> codes_, scales_, values_;
};

// One user of an expert: the activation vector it multiplies (K floats) and
// where its result goes.
struct Use {
  const float* input;
  float* output;  // one float per output row, at output[row * stride]
};

// Scratch of one thread for expert_rows, kept between calls.
struct BlockScratch {
  std::vector<float> codes, scales, tile, wt, st, acc;
  void reserve(std::int64_t k, std::int64_t groups) {
    const auto size = static_cast<std::size_t>(k);
    const auto group_count = static_cast<std::size_t>(std::max<std::int64_t>(groups, 1));
    if (codes.size() < size) codes.resize(size);
    if (tile.size() < size * detail::kRows) tile.resize(size * detail::kRows);
    if (wt.size() < size * detail::kRows) wt.resize(size * detail::kRows);
    if (scales.size() < group_count) scales.resize(group_count);
    if (st.size() < group_count * detail::kRows) st.resize(group_count * detail::kRows);
    acc.resize(detail::kTokens * detail::kRows);
  }
};

BlockScratch& block_scratch() {
  thread_local BlockScratch scratch;
  return scratch;
}

// out(row) = dot(bank row first_row + row, input) for every use, rows [0, rows),
// each output the RowDot chain of its row: the rows of a block of detail::kRows
// and up to detail::kTokens uses run side by side, every output keeping its own
// FMA chain in K order (and per group, for the fold, its own fresh chain).
void expert_rows(const Weight& bank, std::int64_t first_row, std::int64_t rows, std::int64_t stride,
                 LinearArithmetic arithmetic, const std::vector<Use>& uses) {
  if (uses.empty() || rows <= 0) return;
  using detail::kRows;
  using detail::kTokens;
  const std::int64_t k = bank.k;
  const std::int64_t group = weight_scale_group(bank);
  const std::int64_t groups = weight_row_scale_count(bank);
  const bool fold = arithmetic == LinearArithmetic::IntegerGroupFold;
  const auto count = static_cast<std::int64_t>(uses.size());
  // The uses' activations, K-major: xt[e * pitch + j].
  const std::int64_t pitch = (count + kTokens - 1) / kTokens * kTokens;
  std::vector<float> xt(static_cast<std::size_t>(k * pitch), 0.0f);
  for (std::int64_t j = 0; j < count; ++j) {
    const float* in = uses[static_cast<std::size_t>(j)].input;
    for (std::int64_t e = 0; e < k; ++e) xt[static_cast<std::size_t>(e * pitch + j)] = in[e];
  }
  const std::int64_t blocks = (rows + kRows - 1) / kRows;
  const double work = static_cast<double>(rows) * static_cast<double>(k) * (1.0 + static_cast<double>(count));
  parallel_items(blocks, work, [&](int, std::int64_t block) {
    BlockScratch& s = block_scratch();
    s.reserve(k, groups);
    const std::int64_t r0 = block * kRows;
    const std::int64_t live = std::min<std::int64_t>(kRows, rows - r0);
    for (std::int64_t i = 0; i < kRows; ++i) {
      float* v = s.tile.data() + i * k;
      if (i >= live) {
        std::fill(v, v + k, 0.0f);
        for (std::int64_t g = 0; g < groups; ++g) s.st[static_cast<std::size_t>(g * kRows + i)] = 0.0f;
        continue;
      }
      // The row as RowDot::load forms it.
      decode_weight_row_codes(bank, first_row + r0 + i, v);
      decode_weight_row_scales(bank, first_row + r0 + i, s.scales.data());
      if (fold) {
        for (std::int64_t g = 0; g < groups; ++g)
          s.st[static_cast<std::size_t>(g * kRows + i)] = s.scales[static_cast<std::size_t>(g)];
      } else if (group != 0) {
        const bool round = arithmetic == LinearArithmetic::Bf16Weight;
        for (std::int64_t g = 0; g < groups; ++g) {
          const float scale = s.scales[static_cast<std::size_t>(g)];
          const std::int64_t end = std::min(k, (g + 1) * group);
          if (round) {
            for (std::int64_t e = g * group; e < end; ++e) v[e] = round_bf16(scale * v[e]);
          } else {
            for (std::int64_t e = g * group; e < end; ++e) v[e] = scale * v[e];
          }
        }
      } else if (arithmetic == LinearArithmetic::Bf16Weight) {
        for (std::int64_t e = 0; e < k; ++e) v[e] = round_bf16(v[e]);
      }
    }
    detail::transpose_rows(s.tile.data(), k, s.wt.data());
    for (std::int64_t tb = 0; tb < count; tb += kTokens) {
      const int columns = static_cast<int>(std::min<std::int64_t>(kTokens, count - tb));
      if (fold) {
        detail::dot_block_groups(s.wt.data(), xt.data(), k, pitch, tb, group, s.st.data(), columns,
                                 s.acc.data());
      } else {
        detail::dot_block_chain(s.wt.data(), xt.data(), k, pitch, tb, columns, s.acc.data());
      }
      for (int j = 0; j < columns; ++j) {
        float* out = uses[static_cast<std::size_t>(tb + j)].output;
        for (std::int64_t i = 0; i < live; ++i)
          out[(r0 + i) * stride] = s.acc[static_cast<std::size_t>(j * kRows + i)];
      }
    }
  });
}

std::vector<float> widen(const std::uint16_t* bf16, std::int64_t n) {
  std::vector<float> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = drelix::bf16_to_float(bf16[i]);
  return out;
}

std::int32_t checked_expert(const MoeShape& s, std::int32_t id) {
  host::check_device_index(kOp, "expert id", id, s.experts);
  return id;
}

// Gate/up of `uses_per_expert[e]` (routed) and `shared` with one arithmetic
// per bank, activations through silu_mul into the uses' outputs (stride 1).
// gate and up are computed into scratch first.
struct GateUpUse {
  const float* x;
  float* act;  // I floats
};

void gate_up(const MoeShape& s, const Weight& bank, std::int64_t first_row, LinearArithmetic arithmetic,
             const std::vector<GateUpUse>& uses, bool round_act) {
  if (uses.empty()) return;
  const std::int64_t im = s.intermediate;
  std::vector<float> g(static_cast<std::size_t>(im) * uses.size()), u(g.size());
  std::vector<Use> gate_uses, up_uses;
  for (std::size_t n = 0; n < uses.size(); ++n) {
    gate_uses.push_back({uses[n].x, g.data() + n * static_cast<std::size_t>(im)});
    up_uses.push_back({uses[n].x, u.data() + n * static_cast<std::size_t>(im)});
  }
  expert_rows(bank, first_row, im, 1, arithmetic, gate_uses);
  expert_rows(bank, first_row + im, im, 1, arithmetic, up_uses);
  for (std::size_t n = 0; n < uses.size(); ++n) {
    for (std::int64_t i = 0; i < im; ++i) {
      const std::size_t at = n * static_cast<std::size_t>(im) + static_cast<std::size_t>(i);
      const float a = silu_mul(g[at], u[at]);
      uses[n].act[i] = round_act ? round_bf16(a) : a;
    }
  }
}

}  // namespace

void moe_router_scores(const MoeOperands& p, std::int64_t token, float* scores) {
  moe_router_scores(p, token, 1, scores);
}

void moe_router_scores(const MoeOperands& p, std::int64_t first, std::int64_t count, float* scores) {
  const Weight& router = p.weights->router_shared_gate;
  const std::int64_t h = p.shape.hidden;
  const std::int64_t rows = p.shape.experts + 1;
  const std::vector<float> x = widen(p.x + first * h, h * count);
  RowDot d(router.k);
  // Each row decoded once for all the tokens; every score is the same chain.
  for (std::int64_t r = 0; r < rows; ++r) {
    d.load(router, r, LinearArithmetic::Fp32WeightChain);
    for (std::int64_t t = 0; t < count; ++t) scores[t * rows + r] = d.dot(x.data() + t * h);
  }
}

void moe_route_tokens(const MoeOperands& p, std::int32_t* ids, float* alpha, float* shared_scale,
                      float* scores) {
  constexpr std::int64_t kChunk = 64;  // tokens scored per decode of the router
  const std::int64_t rows = p.shape.experts + 1;
  std::vector<float> chunk;
  for (std::int64_t t = 0; t < p.tokens; ++t) {
    const std::int64_t in_chunk = t % kChunk;
    if (in_chunk == 0) {
      const std::int64_t count = std::min(kChunk, p.tokens - t);
      chunk.resize(static_cast<std::size_t>(count * rows));
      moe_router_scores(p, t, count, chunk.data());
    }
    std::copy_n(chunk.data() + in_chunk * rows, rows, scores);
    const MoeTokenRouting r = route_moe_token(scores, static_cast<std::int32_t>(p.shape.experts));
    for (int j = 0; j < kTopK; ++j) {
      ids[t * kTopK + j] = r.ids[j];
      alpha[t * kTopK + j] = r.alpha[j];
    }
    shared_scale[t] = r.shared_scale;
  }
}

void moe_gemv_activations(const MoeOperands& p, const std::int32_t* ids, float* act) {
  const MoeShape& s = p.shape;
  const std::int64_t h = s.hidden;
  const std::int64_t im = s.intermediate;
  const std::vector<float> x = widen(p.x, h * p.tokens);
  std::vector<std::vector<GateUpUse>> routed(static_cast<std::size_t>(s.experts));
  std::vector<GateUpUse> shared;
  for (std::int64_t t = 0; t < p.tokens; ++t) {
    const float* xt = x.data() + t * h;
    for (int j = 0; j < kTopK; ++j) {
      const std::int32_t e = checked_expert(s, ids[t * kTopK + j]);
      routed[static_cast<std::size_t>(e)].push_back({xt, act + (kPaths * t + j) * im});
    }
    shared.push_back({xt, act + (kPaths * t + kTopK) * im});
  }
  for (std::int64_t e = 0; e < s.experts; ++e) {
    gate_up(s, p.weights->routed_gate_up, 2 * im * e, LinearArithmetic::Fp32WeightChain,
            routed[static_cast<std::size_t>(e)], false);
  }
  gate_up(s, p.weights->shared_gate_up, 0, LinearArithmetic::Fp32WeightChain, shared, false);
}

void moe_gemv_combine(const MoeOperands& p, const std::int32_t* ids, const float* alpha,
                      const float* shared_scale, const float* act) {
  const MoeShape& s = p.shape;
  const std::int64_t h = s.hidden;
  const std::int64_t im = s.intermediate;
  // d[(9t + path) * h + row]
  std::vector<float> d(static_cast<std::size_t>(kPaths * p.tokens * h));
  std::vector<std::vector<Use>> routed(static_cast<std::size_t>(s.experts));
  std::vector<Use> shared;
  for (std::int64_t t = 0; t < p.tokens; ++t) {
    for (int j = 0; j < kTopK; ++j) {
      const std::int32_t e = checked_expert(s, ids[t * kTopK + j]);
      routed[static_cast<std::size_t>(e)].push_back(
          {act + (kPaths * t + j) * im, d.data() + (kPaths * t + j) * h});
    }
    shared.push_back({act + (kPaths * t + kTopK) * im, d.data() + (kPaths * t + kTopK) * h});
  }
  for (std::int64_t e = 0; e < s.experts; ++e) {
    expert_rows(p.weights->routed_down, h * e, h, 1, LinearArithmetic::Fp32WeightChain,
                routed[static_cast<std::size_t>(e)]);
  }
  expert_rows(p.weights->shared_down, 0, h, 1, LinearArithmetic::Fp32WeightChain, shared);
  for (std::int64_t t = 0; t < p.tokens; ++t) {
    for (std::int64_t row = 0; row < h; ++row) {
      float acc = drelix::bf16_to_float(p.destination[t * h + row]);
      for (int j = 0; j < kTopK; ++j) {
        const float c = alpha[t * kTopK + j] * d[static_cast<std::size_t>((kPaths * t + j) * h + row)];
        acc = acc + c;
      }
      const float c8 = shared_scale[t] * d[static_cast<std::size_t>((kPaths * t + kTopK) * h + row)];
      acc = acc + c8;
      p.destination[t * h + row] = drelix::float_to_bf16(acc);
    }
  }
}

MoePrefillControl moe_prefill_control(const MoeShape& s, const std::int32_t* ids, std::int64_t tokens,
                                      bool fallback) {
  std::vector<std::int64_t> counts(static_cast<std::size_t>(s.experts), 0);
  for (std::int64_t slot = 0; slot < kTopK * tokens; ++slot)
    ++counts[static_cast<std::size_t>(checked_expert(s, ids[slot]))];
  const std::int64_t tile = tokens < 768 ? 32 : 64;
  MoePrefillControl c;
  for (const std::int64_t n : counts) {
    c.tiles += static_cast<std::int32_t>((n + tile - 1) / tile);
    c.active += n > 0 ? 1 : 0;
  }
  if (fallback && 2 * static_cast<std::int64_t>(c.tiles) > 7 * tokens) c.tiles = -c.tiles;
  return c;
}

void moe_grouped_prefill(const MoeOperands& p, const std::int32_t* ids, const float* alpha,
                         const float* shared_scale) {
  const MoeShape& s = p.shape;
  const std::int64_t h = s.hidden;
  const std::int64_t im = s.intermediate;
  const std::int64_t slots = kTopK * p.tokens;
  const std::vector<float> x = widen(p.x, h * p.tokens);
  const bool q4 = p.weights->routed_gate_up.qtype == drelix::QType::Q4_G64_FP16;
  const LinearArithmetic gate_up_arithmetic =
      q4 ? LinearArithmetic::IntegerGroupFold : LinearArithmetic::Bf16Weight;

  // Routed gate/up per slot, BF16 activations.
  std::vector<float> routed_act(static_cast<std::size_t>(slots * im));
  std::vector<std::vector<GateUpUse>> routed(static_cast<std::size_t>(s.experts));
  for (std::int64_t slot = 0; slot < slots; ++slot) {
    const std::int32_t e = checked_expert(s, ids[slot]);
    routed[static_cast<std::size_t>(e)].push_back(
        {x.data() + (slot / kTopK) * h, routed_act.data() + slot * im});
  }
  for (std::int64_t e = 0; e < s.experts; ++e) {
    gate_up(s, p.weights->routed_gate_up, 2 * im * e, gate_up_arithmetic, routed[static_cast<std::size_t>(e)],
            true);
  }
  // Routed down per slot, BF16 outputs.
  std::vector<float> down(static_cast<std::size_t>(slots * h));
  std::vector<std::vector<Use>> down_uses(static_cast<std::size_t>(s.experts));
  for (std::int64_t slot = 0; slot < slots; ++slot) {
    const std::int32_t e = ids[slot];
    down_uses[static_cast<std::size_t>(e)].push_back({routed_act.data() + slot * im, down.data() + slot * h});
  }
  for (std::int64_t e = 0; e < s.experts; ++e) {
    expert_rows(p.weights->routed_down, h * e, h, 1, LinearArithmetic::Bf16Weight,
                down_uses[static_cast<std::size_t>(e)]);
  }
  for (float& v : down) v = round_bf16(v);
  // Shared expert: BF16 activations, then its down projection per token.
  std::vector<float> shared_act(static_cast<std::size_t>(p.tokens * im));
  std::vector<GateUpUse> shared;
  for (std::int64_t t = 0; t < p.tokens; ++t)
    shared.push_back({x.data() + t * h, shared_act.data() + t * im});
  gate_up(s, p.weights->shared_gate_up, 0, LinearArithmetic::Bf16Weight, shared, true);
  std::vector<float> shared_down(static_cast<std::size_t>(p.tokens * h));
  std::vector<Use> shared_down_uses;
  for (std::int64_t t = 0; t < p.tokens; ++t) {
    shared_down_uses.push_back({shared_act.data() + t * im, shared_down.data() + t * h});
  }
  expert_rows(p.weights->shared_down, 0, h, 1, LinearArithmetic::Bf16Weight, shared_down_uses);
  // Combine: the routed FMA chain, then one fused step with the shared output.
  for (std::int64_t t = 0; t < p.tokens; ++t) {
    for (std::int64_t row = 0; row < h; ++row) {
      float acc = 0.0f;
      for (int j = 0; j < kTopK; ++j) {
        const std::int64_t slot = t * kTopK + j;
        acc = std::fma(alpha[slot], down[static_cast<std::size_t>(slot * h + row)], acc);
      }
      const float residual = drelix::bf16_to_float(p.destination[t * h + row]) + acc;
      const float d = shared_down[static_cast<std::size_t>(t * h + row)];
      p.destination[t * h + row] = drelix::float_to_bf16(std::fma(d, shared_scale[t], residual));
    }
  }
}

}  // namespace ops::reference
