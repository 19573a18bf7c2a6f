// The two parents of the paired Q4/Q5 projections for parity tests: a Q4
// and a Q5 weight at full size in reserved address space (random codes and
// small scales in the given row bands, zero elsewhere), and the reference of a band of a parent's
// rows in a given rounding, handed row by row to the caller, which places
// each row in its plane.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "emulation/band_parity.h"
#include "emulation/reserved_memory.h"
#include "ops/attn_input_proj/q4_q5/q4_q5_small_t.h"
#include "ops/linear/reference/reference_linear.h"

namespace drelix::emulation {

class Q4Q5Parents {
 public:
  static constexpr int kK = 5120;

  using Bands = std::vector<std::array<int, 2>>;

  Q4Q5Parents(int q4_rows, int q5_rows, const Bands& q4_bands, const Bands& q5_bands, std::mt19937& rng)
      : planes_(std::uint64_t{96} << 20) {
    const int rows[2] = {q4_rows, q5_rows};
    for (int i = 0; i < 2; ++i) {
      const Format& f = formats_[static_cast<std::size_t>(i)];
      const std::uint64_t data = planes_.take(static_cast<std::uint64_t>(rows[i]) * f.row_bytes(kK));
      const std::uint64_t high = planes_.take(static_cast<std::uint64_t>(rows[i]) * f.high_bytes(kK) + 256);
      const std::uint64_t scales = planes_.take(static_cast<std::uint64_t>(rows[i]) * f.scale_bytes(kK));
      weights_[static_cast<std::size_t>(i)] = f.weight(data, high, scales, rows[i], kK);
      for (const auto& band : i == 0 ? q4_bands : q5_bands) {
        Weight rows = weights_[static_cast<std::size_t>(i)];
        rows.rows = band[1];
        f.fill(rows, band[0], rng);
      }
    }
  }

  // 0: the Q4 parent, 1: the Q5 parent.
  const Weight& parent(int i) const { return weights_[static_cast<std::size_t>(i)]; }

  // Rows [first, last) of parent i times x [K, t], each finished row r
  // handed to `row` with its t BF16 values.
  void reference(int i, int first, int last, const std::uint16_t* x, int t,
                 ops::reference::LinearArithmetic arithmetic,
                 const std::function<void(int r, const std::vector<std::uint16_t>& values)>& row,
                 ops::reference::WarpLaneOrder lanes = {}) const {
    const Format& f = formats_[static_cast<std::size_t>(i)];
    const Weight& w = parent(i);
    const Weight band = f.weight(w.qdata + first * f.row_bytes(kK), w.high + first * f.high_bytes(kK),
                                 w.scales + first * f.scale_bytes(kK), last - first, kK);
    std::vector<std::uint16_t> out(static_cast<std::size_t>(last - first) * t);
    ops::reference::LinearProblem p;
    p.weight = &band;
    p.x = x;
    p.tokens = t;
    p.out = out.data();
    p.out_token_stride = last - first;
    p.arithmetic = arithmetic;
    p.lanes = lanes;
    ops::reference::linear(p);
    std::vector<std::uint16_t> values(static_cast<std::size_t>(t));
    for (int r = first; r < last; ++r) {
      for (int c = 0; c < t; ++c)
        values[static_cast<std::size_t>(c)] = out[static_cast<std::size_t>(c) * (last - first) + (r - first)];
      row(r, values);
    }
  }

 private:
  Reservation planes_;
  std::array<Format, 2> formats_{Format{QType::Q4_G64_FP16}, Format{QType::Q5_G64_FP16}};
  std::array<Weight, 2> weights_{};
};

// The rounding of a small-T kernel: the sliced-K kernels fold exact integer
// groups, the GEMVs and the Q5 staged and direct SIMT chain FP32 weights in
// their lanes' order (matched exactly), the Q4 SIMT chains FP32 weights.
struct SmallTRounding {
  ops::reference::LinearArithmetic arithmetic;
  ops::reference::WarpLaneOrder lanes;
  bool exact() const { return arithmetic == ops::reference::LinearArithmetic::WarpLanes; }
};
inline SmallTRounding q4q5_small_t_rounding(ops::detail::Q4Q5SmallTKernel kernel) {
  using K = ops::detail::Q4Q5SmallTKernel;
  using ops::reference::LinearArithmetic;
  using ops::reference::WarpLaneForm;
  if (kernel >= K::Q4SlicedK7 && kernel <= K::Q4SlicedK12) return {LinearArithmetic::IntegerGroupFold, {}};
  if (kernel >= K::Q5Direct2 && kernel <= K::Q5Direct10) {
    return {LinearArithmetic::WarpLanes, {WarpLaneForm::DirectWords, 4}};
  }
  switch (kernel) {
    case K::Q4Gemv:
      return {LinearArithmetic::WarpLanes, {WarpLaneForm::Pairs, 8}};
    case K::Q5Gemv:
      return {LinearArithmetic::WarpLanes, {WarpLaneForm::Pairs, 1}};
    case K::Q5Simt4:
    case K::Q5Simt8:
      return {LinearArithmetic::WarpLanes, {WarpLaneForm::StagedWords, 1}};
    default:
      return {LinearArithmetic::Fp32WeightChain, {}};
  }
}

}  // namespace drelix::emulation
