// Host backend of the Q4 linear_swiglu units: each unit's checks and token
// slices, every slice computed by the reference in the rounding of the
// unit's kernel family (GEMV pair: FP32 weights in one chain; small T:
// exact integer groups; split half pair: BF16 weights), then
// bf16(silu(gate) x up) once per output.
#include "core/cuda_check.h"
#include "ops/launcher/launch_plan.h"
#include "ops/linear_swiglu/host/swiglu_reference.h"
#include "ops/linear_swiglu/q4/q4_linear_swiglu_units.h"

namespace ops::detail {
namespace {

void run_band(const NibbleBand& band, const drelix::Tensor& x, const drelix::Weight& weight,
              const drelix::Tensor& out, cudaStream_t stream) {
  const Q5LinearOperands operands = nibble_band_operands(x, weight);
  check_nibble_band(band, operands);
  const std::int64_t rows = out.nb[1] / 2;
  for_each_token_slice(
      operands.tokens, nibble_band_slice_unit(band), [&](std::int64_t first, std::int64_t count) {
        const auto t0 = static_cast<std::int32_t>(first), n = static_cast<std::int32_t>(count);
        enqueue_swiglu_reference(plan_nibble_band_slice(band, operands, count).launch, weight,
                                 x.slice(1, t0, n), out.slice(1, t0, n), rows, 0, weight.rows / 2,
                                 nibble_band_arithmetic(band.kind), stream);
      });
}

}  // namespace

void launch_q4_linear_swiglu_gemv_pair(const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& out, cudaStream_t stream) {
  KernelLaunch launch;
  launch.grid = {static_cast<std::uint32_t>(weight.rows / 8), 1, 1};
  launch.block = {128, 1, 1};
  enqueue_swiglu_reference(launch, weight, x.slice(1, 0, 1), out.slice(1, 0, 1), out.nb[1] / 2, 0,
                           weight.rows / 2, reference::LinearArithmetic::Fp32WeightChain, stream);
}

void launch_q4_linear_swiglu_small_t(int instance, const drelix::Tensor& x, const drelix::Weight& weight,
                                     const drelix::Tensor& out, cudaStream_t stream) {
  run_band(kQ4SwiGluSmallT[instance], x, weight, out, stream);
}

void launch_q4_linear_swiglu_half_pair(int token_tile, const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& out, cudaStream_t stream) {
  run_band(token_tile == 128 ? kQ4SwiGluPair128 : kQ4SwiGluPair40, x, weight, out, stream);
}

}  // namespace ops::detail
