// Host backend of the FP8 linear_swiglu instances: the instance's checks and
// token slices, each slice's gate and up sums computed by the reference in
// the rounding of the instance's kernel family, then bf16(silu(gate) x up)
// once per output; the A8 instances quantise x into the planes first.
#include "ops/linear/host/linear_band_reference.h"
#include "ops/linear_swiglu/fp8/fp8_linear_swiglu_instances.h"
#include "ops/linear_swiglu/host/swiglu_reference.h"

namespace ops::detail {

void launch_fp8_linear_swiglu_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& out, const Fp8A8Workspace* planes,
                                       cudaStream_t stream) {
  const Fp8Band band{kFp8SwiGluShapes[index]};
  const reference::LinearArithmetic arithmetic = fp8_band_arithmetic(band.shape.kind);
  const bool a8 = band.shape.kind == Fp8Kind::A8Mma;
  const std::int64_t rows = out.nb[1] / 2;
  for_each_fp8_band_slice(
      band, x, weight, planes, stream,
      [&](const KernelLaunch& launch, std::int64_t first, std::int64_t count) {
        const auto t0 = static_cast<std::int32_t>(first), n = static_cast<std::int32_t>(count);
        Fp8A8Workspace slice_planes;
        if (a8) slice_planes = {planes->codes + first * weight.k, planes->scales + first};
        enqueue_swiglu_reference(launch, weight, x.slice(1, t0, n), out.slice(1, t0, n), rows, 0,
                                 weight.rows / 2, arithmetic, stream, a8 ? &slice_planes : nullptr);
      });
}

}  // namespace ops::detail
