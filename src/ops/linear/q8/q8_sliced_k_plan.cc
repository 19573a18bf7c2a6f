#include "ops/linear/q8/q8_sliced_k_plan.h"

#include <stdexcept>

namespace ops::detail {

void check_q8_sliced_k(const Q8SlicedKShape& s, const Q8LinearOperands& o, bool paired_rows) {
  validate_q8_template_operands(o);
  if (o.k % 8 != 0) throw std::invalid_argument("Q8 sliced-K MMA requires K aligned to 8");
  if (s.static_k != 0 && (o.k != s.static_k || o.padded_k != o.k))
    throw std::invalid_argument("Q8 sliced-K static K requires matching, padding-free operands");
  if (s.exact_tokens && o.tokens != s.tokens_per_block)
    throw std::invalid_argument("Q8 sliced-K exact tokens differ from the schedule");
  if (paired_rows && o.rows % 2 != 0)
    throw std::invalid_argument("Q8 sliced-K row mapping requires complete row pairs");
}

Q8SlicedKSliceLaunch plan_q8_sliced_k_slice(const Q8SlicedKShape& s, const Q8LinearOperands& o,
                                            std::int64_t count) {
  Q8SlicedKSliceLaunch out;
  const std::int64_t rows = o.rows;
  out.launch.grid = {static_cast<std::uint32_t>((rows + 15) / 16),
                     static_cast<std::uint32_t>((count + s.tokens_per_block - 1) / s.tokens_per_block), 1};
  out.launch.block = {static_cast<std::uint32_t>(s.threads), 1, 1};
  out.launch.raises_shared_limit = raises_shared_limit(s.shared_bytes);
  out.launch.dynamic_shared_bytes = out.launch.raises_shared_limit ? s.shared_bytes : 0;
  out.full_tiles = rows % 16 == 0 && o.k == o.padded_k && o.k % s.chunk == 0;
  return out;
}

}  // namespace ops::detail
