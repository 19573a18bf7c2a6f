#pragma once
// The band launchers that the Q8 routes return: what each one launches (its
// kind, the instance's schedule shape and the output width a per-shape unit
// fixes), the operand record every band builds from (x, weight), the checks
// a band makes before its first launch, and the launch of each token slice.
// Pure host code shared by both backends: the cuda band launchers launch the
// instance through its launch template, the host ones run the same plan
// through the reference linear in the band's rounding.

#include <cstdint>

#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/launcher/launch_plan.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_schedules.h"
#include "ops/linear/q8/q8_simt_schedules.h"
#include "ops/linear/reference/reference_linear.h"

namespace ops::detail {

enum class Q8BandKind : std::uint8_t { SlicedK, GroupedSlicedK, Mma, Simt, Gemv };

struct Q8Band {
  Q8BandKind kind = Q8BandKind::SlicedK;
  Q8SlicedKShape sliced_k{};  // SlicedK
  Q8GroupedShape grouped{};   // GroupedSlicedK
  Q8MmaShape mma{};           // Mma
  Q8SimtShape simt{};         // Simt, Gemv
  // Leading dimension of the output fixed by a per-shape unit (sliced-K and
  // grouped bands); 0: out's extent 0.
  std::int32_t output_rows = 0;
};

// Where the band's kernel rounds: sliced-K bands fold integer groups, MMA
// bands multiply BF16 weights, SIMT and GEMV bands chain FP32 weights.
reference::LinearArithmetic q8_band_arithmetic(Q8BandKind kind) noexcept;

// {x, codes, scales, N, K, T, padded K} of a Q8 weight and x of [K, T].
Q8LinearOperands q8_band_operands(const drelix::Tensor& x, const drelix::Weight& weight);

// The output leading dimension the band passes: the unit's fixed width, else
// out's extent 0 (equal to the weight's N through the dispatcher).
std::int32_t q8_band_output_rows(const Q8Band& band, const drelix::Tensor& out) noexcept;

// The band's checks in their fixed order (std::invalid_argument, nothing
// launched), the same the launch template of its kind makes.
void check_q8_band(const Q8Band& band, const Q8LinearOperands& operands);

// Token slices of the band's launch: at most tokens-per-block x 65535 each
// (one launch of T = 1 for GEMV).
std::int64_t q8_band_slice_unit(const Q8Band& band) noexcept;

// The launch of one slice of `count` tokens.
KernelLaunch plan_q8_band_slice(const Q8Band& band, const Q8LinearOperands& operands, std::int64_t count);

}  // namespace ops::detail
