#pragma once
// The paired Q4/Q5 GDN input projection of the hidden-5120 model: the qk
// parent [4096, 5120] gives qkv rows 0..4095, the value/z parent [12288,
// 5120] qkv rows 4096..10239 (its rows 0..6143) and z (its rows
// 6144..12287). Routes by T: 0 the independent unit (each parent its own
// small-T kernel, see attn_input_proj/q4_q5/q4_q5_small_t.h), 1..3 the
// grouped row-split MMA over the three row views. Pure host code; the runs
// come from the device backend.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/attn_input_proj/q4_q5/rowsplit_grouped_mma.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"

namespace ops::detail {

// Route 1: 32x32 tiles, 2: 32x64 four stages, 3: 64x128. std::logic_error
// "Q4/Q5 GDN input: grouped MMA schedule is unknown" otherwise.
RowSplitGroupedTile q4_q5_gdn_grouped_tile(int route);

// The three jobs of a column slice: qk rows into qkv, value rows into qkv
// at row 4096, gate rows into z.
RowSplitGroupedMmaJobs q4_q5_gdn_grouped_jobs(const drelix::Weight& qk_weight,
                                              const drelix::Weight& value_z_weight, const drelix::Tensor& qkv,
                                              const drelix::Tensor& z);

// Runs a route of the listed problem (the entry has checked every operand).
// Provided by the device backend.
void run_q4_q5_gdn_input(int route, const drelix::Tensor& x, const drelix::Weight& qk_weight,
                         const drelix::Weight& value_z_weight, const drelix::Tensor& qkv,
                         const drelix::Tensor& z, cudaStream_t stream);

// The fused convolution of one row (W 1..3, 5, 6; std::invalid_argument
// "Q4/Q5 projection-epilogue GDN conv requires T=1..3 or 5..6" otherwise):
// snapshot form when conv.history is set, else record form into
// conv.record. Provided by the device backend.
void run_q4_q5_gdn_fused_conv(const drelix::Tensor& x, const drelix::Weight& qk_weight,
                              const drelix::Weight& value_z_weight, const drelix::Tensor& z,
                              const GdnConvOperands& conv, cudaStream_t stream);

}  // namespace ops::detail
