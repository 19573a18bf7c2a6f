// Host backend of ops::rmsnorm_pack_tail: the reference, enqueued on the
// stream; the sum of squares runs in element order in single precision.
#include <cmath>
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/rmsnorm_pack_tail_plan.h"

namespace ops::detail {

void run_rmsnorm_pack_tail(const RmsNormPackTailPlan& plan, const drelix::Tensor& input,
                           const drelix::Tensor& weight, const drelix::Tensor& output, cudaStream_t stream) {
  const auto* xs = reinterpret_cast<const std::uint16_t*>(input.data);
  const auto* ws = reinterpret_cast<const std::uint16_t*>(weight.data);
  auto* os = reinterpret_cast<std::uint16_t*>(output.data);
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, xs, ws, os] {
    const std::int64_t hidden = plan.hidden;
    // For the draft width this rounds to the kernel's constant 1 / 5120.
    const float inverse = 1.0f / static_cast<float>(plan.hidden);
    for (std::int64_t b = 0; b < plan.b; ++b) {
      for (std::int64_t w = 1; w < plan.w; ++w) {
        const std::uint16_t* x = xs + (b * plan.w + w) * hidden;
        std::uint16_t* o = os + (b * (plan.w - 1) + (w - 1)) * hidden;
        float sum = 0.0f;
        for (std::int64_t i = 0; i < hidden; ++i) {
          const float v = drelix::bf16_to_float(x[i]);
          sum += v * v;
        }
        const float r = 1.0f / std::sqrt(sum * inverse + 0.000001f);
        for (std::int64_t i = 0; i < hidden; ++i) {
          o[i] = drelix::float_to_bf16((r * drelix::bf16_to_float(x[i])) * drelix::bf16_to_float(ws[i]));
        }
      }
    }
  }));
}

}  // namespace ops::detail
