/*
 * Scans one token's router scores once, keeping a best-first list of eight, then turns that list
 * into softmax weights and the last score into the shared gate.
 */
#include "ops/sparse_moe/sparse_moe_routing.h"

#include <cmath>

namespace ops {
namespace {

bool precedes(float a, std::int32_t ia, float b, std::int32_t ib) { return a > b || (a == b && ia < ib); }

}  // namespace

MoeTokenRouting route_moe_token(const float* scores, std::int32_t experts) {
  MoeTokenRouting r;
  float best[8];
  std::int32_t count = 0;
  // Insertion into a sorted list of at most 8, by the precedence rule.
  for (std::int32_t e = 0; e < experts; ++e) {
    const float s = scores[e];
    std::int32_t at = count;
    while (at > 0 && precedes(s, e, best[at - 1], r.ids[at - 1])) --at;
    // Reached when the list is full and this score precedes none of its entries.
    if (at >= 8) continue;
    const std::int32_t last = count < 8 ? count : 7;
    for (std::int32_t j = last; j > at; --j) {
      best[j] = best[j - 1];
      r.ids[j] = r.ids[j - 1];
    }
    best[at] = s;
    r.ids[at] = e;
    if (count < 8) ++count;
  }
  float e[8];
  // best[0] is the largest score, so no exponent is positive and exp cannot overflow.
  for (int j = 0; j < 8; ++j) e[j] = std::exp(best[j] - best[0]);
  // Float addition is not associative; regrouping could change the last bits of alpha.
  const float sum = ((e[0] + e[4]) + (e[2] + e[6])) + ((e[1] + e[5]) + (e[3] + e[7]));
  for (int j = 0; j < 8; ++j) r.alpha[j] = e[j] / sum;
  r.shared_scale = 1.0f / (1.0f + std::exp(-scores[experts]));
  return r;
}

}  // namespace ops
