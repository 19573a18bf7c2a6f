// Host backend of ops::residual_add: the reference implementation, enqueued on
// the stream. One rounding to BF16 per element, as in the kernels; the route
// of the plan does not change the result.
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/residual_add_plan.h"

namespace ops::detail {

void run_residual_add(const ResidualAddPlan& plan, const drelix::Tensor& x,
                      const drelix::Tensor& y, cudaStream_t stream) {
  const auto* xs = reinterpret_cast<const std::uint16_t*>(x.data);
  auto* ys = reinterpret_cast<std::uint16_t*>(y.data);
  const std::int64_t n = plan.elements;
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [xs, ys, n] {
    for (std::int64_t i = 0; i < n; ++i) {
      ys[i] = drelix::float_to_bf16(drelix::bf16_to_float(ys[i]) + drelix::bf16_to_float(xs[i]));
    }
  }));
}

}  // namespace ops::detail
