// Host backend of the linear_add launches whose kernel units are not built:
// the reference linear algebra with the residual as its addend (FP32 sum plus
// the old residual, one rounding to BF16), enqueued on the stream like a
// kernel. The output is the residual itself.
#include "ops/linear_add/linear_add_unit_pending.h"

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear/reference/reference_linear.h"

namespace ops::detail {
namespace {

void enqueue(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& residual_out,
             reference::LinearProblem problem, cudaStream_t stream, const char* name) {
  KernelLaunch launch;
  launch.kernel = name;
  launch.grid =
      LaunchDim{static_cast<std::uint32_t>((static_cast<std::int64_t>(weight.rows) + 15) / 16), 1, 1};
  launch.block = LaunchDim{256, 1, 1};
  problem.x = reinterpret_cast<const std::uint16_t*>(x.data);
  problem.tokens = x.ne[1];
  problem.out = reinterpret_cast<std::uint16_t*>(residual_out.data);
  problem.out_token_stride = residual_out.ne[0];
  problem.residual = problem.out;
  problem.residual_token_stride = problem.out_token_stride;
  CUDA_CHECK(host::launch_reference(launch, stream, [weight, problem]() mutable {
    problem.weight = &weight;
    reference::linear(problem);
  }));
}

}  // namespace

void launch_linear_add_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                    const drelix::Tensor& residual_out, cudaStream_t stream) {
  reference::LinearProblem p;
  p.arithmetic = reference::gemv_arithmetic(weight.qtype);
  enqueue(x, weight, residual_out, p, stream, "linear_add_reference");
}

void launch_fp8_linear_add_a8_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                           const drelix::Tensor& residual_out, const Fp8A8Workspace& planes,
                                           cudaStream_t stream) {
  fp8_a8_quantize(x, weight, planes, stream);
  reference::LinearProblem p;
  p.arithmetic = reference::LinearArithmetic::A8Activations;
  p.activation_codes = planes.codes;
  p.activation_scales = planes.scales;
  enqueue(x, weight, residual_out, p, stream, "fp8_a8_linear_add_reference");
}

}  // namespace ops::detail
