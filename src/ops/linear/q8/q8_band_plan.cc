/*
 * Routes a band to the checks, slice unit and launch plan of its kind, so a launcher can run any
 * band without knowing which shape member is in use. A launcher builds the operands, runs the
 * checks once, cuts the tokens by the slice unit and plans each slice. The planners repeat none of
 * the checks, so check_q8_band has to pass first.
 */
#include "ops/linear/q8/q8_band_plan.h"

#include "ops/linear/q8/q8_grouped_sliced_k_plan.h"
#include "ops/linear/q8/q8_mma_plan.h"
#include "ops/linear/q8/q8_simt_plan.h"
#include "ops/linear/q8/q8_sliced_k_plan.h"

namespace ops::detail {

reference::LinearArithmetic q8_band_arithmetic(Q8BandKind kind) noexcept {
  switch (kind) {
    case Q8BandKind::SlicedK:
    case Q8BandKind::GroupedSlicedK:
      return reference::LinearArithmetic::IntegerGroupFold;
    case Q8BandKind::Mma:
      return reference::LinearArithmetic::Bf16Weight;
    case Q8BandKind::Simt:
    case Q8BandKind::Gemv:
      break;
  }
  return reference::LinearArithmetic::Fp32WeightChain;
}

Q8LinearOperands q8_band_operands(const drelix::Tensor& x, const drelix::Weight& weight) {
  // The initializer is positional, so its order must follow the fields of Q8LinearOperands. K
  // comes from the weight, not from x.ne[0].
  return {x.data, weight.qdata, weight.scales, weight.rows, weight.k, x.ne[1], weight.padded_shape[1]};
}

std::int32_t q8_band_output_rows(const Q8Band& band, const drelix::Tensor& out) noexcept {
  return band.output_rows != 0 ? band.output_rows : out.ne[0];
}

void check_q8_band(const Q8Band& band, const Q8LinearOperands& operands) {
  switch (band.kind) {
    case Q8BandKind::SlicedK:
      // With false there is no row-pair check, so a band may have an odd N.
      return check_q8_sliced_k(band.sliced_k, operands, false);
    case Q8BandKind::GroupedSlicedK:
      return check_q8_grouped_sliced_k(band.grouped, operands);
    case Q8BandKind::Mma:
      return check_q8_mma(band.mma, operands, false);
    case Q8BandKind::Simt:
      return validate_q8_template_operands(operands);
    case Q8BandKind::Gemv:
      return check_q8_gemv(band.simt, operands);
  }
}

std::int64_t q8_band_slice_unit(const Q8Band& band) noexcept {
  switch (band.kind) {
    case Q8BandKind::SlicedK:
      // This is also the divisor of the slice's token grid, so cutting at its multiples leaves
      // only the last slice with a partial block.
      return band.sliced_k.tokens_per_block;
    case Q8BandKind::GroupedSlicedK:
      return band.grouped.token_tile;
    case Q8BandKind::Mma:
      return band.mma.token_tile;
    case Q8BandKind::Simt:
    case Q8BandKind::Gemv:
      break;
  }
  return band.simt.token_tile;
}

KernelLaunch plan_q8_band_slice(const Q8Band& band, const Q8LinearOperands& operands, std::int64_t count) {
  switch (band.kind) {
    case Q8BandKind::SlicedK:
      return plan_q8_sliced_k_slice(band.sliced_k, operands, count).launch;
    case Q8BandKind::GroupedSlicedK:
      return plan_q8_grouped_sliced_k_slice(band.grouped, operands, count).launch;
    case Q8BandKind::Mma:
      return plan_q8_mma_slice(band.mma, operands, count).launch;
    case Q8BandKind::Simt:
      return plan_q8_simt_slice(band.simt, operands, count).launch;
    case Q8BandKind::Gemv:
      break;
  }
  // The count is not used here: check_q8_gemv admits only T = 1, so one launch covers the call.
  return plan_q8_gemv(band.simt, operands).launch;
}

}  // namespace ops::detail
