// Host backend of the RMS norms: the reference, enqueued on the stream. The
// sum of squares runs in row order in single precision; kernels reduce in
// another order, so results may differ from them in the last bits.
#include <cmath>
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/rmsnorm_plan.h"

namespace ops::detail {

void run_rmsnorm(const RmsNormPlan& plan, const drelix::Tensor& x, const drelix::Tensor& weight,
                 const drelix::Tensor& z, const drelix::Tensor& out, cudaStream_t stream) {
  const auto* xs = reinterpret_cast<const std::uint16_t*>(x.data);
  const auto* ws = reinterpret_cast<const std::uint16_t*>(weight.data);
  const auto* zs = reinterpret_cast<const std::uint16_t*>(z.data);
  auto* os = reinterpret_cast<std::uint16_t*>(out.data);
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, xs, ws, zs, os] {
    const std::int64_t d = plan.d;
    for (std::int64_t row = 0; row < plan.rows; ++row) {
      const std::uint16_t* xr = xs + row * d;
      float sum = 0.0f;
      for (std::int64_t i = 0; i < d; ++i) {
        const float v = drelix::bf16_to_float(xr[i]);
        sum += v * v;
      }
      const float r = 1.0f / std::sqrt(plan.eps + sum / static_cast<float>(d));
      for (std::int64_t i = 0; i < d; ++i) {
        const float normed = r * drelix::bf16_to_float(xr[i]);
        const float w = drelix::bf16_to_float(ws[i]);
        float value = 0.0f;
        switch (plan.epilogue) {
          case RmsEpilogue::UnitOffsetWeight:
            value = normed * (1.0f + w);
            break;
          case RmsEpilogue::Weight:
            value = normed * w;
            break;
          case RmsEpilogue::WeightSiluGate: {
            const float g = drelix::bf16_to_float(zs[row * d + i]);
            value = (normed * w) * (g / (1.0f + std::exp(-g)));
            break;
          }
        }
        os[row * d + i] = drelix::float_to_bf16(value);
      }
    }
  }));
}

}  // namespace ops::detail
