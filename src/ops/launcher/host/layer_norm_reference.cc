// Host backend of ops::layer_norm: the reference, enqueued on the stream.
// Welford's update in element order, in single precision.
#include <cmath>
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/layer_norm_plan.h"

namespace ops::detail {

// Normalizes each row to zero mean and unit variance, then applies a per-column weight and bias
// that all rows share. A first pass over the row gathers mean and variance, and a second pass
// scales and writes. The row is read again in the second pass, so nothing may be written before
// the first one ends.
void run_layer_norm(const LayerNormPlan& plan, const drelix::Tensor& x, const drelix::Tensor& weight,
                    const drelix::Tensor& bias, const drelix::Tensor& out, cudaStream_t stream) {
  const auto* xs = reinterpret_cast<const std::uint16_t*>(x.data);
  const auto* ws = reinterpret_cast<const std::uint16_t*>(weight.data);
  const auto* bs = reinterpret_cast<const std::uint16_t*>(bias.data);
  auto* os = reinterpret_cast<std::uint16_t*>(out.data);
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, xs, ws, bs, os] {
    const std::int64_t d = plan.d;
    for (std::int64_t row = 0; row < plan.rows; ++row) {
      const std::uint16_t* xr = xs + row * d;
      float count = 0.0f;
      float mean = 0.0f;
      float m2 = 0.0f;
      for (std::int64_t i = 0; i < d; ++i) {
        const float v = drelix::bf16_to_float(xr[i]);
        count += 1.0f;
        // The old mean goes into delta and the new mean into the second factor. For the row 1, 3
        // the mean moves from 1 to 2 and m2 becomes 2 * (3 - 2) = 2.
        const float delta = v - mean;
        mean += delta / count;
        m2 += delta * (v - mean);
      }
      // This is the population variance, divided by d and not d - 1. A constant row has m2 = 0,
      // and eps then keeps the root away from zero.
      const float r = 1.0f / std::sqrt(m2 / static_cast<float>(d) + plan.eps);
      for (std::int64_t i = 0; i < d; ++i) {
        const float centred = (drelix::bf16_to_float(xr[i]) - mean) * r;
        os[row * d + i] = drelix::float_to_bf16(
            std::fma(centred, drelix::bf16_to_float(ws[i]), drelix::bf16_to_float(bs[i])));
      }
    }
  }));
}

}  // namespace ops::detail
