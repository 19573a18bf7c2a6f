// Argument checks and small tensor helpers of the text execution entries.
// Pure host code apart from copy_i32, which enqueues one copy.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace drelix::models::qwen3_5::execution {

// Checks, in order, the dtype (" dtype mismatch"), the leading extents and
// extent 1 for the rest up to the fourth (" shape mismatch"), contiguity
// (" must be contiguous") and a non-null address (" data is null");
// std::invalid_argument whose message is the label and the suffix.
void require_tensor(const Tensor& tensor, DType dtype, std::initializer_list<std::int32_t> extents,
                    std::string_view label);

// A matrix of `rows` rows with at least `cols` columns: cols >= 1 (" cols
// must be positive"), then dtype, shape, contiguity and address as above.
void require_matrix_window(const Tensor& tensor, DType dtype, std::int32_t rows, std::int32_t cols,
                           std::string_view label);

// Columns [0, cols) of a matrix (no copy; the dtype is not examined).
// std::invalid_argument "matrix_window cols must be positive" /
// "matrix_window shape mismatch".
Tensor matrix_window(const Tensor& matrix, std::int32_t cols);

// One asynchronous host-to-device copy of the destination's bytes; the host
// memory must stay valid until the stream has passed the copy.
// std::invalid_argument "copy_i32: invalid host source or I32 destination".
void copy_i32(const std::int32_t* source, const Tensor& destination, cudaStream_t stream);

// Narrows a model extent or product of extents to a tensor extent;
// std::overflow_error "model dimension exceeds the Tensor integer domain".
std::int32_t model_extent(std::uint64_t value);
std::int32_t model_extent(std::uint64_t a, std::uint64_t b);

}  // namespace drelix::models::qwen3_5::execution
