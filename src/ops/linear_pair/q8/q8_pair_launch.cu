// Cuda backend of the Q8 linear_pair units: the instances of the
// concatenated key/value matrix (exact pair, medium pair, concatenated MMA)
// by index, and the K 2048 decode kernel.
#include <cuda_runtime.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/q8/q8_grouped_sliced_k_launch.cuh"
#include "ops/linear/q8/q8_mma_launch.cuh"
#include "ops/linear/q8/q8_sliced_k_launch.cuh"
#include "ops/linear_pair/q8/q8_pair_instances.h"
#include "ops/linear_pair/q8/q8_pair_kernels.cuh"
#include "ops/linear_pair/q8/q8_pair_units.h"

namespace ops::detail {
namespace {

using PairOutput = LinearBf16SegmentedOutput<1024, 1024>;

template <int I>
void pair_instance_launch(const Q8LinearOperands& operands, std::uint64_t first, std::uint64_t second,
                          cudaStream_t stream) {
  using Schedule = Q8PairSchedule<I>;
  constexpr Q8ScheduleDescriptor d = kQ8PairInstances[I];
  if constexpr (d.family == Q8ScheduleFamily::SlicedK) {
    // The concatenated matrix: both halves' rows.
    q8_sliced_k_launch<Schedule, 2 * d.output_rows>(operands, LinearBf16Output{first, 1024},
                                                    Q8PairExactTEpilogue{first, second}, Q8PairExactTRows{},
                                                    stream);
  } else if constexpr (d.family == Q8ScheduleFamily::Grouped) {
    q8_grouped_sliced_k_launch<Schedule>(operands, PairOutput{{first, second}}, LinearIdentityEpilogue{},
                                         stream);
  } else {
    q8_mma_launch<Schedule, true>(operands, PairOutput{{first, second}}, LinearIdentityEpilogue{},
                                  Q8MmaIdentityRows<Schedule>{}, stream);
  }
}

using Launch = void (*)(const Q8LinearOperands&, std::uint64_t, std::uint64_t, cudaStream_t);

template <int... I>
constexpr std::array<Launch, sizeof...(I)> launches(std::integer_sequence<int, I...>) {
  return {&pair_instance_launch<I>...};
}

constexpr auto kLaunches = launches(std::make_integer_sequence<int, kQ8PairInstanceCount>{});

}  // namespace

void launch_q8_pair_instance(int index, const drelix::Tensor& x, const drelix::Weight& first_weight,
                             const drelix::Weight&, const drelix::Tensor& first_out,
                             const drelix::Tensor& second_out, cudaStream_t stream) {
  if (index < 0 || index >= kQ8PairInstanceCount) throw std::logic_error("q8 pair: unknown instance");
  kLaunches[static_cast<std::size_t>(index)](q8_pair_concatenated_operands(index, x, first_weight),
                                             first_out.data, second_out.data, stream);
}

void launch_q8_pair_decode(const drelix::Tensor& x, const drelix::Weight& first_weight,
                           const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                           const drelix::Tensor& second_out, cudaStream_t stream) {
  constexpr int kRows = 4;
  KernelLaunch launch;
  launch.kernel = "q8_pair_k2048_decode_kernel";
  launch.grid = {1024 / kRows, 1, 1};
  launch.block = {32 * kRows, 1, 1};
  ::ops::cuda::launch_kernel(
      q8_pair_k2048_decode_kernel<kRows>, launch, stream, reinterpret_cast<const std::uint16_t*>(x.data),
      reinterpret_cast<const unsigned char*>(first_weight.qdata),
      reinterpret_cast<const unsigned char*>(first_weight.scales),
      reinterpret_cast<const unsigned char*>(second_weight.qdata),
      reinterpret_cast<const unsigned char*>(second_weight.scales),
      reinterpret_cast<std::uint16_t*>(first_out.data), reinterpret_cast<std::uint16_t*>(second_out.data));
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
