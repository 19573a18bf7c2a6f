#pragma once
// Decoders of resident linear weights, row by row, straight from the planes a
// `Weight` operand addresses (host memory in the host backend). They give the
// exact operands every kernel family starts from: the codes as exact values
// and the scales of their groups. The reference linear algebra and the tests
// of the kernels build on them. Pure functions; no state; any thread.

#include <cstdint>

#include "core/nvfp4_weight_scales.h"
#include "core/weight_view.h"

namespace ops::reference {

// Values that share one scale: 32 (Q8), 64 (Q4, Q5, Q6), K (FP8: one row
// scale), 16 (NVFP4), 0 for BF16 (no scale). Throws std::invalid_argument for
// a format the linear operations do not take.
std::int64_t weight_scale_group(const drelix::Weight& weight);

// Scale groups of one row: ceil(K / group), 0 for BF16.
std::int64_t weight_row_scale_count(const drelix::Weight& weight);

// The K codes of row `row` (0 <= row < weight.rows) as exact values: signed
// integers for Q4/Q5/Q6/Q8, E4M3 values for FP8, E2M1 values for NVFP4, the
// element values for BF16.
void decode_weight_row_codes(const drelix::Weight& weight, std::int64_t row, float* codes);

// The row's scales in FP32 (FP16 group scales, the BF16 row scale of FP8, the
// E4M3 block scales of NVFP4), weight_row_scale_count values.
void decode_weight_row_scales(const drelix::Weight& weight, std::int64_t row, float* scales);

// The same for rows [row, row + count), one row after another
// (weight_row_scale_count values each).
void decode_weight_rows_scales(const drelix::Weight& weight, std::int64_t row, std::int64_t count,
                               float* scales);

// The row's weights as the format defines them: code x scale, and for NVFP4
// divided by the weight divisor (one FP32 rounding each).
void dequantize_weight_row(const drelix::Weight& weight, std::int64_t row, float* values);

// Byte offset of the E4M3 scale of (row, column) in an NVFP4 weight's scale
// plane (core/nvfp4_weight_scales.h).
using drelix::nvfp4_weight_scale_offset;

}  // namespace ops::reference
