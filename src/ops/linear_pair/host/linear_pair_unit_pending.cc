// Host backend of the pair launch whose kernel units are not built: both
// products with the reference linear algebra (GEMV arithmetic), enqueued on
// the stream like one kernel.
#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear_pair/linear_pair.h"

namespace ops::detail {

void launch_linear_pair_unit_pending(const drelix::Tensor& x, const drelix::Weight& first_weight,
                                     const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                                     const drelix::Tensor& second_out, cudaStream_t stream) {
  KernelLaunch launch;
  launch.kernel = "linear_pair_reference";
  launch.grid =
      LaunchDim{static_cast<std::uint32_t>((static_cast<std::int64_t>(first_weight.rows) + 15) / 16), 2, 1};
  launch.block = LaunchDim{256, 1, 1};
  reference::LinearProblem p;
  p.arithmetic = reference::gemv_arithmetic(first_weight.qtype);
  p.x = reinterpret_cast<const std::uint16_t*>(x.data);
  p.tokens = x.ne[1];
  p.out_token_stride = first_out.ne[0];
  auto* first = reinterpret_cast<std::uint16_t*>(first_out.data);
  auto* second = reinterpret_cast<std::uint16_t*>(second_out.data);
  CUDA_CHECK(
      host::launch_reference(launch, stream, [first_weight, second_weight, p, first, second]() mutable {
        p.weight = &first_weight;
        p.out = first;
        reference::linear(p);
        p.weight = &second_weight;
        p.out = second;
        reference::linear(p);
      }));
}

}  // namespace ops::detail
