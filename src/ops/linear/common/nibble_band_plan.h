#pragma once
// The band launchers of the Q4, Q5 and Q6 routes: what each launches (its
// kind and its schedule's shape; a pair band holds two MMA schedules and
// takes the first when T is a whole number of its token tiles), the operand
// record built from (x, weight), the checks a band makes before its first
// launch (the family's messages, in their order), and the launch of each
// token slice with the kernel variant it picks. Pure host code shared by
// both backends: the cuda launchers launch the schedule's kernel, the host
// ones run the same plan through the reference linear in the band's
// rounding.

#include <cstdint>

#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/launcher/launch_plan.h"
#include "ops/linear/common/nibble_schedules.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/reference/reference_linear.h"

namespace ops::detail {

// Gemv: one token only. Simt: row warps, any T (Q5: the direct SIMT kernel,
// whose exact schedules take one T). SlicedK, Mma: tensor cores. MmaPair:
// `mma` when T is a multiple of its token tile, else `mma_b`.
enum class NibbleBandKind : std::uint8_t { Gemv, Simt, SlicedK, Mma, MmaPair };

struct NibbleBand {
  NibbleFamily family = NibbleFamily::Q4;
  NibbleBandKind kind = NibbleBandKind::Simt;
  NibbleSimtShape simt{};
  NibbleSlicedKShape sliced_k{};
  NibbleMmaShape mma{};
  NibbleMmaShape mma_b{};

  template <typename Schedule>
  static constexpr NibbleBand gemv() {
    return {Schedule::kFamily, NibbleBandKind::Gemv, Schedule::kShape, {}, {}, {}};
  }
  template <typename Schedule>
  static constexpr NibbleBand simt_of() {
    return {Schedule::kFamily, NibbleBandKind::Simt, Schedule::kShape, {}, {}, {}};
  }
  template <typename Schedule>
  static constexpr NibbleBand sliced_k_of() {
    return {Schedule::kFamily, NibbleBandKind::SlicedK, {}, Schedule::kShape, {}, {}};
  }
  template <typename Schedule>
  static constexpr NibbleBand mma_of() {
    return {Schedule::kFamily, NibbleBandKind::Mma, {}, {}, Schedule::kShape, {}};
  }
  template <typename A, typename B>
  static constexpr NibbleBand mma_pair_of() {
    static_assert(A::kShape.token_tile == B::kShape.token_tile && A::kShape.k_tile == B::kShape.k_tile);
    return {A::kFamily, NibbleBandKind::MmaPair, {}, {}, A::kShape, B::kShape};
  }
};

// The kernels' operand record: Q4 weights have no high plane (high = 0).
Q5LinearOperands nibble_band_operands(const drelix::Tensor& x, const drelix::Weight& weight);

// The band a call of T tokens launches: a pair band resolved to its MMA
// schedule for T, every other band itself.
NibbleBand nibble_band_for(const NibbleBand& band, std::int64_t tokens) noexcept;

// Where the band's kernel rounds: sliced-K folds exact integer groups, MMA
// multiplies BF16 weights, GEMV and SIMT chain FP32 weights.
reference::LinearArithmetic nibble_band_arithmetic(NibbleBandKind kind) noexcept;
// The same for a resolved band, whose row-warp forms may fix their lanes'
// order (the Q4 static-K GEMV, the Q5 GEMV, staged and direct SIMT: WarpLanes, in
// the order nibble_band_lanes gives).
reference::LinearArithmetic nibble_band_arithmetic(const NibbleBand& band) noexcept;
reference::WarpLaneOrder nibble_band_lanes(const NibbleBand& band) noexcept;

// The checks of a resolved band in their fixed order (std::invalid_argument,
// nothing launched): the family's validator, then the kind's own checks.
void check_nibble_band(const NibbleBand& band, const Q5LinearOperands& operands);

// Tokens per slice unit of a resolved band (slices of at most 65535 units).
std::int64_t nibble_band_slice_unit(const NibbleBand& band) noexcept;

// One slice of `count` tokens: the launch and the variant flags. `aligned`:
// whole row tiles and K steps (sliced-K, MMA), or whole K steps (SIMT; the Q5
// staged SIMT: K a multiple of 1024, every group staged); `complete`: whole
// token tiles (SIMT: and whole row tiles).
struct NibbleSliceLaunch {
  KernelLaunch launch;
  bool aligned = false;
  bool complete = false;
};
NibbleSliceLaunch plan_nibble_band_slice(const NibbleBand& band, const Q5LinearOperands& operands,
                                         std::int64_t count);

}  // namespace ops::detail
