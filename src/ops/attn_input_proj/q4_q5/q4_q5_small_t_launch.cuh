#pragma once
// The nibble kernel schedules of the paired Q4/Q5 small-T units (all for
// K = 5120) and their launches with any output and epilogue: each makes the
// launch template's checks, slices the tokens and launches one variant per
// slice, of those the instance compiles. Included only by .cu units.

#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>

#include "ops/linear/common/nibble_launch.cuh"

namespace ops::detail {

// Q4: GEMV (one row per block, eight warps), SIMT (8 rows, one warp each,
// 16 groups per ring stage), sliced-K (16 rows, eight warps along K, a token
// tile of exactly the call's T on an MMA width of 8 or 16).
using Q4Q5Q4Gemv = Q4A16GemvSchedule<1, 8, 16, 1, 0, 0, 0, 0, 0, 0, 80, 1>;
template <int Tokens>
struct Q4Q5Q4Simt {
  static constexpr NibbleFamily kFamily = NibbleFamily::Q4;
  static constexpr NibbleSimtShape kShape{8, Tokens, 1, 5120, false, 1, 16};
};
template <int Tokens>
using Q4Q5Q4SlicedK = Q4A16SlicedKMmaSchedule<16, (Tokens <= 8 ? 8 : 16), 8, 1, 1, 0, 6, 5120, Tokens, 0>;
// Q5: GEMV (16 rows, one warp each, the activations in shared memory),
// direct SIMT (one row, four warps, exactly the call's T), staged SIMT (8
// rows, one warp each, 16 groups per ring stage, K at run time).
using Q4Q5Q5Gemv = Q5A16GemvSchedule<16, 1, 16, 2, 0, 1, true, 5120>;
template <int Tokens>
using Q4Q5Q5Direct = Q5A16DirectSimtSchedule<1, Tokens, 4, 4, 10, 5120, true>;
template <int Tokens>
using Q4Q5Q5Simt = Q5A16SimtSchedule<8, Tokens, 1, 16, 2, 0, 1, false>;

// Which variants of a row-warp schedule an instance compiles: the guarded
// one (rows and tokens bounded) only; the whole-tile one for slices of
// whole row and token blocks and the guarded one otherwise; or the
// whole-tile one only (an exact schedule, or an instance only ever given
// whole tiles; any other slice is refused with std::logic_error).
enum class Q4Q5Tiles : std::uint8_t { Guarded, Both, Whole };

// A row-warp schedule's launch (both K variants of the staged SIMT), its
// dependent-pair flags `Pdl` (ops/common/pdl_flags.h) compiled in.
template <typename Schedule, NibbleBandKind Kind, int Pdl, Q4Q5Tiles Tiles = Q4Q5Tiles::Guarded,
          typename Output, typename Epilogue>
void q4q5_simt_launch(const Q5LinearOperands& operands, const Output& output, const Epilogue& epilogue,
                      cudaStream_t stream) {
  constexpr NibbleSimtShape S = Schedule::kShape;
  static_assert(S.static_k == 5120 || S.form == NibbleRowForm::Q5StagedSimt);
  static_assert(!S.exact || Tiles != Q4Q5Tiles::Both, "an exact schedule has whole tiles only");
  constexpr bool kWhole = S.exact || Tiles == Q4Q5Tiles::Whole;
  constexpr NibbleBand band{Schedule::kFamily, Kind, S, {}, {}, {}};
  nibble_for_each_slice(
      band, operands, [&](const NibbleSliceLaunch& plan, Q5LinearOperands slice, int offset) {
        if constexpr (kWhole) {
          if (!plan.complete && Kind == NibbleBandKind::Simt) {
            throw std::logic_error("Q4/Q5 small-T: this instance takes whole row and token blocks only");
          }
          nibble_simt_k_variant<Schedule, true, Pdl>(plan, slice, output, epilogue, offset, stream);
        } else if constexpr (Tiles == Q4Q5Tiles::Both) {
          if (plan.complete) {
            nibble_simt_k_variant<Schedule, true, Pdl>(plan, slice, output, epilogue, offset, stream);
          } else {
            nibble_simt_k_variant<Schedule, false, Pdl>(plan, slice, output, epilogue, offset, stream);
          }
        } else {
          nibble_simt_k_variant<Schedule, false, Pdl>(plan, slice, output, epilogue, offset, stream);
        }
      });
}

// The exact-T sliced-K: only the variant of whole row tiles, K steps and
// token tiles is compiled. The admitted parents (7168 or 4096 rows, K =
// padded K = 5120, planes at the weight arena's alignment) always reach
// it; any other call is refused with std::logic_error.
template <typename Schedule, typename Output, typename Epilogue>
void q4q5_sliced_k_launch(const Q5LinearOperands& operands, const Output& output, const Epilogue& epilogue,
                          cudaStream_t stream) {
  constexpr NibbleBand band = NibbleBand::sliced_k_of<Schedule>();
  static_assert(Schedule::kShape.static_k == 5120);
  nibble_for_each_slice(
      band, operands, [&](const NibbleSliceLaunch& plan, Q5LinearOperands slice, int offset) {
        if (!plan.aligned || !plan.complete) {
          throw std::logic_error(
              "Q4/Q5 small-T: sliced-K needs whole row tiles, token tiles and scale steps");
        }
        nibble_sliced_k_variant<Schedule, true, true>(plan, slice, output, epilogue, offset, stream);
      });
}

}  // namespace ops::detail
