/*
 * Checks a whole-K MMA call, then gives each token slice its grid, shared storage and kernel
 * variant.
 */
#include "ops/linear/q8/q8_mma_plan.h"

#include <stdexcept>

namespace ops::detail {

void check_q8_mma(const Q8MmaShape& s, const Q8LinearOperands& o, bool paired_rows) {
  validate_q8_template_operands(o);
  if (o.k % 8 != 0 || o.padded_k % s.k_tile != 0)
    throw std::invalid_argument("Q8 MMA requires K aligned to 8 and complete padded K tiles");
  if (paired_rows && o.rows % 2 != 0)
    throw std::invalid_argument("Q8 MMA row mapping requires complete row pairs");
}

Q8MmaSliceLaunch plan_q8_mma_slice(const Q8MmaShape& s, const Q8LinearOperands& o, std::int64_t count) {
  Q8MmaSliceLaunch out;
  const std::int64_t rows = o.rows;
  // Both extents round up, with rows widened to 64 bits before the addition. For a row tile of 64,
  // 100 rows give 163 / 64 = 2 blocks.
  out.launch.grid = {static_cast<std::uint32_t>((rows + s.row_tile - 1) / s.row_tile),
                     static_cast<std::uint32_t>((count + s.token_tile - 1) / s.token_tile), 1};
  out.launch.block = {static_cast<std::uint32_t>(s.threads), 1, 1};
  out.launch.raises_shared_limit = raises_shared_limit(s.shared_bytes);
  out.launch.dynamic_shared_bytes = out.launch.raises_shared_limit ? s.shared_bytes : 0;
  const bool padding_free = o.k == o.padded_k;
  // Decided per slice, so the last one can differ. With tiles of 64 rows and 32 tokens, N = 128
  // and an unpadded K = 512, count 64 is Complete but count 40 is PaddingFree; an unpadded K = 576
  // is also PaddingFree, as 576 % 256 = 64.
  if (!s.guarded_only && rows % s.row_tile == 0 && count % s.token_tile == 0 && padding_free &&
      o.padded_k % 256 == 0) {
    out.variant = Q8MmaVariant::Complete;
  } else {
    out.variant = padding_free ? Q8MmaVariant::PaddingFree : Q8MmaVariant::Padded;
  }
  return out;
}

}  // namespace ops::detail
