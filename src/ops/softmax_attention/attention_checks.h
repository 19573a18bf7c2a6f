#pragma once
// Tensor checks shared by the attention entries and the KV-cache appends that
// feed them. Called on the scheduler thread by operation entries before any
// work is enqueued; pure host code, no state.

#include <cstdint>

#include "core/tensor.h"

namespace ops {

// Returns when t's extents ne[0..3] equal (ne0, ne1, ne2, ne3); otherwise
// throws std::invalid_argument "<operation>: invalid shape for <operand>".
// Checks extents only: element type, strides and address are the caller's.
void check_attention_tensor_shape(const drelix::Tensor& t, std::int32_t ne0, std::int32_t ne1,
                                  std::int32_t ne2, std::int32_t ne3, const char* operation,
                                  const char* operand);

}  // namespace ops
