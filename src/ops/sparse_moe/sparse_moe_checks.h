#pragma once
// Operand checks of ops::sparse_moe: the activation tensors, the five weights
// and the byte ranges that must not overlap. Messages are the operation's own;
// nothing is allocated unless a check fails.

#include <cstdint>

#include "core/tensor.h"
#include "ops/sparse_moe/sparse_moe_plan.h"
#include "ops/sparse_moe/sparse_moe_weights.h"

namespace ops::detail {

struct MoeByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  const char* name = "";  // a string literal
};

// x, destination, the router, three planes of four banks, the workspace.
struct MoeByteRanges {
  static constexpr int kCapacity = 16;
  MoeByteRange items[kCapacity];
  int count = 0;
};

// The geometry the checks hold the operands to: the fixed one, or under
// structural shape admission the model-shaped geometry the router and the
// routed down projection describe (when it lies within the fixed one). Never
// throws; the checks refuse whatever does not fit it.
SparseMoeGeometry sparse_moe_geometry(const ops::SparseMoeWeights& weights) noexcept;

// Checks x and destination (BF16 [hidden, T], contiguous, 16-byte aligned) and
// their token counts; returns T.
std::int32_t check_sparse_moe_activations(const SparseMoeGeometry& g, const drelix::Tensor& x,
                                          const drelix::Tensor& destination);

// Appends {begin, begin + bytes, name}: an empty range throws "... storage must
// be non-empty", an end past 2^64 - 1 throws std::overflow_error.
void add_moe_range(MoeByteRanges& ranges, std::uint64_t begin, std::uint64_t bytes, const char* name);

// The weight checks in their fixed order; appends the weights' ranges.
void check_sparse_moe_weights(const SparseMoeGeometry& g, const ops::SparseMoeWeights& weights,
                              MoeByteRanges& ranges);

// Throws "sparse_moe: <a> overlaps <b>" for the first intersecting pair
// (i < j in collection order).
void check_moe_overlaps(const MoeByteRanges& ranges);

}  // namespace ops::detail
