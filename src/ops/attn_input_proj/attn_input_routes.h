#pragma once
// Routes of ops::attn_input_proj and their planning twins. The entries have
// admitted every operand before a route runs. `AttnInputPlanes` lists the
// output planes in parent-row order; each receives as many parent rows as
// its first extent.

#include <array>
#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/linear.h"

namespace ops::detail {

struct AttnInputPlanes {
  std::array<drelix::Tensor, 4> planes{};
  int count = 0;
};

// Single parent, four planes in the order q, k, gate, v.
void bf16_attn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight,
                          const AttnInputPlanes& planes, cudaStream_t stream);
void q8_attn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const AttnInputPlanes& planes,
                        cudaStream_t stream);
void fp8_attn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const AttnInputPlanes& planes,
                         ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream);
void nvfp4_attn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight,
                           const AttnInputPlanes& planes, ActivationPolicy policy,
                           drelix::DeviceArena* workspace, cudaStream_t stream);

// Pair: (q, k) from the query/key parent, (gate, v) from the gate/value one.
void q4q5_attn_input_proj(const drelix::Tensor& x, const drelix::Weight& query_key_weight,
                          const drelix::Weight& gate_value_weight, const AttnInputPlanes& query_key,
                          const AttnInputPlanes& gate_value, cudaStream_t stream);

// Query/key/value form, three planes q, k, v.
void q8_qkv_attn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight,
                            const AttnInputPlanes& planes, cudaStream_t stream);
void nvfp4_dflash2_attn_input(const drelix::Tensor& x, const drelix::Weight& weight,
                              const AttnInputPlanes& planes, cudaStream_t stream);

// Low-precision decisions: FP8 A8 from 5 tokens under AllowA8/AllowA4, NVFP4
// A4 from 4 tokens under AllowA4.
bool fp8_attn_input_uses_a8(ActivationPolicy policy, int t);
bool nvfp4_attn_input_uses_a4(ActivationPolicy policy, int t);
std::uint64_t fp8_attn_input_proj_workspace(ActivationPolicy policy, int lo, int hi, int k = 5120);
std::uint64_t nvfp4_attn_input_proj_workspace(ActivationPolicy policy, int lo, int hi, int k = 5120);

// The Q8 problem {x rows, query rows, key rows, parent rows, parent padded
// K, T}: a listed problem (or, under structural admission, a consistent one)
// with T >= 1. Planning returns the schedule of its band table (see
// q8/q8_attn_input_plan.h); the routes re-plan from their own operands.
struct Q8AttnInputProblem {
  int x_rows = 0;
  int query_rows = 0;
  int key_rows = 0;
  int parent_rows = 0;
  int parent_k = 0;
  int tokens = 0;
};
std::int32_t plan_q8_attn_input(const Q8AttnInputProblem& problem);
void route_q8_attn_input(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                         const AttnInputPlanes& planes, cudaStream_t stream);
void route_q8_qkv_attn_input(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                             const AttnInputPlanes& planes, cudaStream_t stream);

}  // namespace ops::detail
