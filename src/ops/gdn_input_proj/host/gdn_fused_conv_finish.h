#pragma once
// The host backend's finish of a fused GDN convolution from the parent
// product's FP32 sums: gate rows rounded to BF16 into z, channels convolved
// by the convolution contract with y kept in FP32. Host backend only (the
// fused references, and tests that compute the sums of a few rows).

#include <cstdint>

#include "core/tensor.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"

namespace ops::detail {

// `sums` holds B x W columns of n = channels + value_width rows (column
// stride n). Runs on the calling thread.
void finish_gdn_fused_conv(const float* sums, const drelix::Tensor& z, const GdnConvOperands& conv);

}  // namespace ops::detail
