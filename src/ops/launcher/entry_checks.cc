/*
 * Implements the shared checks on host-side tensor descriptions; no tensor data is read, only
 * extents, addresses and element types.
 */
#include "ops/launcher/entry_checks.h"

#include <stdexcept>

namespace ops::detail {

void require(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

std::int64_t element_count(const drelix::Tensor& t, const char* negative_message,
                           const char* overflow_message) {
  for (int i = 0; i < 4; ++i) {
    if (t.ne[i] < 0) throw std::invalid_argument(negative_message);
  }
  // Zeros are looked for before multiplying, so extents 2^40, 2^40, 0, 1 give 0 instead of an
  // overflow. Negatives were refused earlier, even beside a zero.
  for (int i = 0; i < 4; ++i) {
    if (t.ne[i] == 0) return 0;
  }
  std::int64_t count = 1;
  for (int i = 0; i < 4; ++i) {
    if (__builtin_mul_overflow(count, std::int64_t{t.ne[i]}, &count))
      throw std::overflow_error(overflow_message);
  }
  return count;
}

bool same_extents(const drelix::Tensor& a, const drelix::Tensor& b) {
  for (int i = 0; i < 4; ++i) {
    if (a.ne[i] != b.ne[i]) return false;
  }
  return true;
}

bool overlaps(const drelix::Tensor& a, std::int64_t a_elements, const drelix::Tensor& b,
              std::int64_t b_elements) {
  const auto a_end = a.data + static_cast<std::uint64_t>(a_elements) * drelix::dtype_size(a.dtype);
  const auto b_end = b.data + static_cast<std::uint64_t>(b_elements) * drelix::dtype_size(b.dtype);
  // Ends are exclusive, so ranges that only touch do not overlap, and an empty range overlaps
  // nothing.
  return a_elements > 0 && b_elements > 0 && a.data < b_end && b.data < a_end;
}

}  // namespace ops::detail
