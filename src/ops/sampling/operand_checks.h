#pragma once
// Per-operand entry checks of the speculative round operations, in the order
// element type, contiguity, non-null data, shape. Messages: "<op>: <name>
// must be I32" (or BF16, FP32), "<op>: <name> must be contiguous", "<op>:
// <name> data must be non-null", "<op>: invalid vector shape for <name>",
// "<op>: invalid matrix shape for <name>", "<op>: invalid shape for <name>".
// All throw std::invalid_argument; strings are built only on failure.

#include <cstdint>

#include "core/tensor.h"

namespace ops::detail {

[[noreturn]] void fail_operand(const char* op, const char* text);

// Type, contiguity and non-null data.
void check_operand(const char* op, const char* name, const drelix::Tensor& t, drelix::DType dtype);
// check_operand, then the extents [n].
void check_vector_operand(const char* op, const char* name, const drelix::Tensor& t, drelix::DType dtype,
                          std::int64_t n);
// check_operand, then the extents [ne0, ne1].
void check_matrix_operand(const char* op, const char* name, const drelix::Tensor& t, drelix::DType dtype,
                          std::int64_t ne0, std::int64_t ne1);
// check_operand, then the extents [ne0, ne1, ne2].
void check_tensor3_operand(const char* op, const char* name, const drelix::Tensor& t, drelix::DType dtype,
                           std::int64_t ne0, std::int64_t ne1, std::int64_t ne2);

}  // namespace ops::detail
