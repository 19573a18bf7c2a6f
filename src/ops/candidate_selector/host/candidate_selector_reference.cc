// Host backend of candidate_selector_path: the scoring, the choice and both
// routes as reference C++, enqueued on the stream under the planned launches.
// Warp reductions are replayed lane by lane in the kernels' order (FMA chains
// per lane, shuffle-down sums, butterfly max and sum, the inclusive scan). The
// GPU's fast base-2 exponential is stood in for by exp2f, so sampled
// probabilities may differ from the device's in the last bits.
#include <cmath>
#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/candidate_selector/candidate_selector_run.h"
#include "ops/common/sampling_math.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/reference/weight_rows.h"
#include "ops/sampling_config.h"

namespace ops::detail {
namespace {

constexpr std::int32_t kC = kSelectorCandidates;
constexpr std::int32_t kD = kSelectorRank;
constexpr int kWarp = 32;

// The 256 values of codebook row `row` in FP32: BF16 as stored; NVFP4 as
// (code x block scale) x (1 / divisor), each product rounded to FP32.
void codebook_row(const drelix::Weight& w, std::int32_t row, float* out) {
  host::check_device_index("candidate_selector_path", "token id", row, w.rows);
  if (w.qtype != drelix::QType::NVFP4) {
    const auto* p = reinterpret_cast<const std::uint16_t*>(w.qdata) + static_cast<std::int64_t>(row) * kD;
    for (int d = 0; d < kD; ++d) out[d] = drelix::bf16_to_float(p[d]);
    return;
  }
  float codes[kD], scales[kD / 16];
  reference::decode_weight_row_codes(w, row, codes);
  reference::decode_weight_row_scales(w, row, scales);
  const float inv = 1.0f / w.weight_divisor;
  for (int d = 0; d < kD; ++d) out[d] = (codes[d] * scales[d / 16]) * inv;
}

// Scores of the 16 candidates of position k of lane b after predecessor token p.
void score_row(const SelectorCall& c, std::int32_t b, std::int32_t k, std::int32_t p, float* scores) {
  const std::int64_t pos = static_cast<std::int64_t>(b) * c.k + k;
  const auto* ids = reinterpret_cast<const std::int32_t*>(c.candidate_ids.data) + pos * kC;
  const auto* unary = reinterpret_cast<const float*>(c.unary_scores.data) + pos * kC;
  const auto* h = reinterpret_cast<const std::uint16_t*>(c.projected_hidden.data) + pos * kD;
  float u[kD], row[kD];
  codebook_row(c.predecessor, p, row);
  for (int d = 0; d < kD; ++d) u[d] = row[d] * drelix::bf16_to_float(h[d]);
  for (int t = 0; t < kC; ++t) {
    codebook_row(c.successor, ids[t], row);
    float lane[kWarp];
    for (int l = 0; l < kWarp; ++l) {
      float s = 0.0f;
      // Staged in shared memory as BF16.
      for (int d = l; d < kD; d += kWarp)
        s = std::fma(u[d], drelix::bf16_to_float(drelix::float_to_bf16(row[d])), s);
      lane[l] = s;
    }
    for (int off = 16; off >= 1; off /= 2) {
      for (int l = 0; l < off; ++l) lane[l] = lane[l] + lane[l + off];
    }
    scores[t] = lane[0] + unary[t];
  }
}

// The choice at position k of lane b; writes proposal_q and returns the index.
int draw_rank(const SelectorCall& c, std::int32_t b, std::int32_t k, const float* scores) {
  const auto* config = reinterpret_cast<const SamplingConfig*>(c.configs) + b;
  float* q = reinterpret_cast<float*>(c.proposal_q.data) + (static_cast<std::int64_t>(b) * c.k + k) * kC;
  float v[kWarp];
  for (int l = 0; l < kWarp; ++l) v[l] = l < kC ? scores[l] : -INFINITY;
  for (int off = 16; off >= 1; off /= 2) {
    float next[kWarp];
    for (int l = 0; l < kWarp; ++l) next[l] = std::fmax(v[l], v[l ^ off]);
    std::copy(next, next + kWarp, v);
  }
  const float m = v[0];
  const float temperature = config->temperature;
  if (!(temperature <= 0.0f)) {  // a NaN temperature samples too
    float e[kWarp] = {};
    for (int t = 0; t < kC; ++t) e[t] = std::exp2((scores[t] - m) / temperature * 1.44269504088896340736f);
    float sum[kWarp];
    std::copy(e, e + kWarp, sum);
    for (int off = 16; off >= 1; off /= 2) {
      float next[kWarp];
      for (int l = 0; l < kWarp; ++l) next[l] = sum[l] + sum[l ^ off];
      std::copy(next, next + kWarp, sum);
    }
    float prefix[kC];
    for (int t = 0; t < kC; ++t) q[t] = prefix[t] = e[t] / sum[t];
    // Position base + k taken as unsigned 32-bit.
    const auto base =
        static_cast<std::uint32_t>(reinterpret_cast<const std::int32_t*>(c.base_positions.data)[b]);
    const float draw =
        sampling_uniform(config->seed, static_cast<std::int32_t>(base + static_cast<std::uint32_t>(k)), 5);
    for (int off = 1; off <= 8; off *= 2) {
      float next[kC];
      for (int t = 0; t < kC; ++t) next[t] = t >= off ? prefix[t] + prefix[t - off] : prefix[t];
      std::copy(next, next + kC, prefix);
    }
    for (int t = 0; t < kC; ++t) {
      if (prefix[t] > draw) return t;
    }
    return kC - 1;
  }
  int chosen = 0;
  for (int t = kC - 1; t >= 0; --t) {
    if (scores[t] == m) chosen = t;
  }
  for (int t = 0; t < kC; ++t) q[t] = t == chosen ? 1.0f : 0.0f;
  return chosen;
}

void store_draft(const SelectorCall& c, std::int32_t b, std::int32_t k, int chosen,
                 std::int32_t& predecessor) {
  const std::int64_t pos = static_cast<std::int64_t>(b) * c.k + k;
  predecessor = reinterpret_cast<const std::int32_t*>(c.candidate_ids.data)[pos * kC + chosen];
  reinterpret_cast<std::int32_t*>(c.drafts.data)[pos] = predecessor;
}

void walk(const SelectorCall& c) {
  for (std::int32_t b = 0; b < c.b; ++b) {
    std::int32_t predecessor = reinterpret_cast<const std::int32_t*>(c.anchors.data)[b];
    for (std::int32_t k = 0; k < c.k; ++k) {
      float scores[kC];
      score_row(c, b, k, predecessor, scores);
      store_draft(c, b, k, draw_rank(c, b, k, scores), predecessor);
    }
  }
}

// Lattice row (., j, k, b): the scores after candidate j of position k-1 (the
// anchor, as row 0, at k = 0).
void lattice(const SelectorCall& c) {
  auto* out = reinterpret_cast<float*>(c.lattice.data);
  const auto* ids = reinterpret_cast<const std::int32_t*>(c.candidate_ids.data);
  for (std::int32_t b = 0; b < c.b; ++b) {
    for (std::int32_t k = 0; k < c.k; ++k) {
      for (std::int32_t j = 0; j < (k == 0 ? 1 : kC); ++j) {
        const std::int64_t prev = static_cast<std::int64_t>(b) * c.k + k - 1;
        const std::int32_t p =
            k == 0 ? reinterpret_cast<const std::int32_t*>(c.anchors.data)[b] : ids[prev * kC + j];
        score_row(c, b, k, p, out + ((static_cast<std::int64_t>(b) * c.k + k) * kC + j) * kC);
      }
    }
  }
}

void lattice_walk(const SelectorCall& c) {
  const auto* rows = reinterpret_cast<const float*>(c.lattice.data);
  for (std::int32_t b = 0; b < c.b; ++b) {
    int index = 0;
    std::int32_t token = 0;
    for (std::int32_t k = 0; k < c.k; ++k) {
      index = draw_rank(c, b, k, rows + ((static_cast<std::int64_t>(b) * c.k + k) * kC + index) * kC);
      store_draft(c, b, k, index, token);
    }
  }
}

}  // namespace

void require_selector_units(bool) {}

void run_candidate_selector(const SelectorCall& call, cudaStream_t stream) {
  if (call.plan.route == 0) {
    CUDA_CHECK(host::launch_reference(call.plan.launch[0], stream, [call] { walk(call); }));
    return;
  }
  CUDA_CHECK(host::launch_reference(call.plan.launch[0], stream, [call] { lattice(call); }));
  CUDA_CHECK(host::launch_reference(call.plan.launch[1], stream, [call] { lattice_walk(call); }));
}

}  // namespace ops::detail
