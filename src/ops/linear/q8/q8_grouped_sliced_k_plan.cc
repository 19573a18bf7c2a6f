/*
 * Checks a grouped sliced-K call and plans its slices, taking the grid and the completeness test
 * from the plain sliced-K plan with the grouped token tile and chunk.
 */
#include "ops/linear/q8/q8_grouped_sliced_k_plan.h"

#include <stdexcept>

#include "ops/linear/q8/q8_sliced_k_plan.h"

namespace ops::detail {

void check_q8_grouped_sliced_k(const Q8GroupedShape& s, const Q8LinearOperands& o) {
  validate_q8_template_operands(o);
  if (o.k % 8 != 0) throw std::invalid_argument("Q8 grouped sliced-K MMA requires K aligned to 8");
  if (s.fixed_k && (o.k != s.static_k || o.padded_k != o.k))
    throw std::invalid_argument("Q8 grouped sliced-K static K requires matching, padding-free operands");
  // An untiled schedule has a single token block: with a tile of 32, 32 tokens pass and 33 throw.
  if (!s.tiled_tokens && o.tokens > s.token_tile)
    throw std::invalid_argument("Q8 grouped sliced-K token count exceeds the schedule capacity");
}

Q8GroupedSliceLaunch plan_q8_grouped_sliced_k_slice(const Q8GroupedShape& s, const Q8LinearOperands& o,
                                                    std::int64_t count) {
  Q8GroupedSliceLaunch out;
  out.launch = sliced_k_slice_launch(o.rows, count, s.token_tile, s.threads, s.shared_bytes);
  // Depends on rows and K alone, so a short last slice keeps the same flag.
  out.complete_tiles = sliced_k_complete_tiles(o, s.chunk);
  return out;
}

}  // namespace ops::detail
