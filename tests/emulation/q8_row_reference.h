// The reference of a band of parent rows of a Q8 weight, for parity tests of
// full-size Q8 projections that compare sampled rows only: rows
// [first, first + rows) as a weight of their own, into `out` (element
// (row, token) at token * stride + row) with the given arithmetic.
#pragma once

#include <cstdint>

#include "core/weight_view.h"
#include "ops/linear/reference/reference_linear.h"

namespace drelix::emulation {

inline void q8_row_reference(const Weight& parent, int first, int rows, const std::uint16_t* x, int tokens,
                             std::uint16_t* out, std::int64_t stride,
                             ops::reference::LinearArithmetic arithmetic) {
  Weight band = parent;
  const std::uint64_t padded = static_cast<std::uint64_t>(parent.padded_shape[1]);
  band.qdata += static_cast<std::uint64_t>(first) * padded;
  band.scales += static_cast<std::uint64_t>(first) * (padded / 32) * 2;
  band.rows = band.shape[0] = band.padded_shape[0] = rows;
  ops::reference::LinearProblem p;
  p.weight = &band;
  p.x = x;
  p.tokens = tokens;
  p.out = out;
  p.out_token_stride = stride;
  p.arithmetic = arithmetic;
  ops::reference::linear(p);
}

}  // namespace drelix::emulation
