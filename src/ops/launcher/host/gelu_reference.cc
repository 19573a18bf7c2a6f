// Host backend of ops::gelu: the reference, enqueued on the stream.
#include <cmath>
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/gelu_plan.h"
#include "ops/launcher/host/reference_launch.h"

namespace ops::detail {

// Replaces a BF16 buffer in place with its GELU, in the tanh or the erf form as the plan selects,
// rounding back to BF16 once per element.
void run_gelu(const GeluPlan& plan, const drelix::Tensor& x, cudaStream_t stream) {
  auto* xs = reinterpret_cast<std::uint16_t*>(x.data);
  const std::int64_t n = plan.elements;
  const bool tanh_form = plan.tanh_form;
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [xs, n, tanh_form] {
    for (std::int64_t i = 0; i < n; ++i) {
      const float v = drelix::bf16_to_float(xs[i]);
      // Both forms saturate: for large positive v the bracket becomes 2 and v comes back, for
      // large negative v it becomes 0.
      const float g = tanh_form ? 0.5f * v * (1.0f + std::tanh(0.7978845608f * (v + 0.044715f * v * v * v)))
                                : 0.5f * v * (1.0f + std::erf(v * 0.70710678f));
      xs[i] = drelix::float_to_bf16(g);
    }
  }));
}

}  // namespace ops::detail
