// Host backend of ops::sigmoid_mul: the reference, enqueued on the stream.
#include <cmath>
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/sigmoid_gate_mul_plan.h"

namespace ops::detail {

void run_sigmoid_mul(const SigmoidMulPlan& plan, const drelix::Tensor& gate, const drelix::Tensor& x,
                     cudaStream_t stream) {
  const auto* gs = reinterpret_cast<const std::uint16_t*>(gate.data);
  auto* xs = reinterpret_cast<std::uint16_t*>(x.data);
  const std::int64_t n = plan.elements;
  // Captures the pointers and count by value, so the closure holds no reference to the plan or
  // tensors once this call returns.
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [gs, xs, n] {
    for (std::int64_t i = 0; i < n; ++i) {
      const float g = drelix::bf16_to_float(gs[i]);
      // Updates x in place; a gate of 0 gives 1 / (1 + 1) = 0.5, so 3.0 becomes 1.5.
      xs[i] = drelix::float_to_bf16(drelix::bf16_to_float(xs[i]) * (1.0f / (1.0f + std::exp(-g))));
    }
  }));
}

}  // namespace ops::detail
