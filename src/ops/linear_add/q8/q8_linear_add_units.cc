// The Q8 linear_add units: the range checks of each unit and the choice of
// its instance by K and T; the instance table's launch shapes.
#include "ops/linear_add/q8/q8_linear_add_units.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "ops/linear_add/q8/q8_linear_add_instances.h"

namespace ops::detail {
namespace {

using S = Q8LinearAddSchedule;

// Medium launcher by T: capacities 64, 80, 72, 96, 112, 120, 128, 128 (T 65
// takes the 80-token launcher; 128 splits at 125).
int medium_launcher(std::int64_t t) {
  // The returned value is a position in kMedium, whose capacities are not in ascending order:
  // position 1 holds 80 and position 2 holds 72. T 65 has to be tested before the 72 limit, or it
  // would take position 2. T 66 to 72 gives 2, and 73 to 80 goes back to 1.
  if (t <= 64) return 0;
  if (t == 65) return 1;
  if (t <= 72) return 2;
  if (t <= 80) return 1;
  if (t <= 96) return 3;
  if (t <= 112) return 4;
  if (t <= 120) return 5;
  // Both remaining launchers have capacity 128 and 4 K slices; they differ in token groups, 4 up
  // to T 125 and 8 from 126.
  return t <= 125 ? 6 : 7;
}

int capacity_launcher(std::int64_t t) {
  // These limits repeat the last_t values of the first eight rows in both capacity tables and must
  // change with them. The ninth row, for T 57 to 64, is the fallthrough; the route table keeps T
  // within 64.
  constexpr std::int64_t kLast[] = {4, 8, 16, 24, 32, 40, 48, 56};
  for (int i = 0; i < 8; ++i) {
    if (t <= kLast[i]) return i;
  }
  return 8;
}

// Built at compile time over all instance indices, so a band lookup is a plain array read.
constexpr auto kBands =
    q8_described_bands<Q8AddInstanceTable>(std::make_integer_sequence<int, kQ8AddInstanceCount>{});

void launch(int index, const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
            cudaStream_t stream) {
  // Instance lookup reports failure as -1, which is stopped here before it can reach the backend
  // as an index.
  if (index < 0) throw std::logic_error("q8 linear_add: no instance serves the unit's call");
  launch_q8_linear_add_instance(index, x, weight, out, stream);
}

}  // namespace

// Each group of the table starts at a fixed offset, with the second K following the first. Exact
// split-K for K 6144 and T 48 gives 0 + 47 + 46 = 93, the last slot before the medium group at 94.
// Capacity for K 17408 and T 20 gives 110 + 9 + 3 = 122.
int q8_linear_add_instance(Q8LinearAddSchedule schedule, std::int32_t k, std::int64_t t) {
  const auto code = static_cast<int>(schedule);
  switch (schedule) {
    case S::Gemv:
      return kQ8AddGemv;
    case S::Simt:
      return kQ8AddSimt;
    case S::ExactSplitK:
      if (t < 2 || t > 48) return -1;
      return kQ8AddExactFirst + (k == 6144 ? 47 : 0) + static_cast<int>(t - 2);
    case S::MediumSplitK:
      if ((k != 4096 && k != 6144) || t < 49 || t > 128) return -1;
      return kQ8AddMediumFirst + (k == 6144 ? 8 : 0) + medium_launcher(t);
    case S::Capacity:
      return kQ8AddCapacityFirst + (k == 6144 ? 0 : 9) + capacity_launcher(t);
    case S::Grouped:
      return kQ8AddGroupedFirst + (k == 6144 ? 0 : 1);
    default:
      // MMA codes map by distance from Mma32x64, so Mma64x128 (16) becomes 130 + 10 = 140. T does
      // not matter, as callers pass slices.
      if (code >= static_cast<int>(S::Mma32x64) && code <= static_cast<int>(S::Mma128x80))
        return kQ8AddMmaFirst + code - static_cast<int>(S::Mma32x64);
      return -1;
  }
}

Q8Band q8_linear_add_band(int index) {
  if (index < 0 || index >= kQ8AddInstanceCount) throw std::logic_error("q8 linear_add: unknown instance");
  return kBands[static_cast<std::size_t>(index)];
}

void q8_linear_add_gemv(const drelix::Tensor& x, const drelix::Weight& weight,
                        const drelix::Tensor& residual_out, cudaStream_t stream) {
  launch(kQ8AddGemv, x, weight, residual_out, stream);
}

void q8_linear_add_simt(const drelix::Tensor& x, const drelix::Weight& weight,
                        const drelix::Tensor& residual_out, cudaStream_t stream) {
  launch(kQ8AddSimt, x, weight, residual_out, stream);
}

void q8_linear_add_splitk_exact(const drelix::Tensor& x, const drelix::Weight& weight,
                                const drelix::Tensor& residual_out, cudaStream_t stream) {
  const int index = q8_linear_add_instance(S::ExactSplitK, weight.k, x.ne[1]);
  // Testing for -1 here reports a bad T as an invalid argument, ahead of the logic_error in
  // launch.
  if (index < 0) throw std::invalid_argument("Q8 linear_add split-K MMA requires exact T=2..48");
  launch(index, x, weight, residual_out, stream);
}

void q8_linear_add_splitk_medium(const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& residual_out, cudaStream_t stream) {
  const int index = q8_linear_add_instance(S::MediumSplitK, weight.k, x.ne[1]);
  if (index < 0) throw std::invalid_argument("Q8 linear_add medium split-K requires T=49..128");
  launch(index, x, weight, residual_out, stream);
}

void q8_linear_add_capacity(const drelix::Tensor& x, const drelix::Weight& weight,
                            const drelix::Tensor& residual_out, cudaStream_t stream) {
  launch(q8_linear_add_instance(S::Capacity, weight.k, x.ne[1]), x, weight, residual_out, stream);
}

void q8_linear_add_grouped(const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& residual_out, cudaStream_t stream) {
  // T is passed along but has no effect on the choice: K alone selects between the two grouped
  // instances.
  launch(q8_linear_add_instance(S::Grouped, weight.k, x.ne[1]), x, weight, residual_out, stream);
}

void q8_linear_add_mma(Q8LinearAddSchedule schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                       const drelix::Tensor& residual_out, cudaStream_t stream) {
  const int index = q8_linear_add_instance(schedule, weight.k, x.ne[1]);
  // The lookup also succeeds for schedules of other families, such as Gemv at 143, so the result
  // must lie in the MMA group, 130 to 142.
  if (index < kQ8AddMmaFirst || index >= kQ8AddMmaFirst + 13)
    throw std::logic_error("q8 linear_add: unknown tiled schedule");
  launch(index, x, weight, residual_out, stream);
}

}  // namespace ops::detail
