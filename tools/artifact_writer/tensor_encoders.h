// Encoders from float values to the byte layout of every weight format: BF16,
// FP32 and INT32 stored directly; Q4/Q5/Q6/Q8 row-split with 128-column
// padding and FP16 group scales; FP8 E4M3 with a BF16 scale per row; NVFP4
// E2M1 with tiled E4M3 block scales and a trailing FP32 weight divisor.
// Quantisation is symmetric and rounds to nearest; a decoded value is
// code * scale (NVFP4: code * block scale / divisor). Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/weight_encoding.h"

namespace drelix::tools {

// Encodes `values` (the logical elements in row-major order; [N, K] for
// matrices) as one object of the given format and layout. Throws
// std::invalid_argument for a count that differs from the shape or a format
// and layout pair the geometry refuses.
std::vector<std::byte> encode_tensor(QType qtype, WeightLayout layout, std::span<const std::uint64_t> shape,
                                     std::span<const float> values);

// Fills row `row` (K values; for a direct object, row 0 holds every element).
using RowSource = std::function<void(std::uint64_t row, std::span<float> values)>;

// The same, taking the values row by row so large tensors need no float copy.
std::vector<std::byte> encode_tensor_rows(QType qtype, WeightLayout layout,
                                          std::span<const std::uint64_t> shape, const RowSource& source);

// The layout a format is stored in: RowSplit for Q4/Q5/Q6/Q8, RowScale for
// FP8, BlockScale for NVFP4, Direct for BF16, FP32 and INT32.
WeightLayout stored_layout(QType qtype);

// A direct INT32 object.
std::vector<std::byte> encode_int32(std::span<const std::int32_t> values);

}  // namespace drelix::tools
