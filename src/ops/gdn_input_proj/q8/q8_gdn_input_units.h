#pragma once
// The Q8 GDN input units the cuda backend builds. Each checks its operands
// and its own token count before anything is enqueued (std::invalid_argument
// with the messages of the launch templates and of the entries below).

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"
#include "ops/linear/common/template_operands.h"

namespace ops::detail {

Q8LinearOperands q8_gdn_operands(const drelix::Tensor& x, const drelix::Weight& weight);

// Plain projection: T = 1; T 2..96 ("Q8 GDN split-K MMA requires T=2..96");
// any T.
void q8_gdn_input_decode_gemv(const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& qkv, const drelix::Tensor& z, cudaStream_t stream);
void q8_gdn_input_splitk(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                         const drelix::Tensor& z, cudaStream_t stream);
void q8_gdn_input_mma(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                      const drelix::Tensor& z, cudaStream_t stream);

// Fused convolution of one row: the decode GEMV with the snapshot publish
// (T = 1), and entry T - 2 of the exact-token tables ("Q8 fused GDN input
// snapshot requires T=2..16", "Q8 fused GDN input record requires T=2..16").
void q8_gdn_input_decode_conv_snapshot(const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& z, const GdnConvOperands& conv,
                                       cudaStream_t stream);
void q8_gdn_input_splitk_conv_snapshot(const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& z, const GdnConvOperands& conv,
                                       cudaStream_t stream);
void q8_gdn_input_splitk_conv_record(const drelix::Tensor& x, const drelix::Weight& weight,
                                     const drelix::Tensor& z, const GdnConvOperands& conv,
                                     cudaStream_t stream);

}  // namespace ops::detail
