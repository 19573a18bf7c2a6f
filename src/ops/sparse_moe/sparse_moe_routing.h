#pragma once
// The routing rule of the sparse MoE, shared by every route: the 8 best routed
// experts of a token's router scores, their softmax weights and the shared
// expert's sigmoid gate. Pure function; any thread.

#include <cstdint>

namespace ops {

struct MoeTokenRouting {
  std::int32_t ids[8] = {};  // selected experts, best first
  float alpha[8] = {};       // softmax over the 8 selected scores
  float shared_scale = 0.0f;
};

// scores: `experts` routed scores followed by the shared-expert gate score
// (experts + 1 values); requires experts >= 8. An expert precedes another when
// its score is greater, or equal with a smaller index. alpha_j =
// exp(s_j - s_0) / sum, the sum taken as the warp's shuffle tree does:
// ((e0 + e4) + (e2 + e6)) + ((e1 + e5) + (e3 + e7)).
MoeTokenRouting route_moe_token(const float* scores, std::int32_t experts);

}  // namespace ops
