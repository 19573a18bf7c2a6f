// The Q8 linear_swiglu units: each unit's range check and its instance by T,
// and the launch shapes of the instance table.
#include "ops/linear_swiglu/q8/q8_linear_swiglu_units.h"

#include <stdexcept>
#include <utility>

#include "ops/linear_swiglu/q8/q8_linear_swiglu_instances.h"

namespace ops::detail {
namespace {

using S = Q8LinearSwiGluSchedule;

// One launch shape per instance, expanded at compile time from indices 0..64, so a position here
// is the same number as in the instance table.
constexpr auto kBands =
    q8_described_bands<Q8SwiGluInstanceTable>(std::make_integer_sequence<int, kQ8SwiGluInstanceCount>{});

}  // namespace

// Maps a schedule and T to an index in the shared instance table, or -1 when there is none. T
// matters only for the exact split-K and DFlash2 schedules; the MMA cases ignore it.
int q8_linear_swiglu_instance(Q8LinearSwiGluSchedule schedule, std::int64_t t) {
  const auto code = static_cast<int>(schedule);
  switch (schedule) {
    case S::Decode:
      return -1;
    case S::ExactSplitK:
      // One instance per token count: T = 2 gives 0 and T = 48 gives 46. The range is tested in 64
      // bits before narrowing.
      return t >= 2 && t <= 48 ? kQ8SwiGluExactFirst + static_cast<int>(t - 2) : -1;
    case S::DFlash2SmallT:
      // Eight token counts share a tile: T = 17 gives 60 + 16 / 8 = 62, the 24-token one.
      return t >= 1 && t <= 40 ? kQ8SwiGluDflash2First + static_cast<int>((t - 1) / 8) : -1;
    case S::Mma64x128Wide:
      // Shares the instance of code 8: 47 + 8 - 2 = 53.
      return kQ8SwiGluMmaFirst + static_cast<int>(S::Mma64x128) - 2;
    default:
      if (code >= 2 && code <= 10) return kQ8SwiGluMmaFirst + code - 2;
      // Code 11 is not an MMA schedule and has no slot in this block, so later codes shift by one
      // more: 10 maps to 55 and 12 to 56.
      if (code >= 12 && code <= 15) return kQ8SwiGluMmaFirst + code - 3;
      return -1;
  }
}

Q8Band q8_linear_swiglu_band(int index) {
  // Rejects the -1 that q8_linear_swiglu_instance returns, so Decode has no band to ask for.
  if (index < 0 || index >= kQ8SwiGluInstanceCount)
    throw std::logic_error("Q8 LinearSwiGLU: unknown instance");
  return kBands[static_cast<std::size_t>(index)];
}

void q8_linear_swiglu_decode(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                             cudaStream_t stream) {
  launch_q8_linear_swiglu_decode(x, weight, out, stream);
}

void q8_linear_swiglu_splitk_exact(const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& out, cudaStream_t stream) {
  const int index = q8_linear_swiglu_instance(S::ExactSplitK, x.ne[1]);
  if (index < 0) throw std::invalid_argument("Q8 LinearSwiGLU exact split-K requires T=2..48");
  launch_q8_linear_swiglu_instance(index, x, weight, out, stream);
}

void q8_linear_swiglu_mma(Q8LinearSwiGluSchedule schedule, const drelix::Tensor& x,
                          const drelix::Weight& weight, const drelix::Tensor& out, cudaStream_t stream) {
  const int index = q8_linear_swiglu_instance(schedule, x.ne[1]);
  // The lower bound catches both -1 and the split-K indices 0..46, and the upper bound catches the
  // DFlash2 ones from 60, leaving 47..59.
  if (index < kQ8SwiGluMmaFirst || index >= kQ8SwiGluDflash2First)
    throw std::logic_error("Q8 LinearSwiGLU: unknown schedule");
  launch_q8_linear_swiglu_instance(index, x, weight, out, stream);
}

void q8_dflash2_linear_swiglu_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                                      const drelix::Tensor& out, cudaStream_t stream) {
  const int index = q8_linear_swiglu_instance(S::DFlash2SmallT, x.ne[1]);
  // A negative index means T is outside 1..40; it must not reach the launch, which takes a table
  // index.
  if (index < 0) throw std::invalid_argument("Q8 DFlash2 LinearSwiGLU small-T: unsupported T");
  launch_q8_linear_swiglu_instance(index, x, weight, out, stream);
}

}  // namespace ops::detail
