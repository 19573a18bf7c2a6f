// Cuda backend of the Q8 DFlash2 attention input units (x [5120, T], parent
// [6144, 5120] into q, k, v): up to 48 tokens the sliced-K kernels of K 5120,
// one compiled for each exact T from 1 to 16 (16 warps for T 1..4, 8 for
// 5..16) and one per band of 8 token counts up to 48 (4 warps, a token
// capacity), then the MMA tiles with a K step of 128 (16x64, 32x32, 32x64).
#include <cuda_runtime.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/q8/q8_attn_input_units.h"
#include "ops/attn_input_proj/q8/q8_attn_outputs.h"
#include "ops/linear/q8/q8_mma_launch.cuh"
#include "ops/linear/q8/q8_sliced_k_launch.cuh"

namespace ops::detail {
namespace {

// Token tile, warps, scale access, tokens per block and whether the kernel
// computes exactly that many tokens (else a capacity).
template <int Tile, int Warps, int ScaleAccess, int Tokens, bool Exact>
using Dflash2SlicedK = Q8A16SlicedKMmaSchedule<Tile, Warps, 1, 2, ScaleAccess, 0, 1, 0, 5120, Tokens, Exact>;
template <int T>
using Dflash2Exact = Dflash2SlicedK<T <= 8 ? 8 : 16, T <= 4 ? 16 : 8, T >= 5 && T <= 8 ? 1 : 0, T, true>;
template <int Capacity>
using Dflash2Band = Dflash2SlicedK<Capacity, 4, 1, Capacity, false>;

template <int BM, int BN, int MinBlocks>
using Dflash2Mma = Q8A16MmaSchedule<BM, BN, 128, 16, 16, 1, MinBlocks, 1, 1, 1, 0, false>;

// The DFlash2 parent (N 6144, K = padded K 5120) always takes the sliced-K
// kernels' full-tile variant: only that variant is built.
template <typename Schedule>
void sliced_k(const drelix::Tensor& x, const drelix::Weight& weight, const AttnInputPlanes& planes,
              cudaStream_t stream) {
  constexpr Q8SlicedKShape shape = Q8SlicedKShape::of<Schedule>();
  constexpr auto kernel = q8_a16_sliced_k_mma_kernel<Schedule, true, Q8ThreeOutput, LinearIdentityEpilogue,
                                                     Q8SlicedKIdentityRows>;
  const Q8LinearOperands operands = q8_attn_operands(x, weight);
  const Q8ThreeOutput output = q8_three_output(planes);
  check_q8_sliced_k(shape, operands, false);
  for_each_token_slice(
      operands.tokens, Schedule::kTokensPerBlock, [&](std::int64_t offset, std::int64_t count) {
        Q8SlicedKSliceLaunch plan = plan_q8_sliced_k_slice(shape, operands, count);
        if (!plan.full_tiles)
          throw std::logic_error("Q8 DFlash2 attention input: parent without complete tiles");
        plan.launch.kernel = "q8_a16_sliced_k_mma_kernel";
        ::ops::cuda::prepare_launch<kernel>(plan.launch);
        ::ops::cuda::launch_kernel(kernel, plan.launch, stream, operands, output, LinearIdentityEpilogue{},
                                   Q8SlicedKIdentityRows{}, static_cast<int>(offset));
        CUDA_CHECK(cudaGetLastError());
      });
}

template <typename Schedule>
void mma(const drelix::Tensor& x, const drelix::Weight& weight, const AttnInputPlanes& planes,
         cudaStream_t stream) {
  q8_mma_launch<Schedule, true>(q8_attn_operands(x, weight), q8_three_output(planes),
                                LinearIdentityEpilogue{}, Q8MmaIdentityRows<Schedule>{}, stream);
}

using SmallTLaunch = void (*)(const drelix::Tensor&, const drelix::Weight&, const AttnInputPlanes&,
                              cudaStream_t);

template <int T>
void exact(const drelix::Tensor& x, const drelix::Weight& weight, const AttnInputPlanes& planes,
           cudaStream_t stream) {
  sliced_k<Dflash2Exact<T>>(x, weight, planes, stream);
}

// The small-T routes: entry i of the exact ones serves exactly T = i + 1,
// the bands serve 17-24, 25-32, 33-40 and 41-48.
template <int... I>
constexpr std::array<SmallTLaunch, sizeof...(I)> exact_routes(std::integer_sequence<int, I...>) {
  return {&exact<I + 1>...};
}
constexpr auto kExactT = exact_routes(std::make_integer_sequence<int, 16>{});
constexpr SmallTLaunch kBandT[] = {&sliced_k<Dflash2Band<24>>, &sliced_k<Dflash2Band<32>>,
                                   &sliced_k<Dflash2Band<40>>, &sliced_k<Dflash2Band<48>>};

}  // namespace

void q8_dflash2_attn_input_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                                   const AttnInputPlanes& planes, cudaStream_t stream) {
  const std::int64_t t = x.ne[1];
  if (t < 1 || t > 48) throw std::invalid_argument("Q8 DFlash2 attention input small-T: unsupported T");
  const SmallTLaunch launch = t <= 16 ? kExactT[static_cast<std::size_t>(t - 1)] : kBandT[(t - 17) / 8];
  launch(x, weight, planes, stream);
  CUDA_CHECK(cudaGetLastError());
}

void q8_dflash2_attn_input_mma(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                               const AttnInputPlanes& planes, cudaStream_t stream) {
  switch (schedule) {
    case 11:
      return mma<Dflash2Mma<16, 64, 1>>(x, weight, planes, stream);
    case 12:
      return mma<Dflash2Mma<32, 32, 1>>(x, weight, planes, stream);
    case 13:
      return mma<Dflash2Mma<32, 64, 3>>(x, weight, planes, stream);
    default:
      throw std::logic_error("Q8 attention input: no DFlash2 MMA unit for the schedule");
  }
}

}  // namespace ops::detail
