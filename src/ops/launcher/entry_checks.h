#pragma once
// Argument checks shared by the operation entries. Each takes the exact
// message of the owning operation, so the texts stay next to the operation
// that states them; a string is built only on failure.

#include <cstdint>

#include "core/tensor.h"

namespace ops::detail {

// Throws std::invalid_argument(message) unless `ok`.
void require(bool ok, const char* message);

// Product of the four extents as i64: a negative extent throws
// std::invalid_argument(negative_message), a product beyond 2^63-1 throws
// std::overflow_error(overflow_message); a zero extent gives 0.
std::int64_t element_count(const drelix::Tensor& t, const char* negative_message,
                           const char* overflow_message);

bool same_extents(const drelix::Tensor& a, const drelix::Tensor& b);

// Whether the byte ranges [data, data + elements x element size) intersect.
bool overlaps(const drelix::Tensor& a, std::int64_t a_elements, const drelix::Tensor& b,
              std::int64_t b_elements);

}  // namespace ops::detail
