/*
 * Plans GEMV launches, whose grid covers rows only, and SIMT launches, whose grid covers rows and
 * the tokens of a slice.
 */
#include "ops/linear/q8/q8_simt_plan.h"

#include <stdexcept>

namespace ops::detail {

void check_q8_gemv(const Q8SimtShape& s, const Q8LinearOperands& o) {
  validate_q8_template_operands(o);
  if (o.tokens != 1 || o.k % 8 != 0) throw std::invalid_argument("Q8 GEMV requires T=1 and K aligned to 8");
  // Static K is compared without a zero exemption, unlike in sliced-K, so a GEMV shape must carry
  // its real K.
  if (o.k != s.static_k || o.padded_k != o.k)
    throw std::invalid_argument("Q8 GEMV static K requires matching, padding-free operands");
}

Q8SimtSliceLaunch plan_q8_gemv(const Q8SimtShape& s, const Q8LinearOperands& o) {
  Q8SimtSliceLaunch out;
  out.launch.grid = {
      static_cast<std::uint32_t>((static_cast<std::int64_t>(o.rows) + s.row_tile - 1) / s.row_tile), 1, 1};
  out.launch.block = {static_cast<std::uint32_t>(s.threads), 1, 1};
  out.full_tiles = o.rows % s.row_tile == 0;
  return out;
}

bool q8_simt_whole_k(const Q8SimtShape& s, std::int64_t k) {
  if (s.warps_per_row == 1) return k % 64 == 0 && (k / 32) % s.codes_per_lane == 0;
  // Here each half of K must be whole chunks. With 8 codes per lane, K = 512 gives (16 / 2) % 8 =
  // 0 and passes, while K = 768 gives 12 % 8 = 4 and fails.
  return k % 64 == 0 && (k / 64) % 2 == 0 && ((k / 32) / 2) % s.codes_per_lane == 0;
}

Q8SimtSliceLaunch plan_q8_simt_slice(const Q8SimtShape& s, const Q8LinearOperands& o, std::int64_t count) {
  Q8SimtSliceLaunch out;
  out.launch.grid = {
      static_cast<std::uint32_t>((static_cast<std::int64_t>(o.rows) + s.row_tile - 1) / s.row_tile),
      static_cast<std::uint32_t>((count + s.token_tile - 1) / s.token_tile), 1};
  // The same thread count that Q8A16SimtSchedule::shape() stores in threads.
  out.launch.block = {256, 1, 1};
  out.full_tiles = o.rows % s.row_tile == 0 && count % s.token_tile == 0;
  return out;
}

}  // namespace ops::detail
