#pragma once
// Small-T kernels of the paired Q4/Q5 projections (attention input and GDN
// input): each parent runs its own nibble kernel chosen by T (a GEMV at
// T = 1, row-warp SIMT kernels, the Q5 direct SIMT kernel, the Q4 sliced-K
// tensor-core kernel), writing a split output: parent rows below `split`
// go to the first plane, the others (rebased) to the second. The choice by
// T is pure host code (tested); the launches come from the cuda units.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops::detail {

// Every kernel is compiled for K = 5120. Simt<N>: N tokens per block; Q5
// Direct<T>: one row per block of four warps, compiled for exactly T
// tokens; SlicedK<T>: 16 rows x exactly T tokens per block, eight warps
// along K (MMA token width 8 up to T = 8, else 16).
enum class Q4Q5SmallTKernel : std::uint8_t {
  Q4Gemv,
  Q4Simt4,
  Q4Simt8,
  Q4SlicedK7,
  Q4SlicedK8,
  Q4SlicedK9,
  Q4SlicedK10,
  Q4SlicedK11,
  Q4SlicedK12,
  Q5Gemv,
  Q5Direct2,
  Q5Direct3,
  Q5Direct4,
  Q5Direct5,
  Q5Direct6,
  Q5Direct7,
  Q5Direct8,
  Q5Direct9,
  Q5Direct10,
  Q5Simt4,
  Q5Simt8,
};
// The exact-T instances: sliced-K for T 7..12, Q5 direct SIMT for T 2..10.
constexpr Q4Q5SmallTKernel q4q5_sliced_k_kernel(std::int32_t t) {
  return static_cast<Q4Q5SmallTKernel>(static_cast<int>(Q4Q5SmallTKernel::Q4SlicedK7) + t - 7);
}
constexpr Q4Q5SmallTKernel q4q5_direct_kernel(std::int32_t t) {
  return static_cast<Q4Q5SmallTKernel>(static_cast<int>(Q4Q5SmallTKernel::Q5Direct2) + t - 2);
}

// Parent rows below 6144 go to `first` at row r, the others to `second` at
// row r - 6144; column strides in elements. A parent of at most 6144 rows
// writes `first` only.
struct Q4Q5SplitOutput {
  std::uint64_t first = 0;
  std::int64_t first_stride = 0;
  std::uint64_t second = 0;
  std::int64_t second_stride = 0;
};
inline constexpr std::int32_t kQ4Q5OutputSplit = 6144;

// The pair of launches of one call: the Q4 parent's kernel, the Q5 parent's,
// and which parent is launched first.
struct Q4Q5SmallTPlan {
  Q4Q5SmallTKernel q4;
  Q4Q5SmallTKernel q5;
  bool q5_first = false;
};

// The attention input's small-T unit, T 1..12 (std::invalid_argument
// "attention Q4 split-output requires T in [1,12]" otherwise).
Q4Q5SmallTPlan plan_q4q5_attn_small_t(std::int32_t t);
// The GDN input's independent unit, T 1..15 (std::invalid_argument
// "Q4/Q5 GDN independent launch requires T in [1,15]" otherwise).
Q4Q5SmallTPlan plan_q4q5_gdn_independent(std::int32_t t);

// Launches one kernel over x [5120, T] and the parent (the launch
// templates' operand checks and the kernel's own first; nothing is
// enqueued when they fail). `pdl_flags` (ops/common/pdl_flags.h) picks the
// instance compiled as one half of a dependent pair; only the GDN input's
// T = 4 pair has them (Q5Direct4 letting its dependent start, Q4Simt4
// joining it), other flags are refused with std::logic_error. Provided by
// the cuda units.
void launch_q4q5_small_t(Q4Q5SmallTKernel kernel, const drelix::Tensor& x, const drelix::Weight& weight,
                         const Q4Q5SplitOutput& output, cudaStream_t stream, int pdl_flags = 0);

// The split output over planes (first, second), or one plane.
Q4Q5SplitOutput q4q5_split_output(const drelix::Tensor& first, const drelix::Tensor* second);

}  // namespace ops::detail
