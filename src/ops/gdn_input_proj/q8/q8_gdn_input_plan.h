#pragma once
// The Q8 GDN input projection of the hidden-2048 model (parent [12288, 2048]:
// 8192 qkv channels, then 4096 z rows): the schedules of its units by token
// count, as data, and the runs the device backend provides. Routes: 0 the
// decode GEMV (T = 1), 1 split-K (exact-token kernels for T 2..32, grouped
// kernels of capacity 48, 64 and 96 up to 96), 2 the 64 x 128 MMA. The fused
// convolution forms of one row: 0 the decode GEMV, 1 the exact-token
// kernels for W 2..16 (route ids of q8_gdn_input_route and
// q8_gdn_input_conv_route).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"

namespace ops::detail {

// The exact-token tables (schedules in attn_input_proj/q8/q8_exact_token_bands.h,
// shared with the attention input): plain T 2..32, fused T 2..16.
inline constexpr int kQ8GdnExactPlainLast = 32;
inline constexpr int kQ8GdnExactFusedLast = 16;

// True when the operands are the listed problem (the units serve only it;
// structurally admitted others run the pending unit on the host backend).
bool q8_gdn_input_listed(const drelix::Tensor& x, const drelix::Weight& weight);

// Plain projection of route 0, 1 or 2 into qkv and z. Provided by the
// device backend.
void run_q8_gdn_input(int route, const drelix::Tensor& x, const drelix::Weight& weight,
                      const drelix::Tensor& qkv, const drelix::Tensor& z, cudaStream_t stream);

// Fused convolution of one row, route 0 (W = 1, snapshot) or 1 (W 2..16,
// snapshot when conv.history is set, else record into conv.record).
void run_q8_gdn_input_conv(int route, const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& z, const GdnConvOperands& conv, cudaStream_t stream);

}  // namespace ops::detail
