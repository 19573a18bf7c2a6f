/*
 * Checks sliced-K calls and plans their slices; the launch and completeness helpers also serve the
 * grouped plan. Rows are cut into tiles of 16 and tokens by the caller's tile, while K does not
 * affect the grid.
 */
#include "ops/linear/q8/q8_sliced_k_plan.h"

#include <stdexcept>

namespace ops::detail {

void check_q8_sliced_k(const Q8SlicedKShape& s, const Q8LinearOperands& o, bool paired_rows) {
  validate_q8_template_operands(o);
  if (o.k % 8 != 0) throw std::invalid_argument("Q8 sliced-K MMA requires K aligned to 8");
  // A static K of 0 means K is taken from the operands, so this check is skipped.
  if (s.static_k != 0 && (o.k != s.static_k || o.padded_k != o.k))
    throw std::invalid_argument("Q8 sliced-K static K requires matching, padding-free operands");
  if (s.exact_tokens && o.tokens != s.tokens_per_block)
    throw std::invalid_argument("Q8 sliced-K exact tokens differ from the schedule");
  if (paired_rows && o.rows % 2 != 0)
    throw std::invalid_argument("Q8 sliced-K row mapping requires complete row pairs");
}

KernelLaunch sliced_k_slice_launch(std::int64_t rows, std::int64_t count, std::int64_t token_tile,
                                   std::int32_t threads, std::uint32_t shared_bytes) {
  KernelLaunch launch;
  // Rounds up on both axes: 100 rows and 50 tokens with a tile of 24 give a 7 x 3 grid.
  launch.grid = {static_cast<std::uint32_t>((rows + 15) / 16),
                 static_cast<std::uint32_t>((count + token_tile - 1) / token_tile), 1};
  launch.block = {static_cast<std::uint32_t>(threads), 1, 1};
  launch.raises_shared_limit = raises_shared_limit(shared_bytes);
  // One test sets both fields, so a non-zero dynamic size always comes with a raised limit.
  launch.dynamic_shared_bytes = launch.raises_shared_limit ? shared_bytes : 0;
  return launch;
}

bool sliced_k_complete_tiles(const Q8LinearOperands& o, std::int32_t chunk) {
  // With a chunk of 512, K = 1024 without padding passes, but K = 1000 padded to 1024 does not.
  return o.rows % 16 == 0 && o.k == o.padded_k && o.k % chunk == 0;
}

Q8SlicedKSliceLaunch plan_q8_sliced_k_slice(const Q8SlicedKShape& s, const Q8LinearOperands& o,
                                            std::int64_t count) {
  Q8SlicedKSliceLaunch out;
  out.launch = sliced_k_slice_launch(o.rows, count, s.tokens_per_block, s.threads, s.shared_bytes);
  out.full_tiles = sliced_k_complete_tiles(o, s.chunk);
  return out;
}

}  // namespace ops::detail
