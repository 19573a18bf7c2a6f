#pragma once
// Host reference of the sampler's per-column work, shared by the references
// of ops::sample and of the speculative acceptance: candidate selection in the
// order the chosen kernel path uses, and the support of a sampled column.
// The arithmetic is ops/common/sampling_math.h, the kernels' own.

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/sampling_math.h"

namespace ops::host {

// Which comparison the kernel path ranks candidates by: float comparisons
// (the row kernels) or 64-bit order keys (the multi-block kernels). They agree
// on every input without NaN.
enum class CandidateOrder : std::uint8_t { Float, Key };

struct ColumnCandidates {
  int count = 0;  // cap
  std::int32_t ids[kMaxSamplingCandidates] = {};
  float scores[kMaxSamplingCandidates] = {};
};

// The best `cap` (score, id) of ids [0, token_domain) in the sampling order,
// score(i) = adjusted(i). Slots no candidate reached keep (-inf, kNoCandidateId).
template <typename Adjusted>
ColumnCandidates select_candidates(int token_domain, int cap, CandidateOrder order, Adjusted adjusted) {
  ColumnCandidates out;
  out.count = cap;
  std::uint64_t keys[kMaxSamplingCandidates] = {};
  for (int j = 0; j < cap; ++j) {
    out.ids[j] = kNoCandidateId;
    out.scores[j] = -INFINITY;
  }
  for (std::int32_t id = 0; id < token_domain; ++id) {
    const float score = adjusted(id);
    const std::uint64_t key = score_id_order_key(score, id);
    const bool enters = order == CandidateOrder::Key
                            ? key > keys[cap - 1]
                            : sampling_precedes(score, id, out.scores[cap - 1], out.ids[cap - 1]);
    if (!enters) continue;
    int j = cap - 1;
    while (j > 0 &&
           (order == CandidateOrder::Key ? key > keys[j - 1]
                                         : sampling_precedes(score, id, out.scores[j - 1], out.ids[j - 1]))) {
      keys[j] = keys[j - 1];
      out.ids[j] = out.ids[j - 1];
      out.scores[j] = out.scores[j - 1];
      --j;
    }
    keys[j] = key;
    out.ids[j] = id;
    // The key path recovers the score from the key (-0 reads back as +0).
    out.scores[j] = order == CandidateOrder::Key ? score_from_order_key(key) : score;
  }
  return out;
}

// The count of `id` in a row's count array (0 without one).
inline std::int32_t row_count(const ops::SamplingConfig& config, std::int32_t id) {
  if (config.token_counts == 0) return 0;
  return reinterpret_cast<const std::int32_t*>(config.token_counts)[id];
}

// Adjusted logit of `id` in a BF16 column, with `extra` added to its count.
inline float column_adjusted_logit(const std::uint16_t* column, const ops::SamplingConfig& config,
                                   std::int32_t id, std::int32_t extra = 0) {
  const float x = drelix::bf16_to_float(column[id]);
  if (!sampling_has_penalties(config)) return x;
  return sampling_adjusted_logit(x, config, row_count(config, id) + extra);
}

}  // namespace ops::host
