#pragma once
// The Q8 attention input units the cuda backend builds. Planes come in
// segment order: q, k, gate, v (four outputs) or q, k, v (three). Each
// checks its operands and its own token count before anything is enqueued.

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/attn_input_proj/attn_input_routes.h"
#include "ops/linear/common/template_operands.h"

namespace ops::detail {

Q8LinearOperands q8_attn_operands(const drelix::Tensor& x, const drelix::Weight& weight);

// T = 1 (the GEMV's own messages).
void q8_attn_input_gemv(const drelix::Tensor& x, const drelix::Weight& weight, const AttnInputPlanes& planes,
                        cudaStream_t stream);
void q8_companion_attn_input_gemv(const drelix::Tensor& x, const drelix::Weight& weight,
                                  const AttnInputPlanes& planes, cudaStream_t stream);

// Split-K: "Q8 attention input split-K MMA requires T=2..64" (entry T - 2 of
// the exact-token table up to 48, then the capacity-64 grouped kernel);
// "Q8 companion attention input split-K MMA requires T=2..96" (exact-token
// up to 32, then capacities 48, 64, 96).
void q8_attn_input_splitk(const drelix::Tensor& x, const drelix::Weight& weight,
                          const AttnInputPlanes& planes, cudaStream_t stream);
void q8_companion_attn_input_splitk(const drelix::Tensor& x, const drelix::Weight& weight,
                                    const AttnInputPlanes& planes, cudaStream_t stream);

// Tiled MMA units by schedule identifier (4, 7 four planes; 3, 5, 6, 7, 8, 9
// three planes).
void q8_attn_input_mma(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                       const AttnInputPlanes& planes, cudaStream_t stream);
void q8_qkv_attn_input_mma(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                           const AttnInputPlanes& planes, cudaStream_t stream);

// DFlash2 (x [5120, T], parent [6144, 5120]): T 1..48 by token band
// ("Q8 DFlash2 attention input small-T: unsupported T" otherwise); the MMA
// units of schedules 11 (16x64), 12 (32x32) and 13 (32x64), K step 128.
void q8_dflash2_attn_input_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                                   const AttnInputPlanes& planes, cudaStream_t stream);
void q8_dflash2_attn_input_mma(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                               const AttnInputPlanes& planes, cudaStream_t stream);

}  // namespace ops::detail
