#pragma once
// Plans of the gdn_input_proj convolution forms, shared by the entries and
// the sizers: which rows and widths run a fused unit and which materialise
// the projection before the convolution.

#include <cstdint>

#include "ops/linear/linear.h"

namespace ops::detail {

// NVFP4: 0 single-column fused, 1 small-T fused, 2 materialised.
int nvfp4_gdn_conv_schedule(ActivationPolicy policy, int w, int b);
// Q4/Q5 pair: 0 fused, 1 materialised.
int q4_q5_gdn_conv_plan(int w, int b);
// Q8: 0 decode fused, 1 split-K fused, 2 materialised.
int q8_gdn_input_conv_route(int w, int b);
// FP8: 0 fused, 1 materialised A16, 2 materialised A8.
int fp8_gdn_snapshot_plan(ActivationPolicy policy, int w, int b);
int fp8_gdn_record_plan(ActivationPolicy policy, int w, int b);
// `k` and `plane_column_bytes` (2 C) default to the listed problem; sizers of
// structurally admitted problems pass their own (or an upper bound).
std::uint64_t fp8_gdn_record_workspace(ActivationPolicy policy, int b, int lo, int hi, int k = 5120);
std::uint64_t fp8_gdn_snapshot_workspace(ActivationPolicy policy, int b, int lo, int hi, int k = 5120,
                                         std::uint64_t plane_column_bytes = 20480);
std::uint64_t nvfp4_gdn_snapshot_workspace(ActivationPolicy policy, int lo, int hi, int k = 5120,
                                           std::uint64_t plane_column_bytes = 20480);

}  // namespace ops::detail
