#include "ops/linear/q8/q8_grouped_sliced_k_plan.h"

#include <stdexcept>

namespace ops::detail {

void check_q8_grouped_sliced_k(const Q8GroupedShape& s, const Q8LinearOperands& o) {
  validate_q8_template_operands(o);
  if (o.k % 8 != 0) throw std::invalid_argument("Q8 grouped sliced-K MMA requires K aligned to 8");
  if (s.fixed_k && (o.k != s.static_k || o.padded_k != o.k))
    throw std::invalid_argument("Q8 grouped sliced-K static K requires matching, padding-free operands");
  if (!s.tiled_tokens && o.tokens > s.token_tile)
    throw std::invalid_argument("Q8 grouped sliced-K token count exceeds the schedule capacity");
}

Q8GroupedSliceLaunch plan_q8_grouped_sliced_k_slice(const Q8GroupedShape& s, const Q8LinearOperands& o,
                                                    std::int64_t count) {
  Q8GroupedSliceLaunch out;
  const std::int64_t rows = o.rows;
  out.launch.grid = {static_cast<std::uint32_t>((rows + 15) / 16),
                     static_cast<std::uint32_t>((count + s.token_tile - 1) / s.token_tile), 1};
  out.launch.block = {static_cast<std::uint32_t>(s.threads), 1, 1};
  out.launch.raises_shared_limit = raises_shared_limit(s.shared_bytes);
  out.launch.dynamic_shared_bytes = out.launch.raises_shared_limit ? s.shared_bytes : 0;
  out.complete_tiles = rows % 16 == 0 && o.k == o.padded_k && o.k % s.chunk == 0;
  return out;
}

}  // namespace ops::detail
