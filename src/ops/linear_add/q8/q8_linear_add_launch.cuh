#pragma once
// The cuda launch of one Q8 linear_add instance (index I of
// kQ8AddInstances) through its family's launch template, with the
// residual-add epilogue (the staged MMA epilogue for the tiled MMA
// schedules), and the launch table of a range of instances. Included only by
// the unit .cu files.

#include <cuda_runtime.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear/q8/q8_band_plan.h"
#include "ops/linear/q8/q8_grouped_sliced_k_launch.cuh"
#include "ops/linear/q8/q8_mma_launch.cuh"
#include "ops/linear/q8/q8_simt_launch.cuh"
#include "ops/linear/q8/q8_sliced_k_launch.cuh"
#include "ops/linear_add/q8/q8_add_epilogue.cuh"
#include "ops/linear_add/q8/q8_linear_add_instances.h"

namespace ops::detail {

template <int I>
void q8_linear_add_launch(const drelix::Tensor& x, const drelix::Weight& weight,
                          const drelix::Tensor& residual_out, cudaStream_t stream) {
  using Schedule = Q8AddSchedule<I>;
  constexpr Q8AddInstance d = kQ8AddInstances[I];
  const Q8LinearOperands operands = q8_band_operands(x, weight);
  const std::int32_t rows = d.output_rows != 0 ? d.output_rows : residual_out.ne[0];
  const LinearBf16Output output{residual_out.data, rows};
  const LinearResidualAddEpilogue residual{{residual_out.data, rows, 0}};
  // The split-K units fix their weight's rows (the output row length).
  if constexpr (d.family == Q8AddFamily::SlicedK) {
    q8_sliced_k_launch<Schedule, d.output_rows>(operands, output, residual, Q8SlicedKIdentityRows{}, stream);
  } else if constexpr (d.family == Q8AddFamily::Grouped) {
    q8_grouped_sliced_k_launch<Schedule, d.output_rows>(operands, output, residual, stream);
  } else if constexpr (d.family == Q8AddFamily::Mma) {
    q8_mma_launch<Schedule, true>(operands, output, Q8AddMmaEpilogue{}, Q8MmaIdentityRows<Schedule>{},
                                  stream);
  } else if constexpr (d.family == Q8AddFamily::Gemv) {
    q8_gemv_launch<Schedule>(operands, output, residual, stream);
  } else {
    q8_simt_launch<Schedule>(operands, output, residual, stream);
  }
}

using Q8LinearAddLaunch = void (*)(const drelix::Tensor&, const drelix::Weight&, const drelix::Tensor&,
                                   cudaStream_t);

// In the parity suite's emulated kernels (DRELIX_EMULATION_BAND_EDGES) only
// the exact-T kernels at the edges of their schedule bands and one interior
// token count (11) are built, as for the projections' exact-token kernels:
// every schedule still runs, at the token counts the parity tests run, and
// the exact-T units compile in a fraction of the time. The other exact-T
// entries refuse; every other instance is built.
inline constexpr int kQ8AddExactEmulatedInterior = 11;
constexpr bool q8_linear_add_built(int instance) {
#if defined(DRELIX_EMULATION_BAND_EDGES)
  if (instance < kQ8AddExactFirst || instance >= kQ8AddMediumFirst) return true;
  const int t = (instance - kQ8AddExactFirst) % 47 + 2;
  const q8_add_tables::SlicedKBand& band = instance < kQ8AddExactFirst + 47
                                               ? q8_add_tables::band_of(q8_add_tables::kExactK4096, t)
                                               : q8_add_tables::band_of(q8_add_tables::kExactK6144, t);
  return t == band.first_t || t == band.last_t || t == kQ8AddExactEmulatedInterior;
#else
  (void)instance;
  return true;
#endif
}

inline void q8_linear_add_not_built(const drelix::Tensor&, const drelix::Weight&, const drelix::Tensor&,
                                    cudaStream_t) {
  throw std::logic_error("Q8 linear_add exact-T kernel: the parity suite builds only band edges");
}

template <int I>
constexpr Q8LinearAddLaunch q8_linear_add_entry() {
  if constexpr (q8_linear_add_built(I)) {
    return &q8_linear_add_launch<I>;
  } else {
    return &q8_linear_add_not_built;
  }
}

// Instances First .. First + sizeof...(I) - 1; entry i launches First + i.
template <int First, int... I>
constexpr std::array<Q8LinearAddLaunch, sizeof...(I)> q8_linear_add_launches(
    std::integer_sequence<int, I...>) {
  return {q8_linear_add_entry<First + I>()...};
}

template <int First, int Count>
void q8_linear_add_launch_in(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                             const drelix::Tensor& residual_out, cudaStream_t stream) {
  static constexpr auto kLaunches = q8_linear_add_launches<First>(std::make_integer_sequence<int, Count>{});
  kLaunches[static_cast<std::size_t>(index - First)](x, weight, residual_out, stream);
}

}  // namespace ops::detail
