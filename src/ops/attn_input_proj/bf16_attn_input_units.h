#pragma once
// The BF16 attention input units the cuda backend builds (see
// bf16_attn_input_plan.h for the routes).

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/attn_input_proj/attn_input_routes.h"

namespace ops::detail {

// T = 2..4: entry T - 2 of the exact-T SIMT launches. Throws
// std::invalid_argument "bf16 attn_input_proj small-T requires T in [2,4]"
// for any other T, before anything is enqueued.
void bf16_attn_input_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                             const AttnInputPlanes& planes, cudaStream_t stream);

}  // namespace ops::detail
