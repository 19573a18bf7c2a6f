// Host backend of the linear_swiglu launches whose kernel units are not
// built: the reference linear algebra gives the gate and up sums (FP32, or
// the BF16 projection of the scratch schedules) and the SwiGLU finish rounds
// each output once; enqueued on the stream like a kernel.
#include "ops/linear_swiglu/linear_swiglu_unit_pending.h"

#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear_swiglu/silu.h"

namespace ops::detail {
namespace {

KernelLaunch reference_launch(const drelix::Weight& weight, const char* name) {
  KernelLaunch launch;
  launch.kernel = name;
  launch.grid =
      LaunchDim{static_cast<std::uint32_t>((static_cast<std::int64_t>(weight.rows) + 15) / 16), 1, 1};
  launch.block = LaunchDim{256, 1, 1};
  return launch;
}

// Gate and up sums in FP32 with the problem's arithmetic, then the finish.
void enqueue_fused(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                   reference::LinearProblem problem, cudaStream_t stream, const char* name) {
  problem.x = reinterpret_cast<const std::uint16_t*>(x.data);
  problem.tokens = x.ne[1];
  problem.out_token_stride = weight.rows;
  auto* dst = reinterpret_cast<std::uint16_t*>(out.data);
  const std::int64_t f = out.ne[0];
  CUDA_CHECK(
      host::launch_reference(reference_launch(weight, name), stream, [weight, problem, dst, f]() mutable {
        std::vector<float> sums(static_cast<std::size_t>(problem.tokens * 2 * f));
        problem.weight = &weight;
        problem.out_f32 = sums.data();
        reference::linear(problem);
        for (std::int64_t t = 0; t < problem.tokens; ++t) {
          const float* column = sums.data() + t * 2 * f;
          for (std::int64_t i = 0; i < f; ++i) dst[t * f + i] = swiglu_bf16(column[i], column[f + i]);
        }
      }));
}

}  // namespace

void launch_linear_swiglu_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& out, cudaStream_t stream) {
  reference::LinearProblem p;
  p.arithmetic = reference::gemv_arithmetic(weight.qtype);
  enqueue_fused(x, weight, out, p, stream, "linear_swiglu_reference");
}

void launch_linear_swiglu_scratch_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                               const drelix::Tensor& scratch, const drelix::Tensor& out,
                                               cudaStream_t stream) {
  reference::LinearProblem p;
  p.arithmetic = reference::gemv_arithmetic(weight.qtype);
  p.x = reinterpret_cast<const std::uint16_t*>(x.data);
  p.tokens = x.ne[1];
  p.out = reinterpret_cast<std::uint16_t*>(scratch.data);
  p.out_token_stride = weight.rows;
  auto* dst = reinterpret_cast<std::uint16_t*>(out.data);
  const std::int64_t f = out.ne[0];
  CUDA_CHECK(host::launch_reference(
      reference_launch(weight, "linear_swiglu_scratch_reference"), stream, [weight, p, dst, f]() mutable {
        p.weight = &weight;
        reference::linear(p);
        for (std::int64_t t = 0; t < p.tokens; ++t) {
          const std::uint16_t* column = p.out + t * 2 * f;
          for (std::int64_t i = 0; i < f; ++i) {
            dst[t * f + i] =
                swiglu_bf16(drelix::bf16_to_float(column[i]), drelix::bf16_to_float(column[f + i]));
          }
        }
      }));
}

void launch_fp8_linear_swiglu_a8_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                              const drelix::Tensor& out, const Fp8A8Workspace& planes,
                                              cudaStream_t stream) {
  fp8_a8_quantize(x, weight, planes, stream);
  reference::LinearProblem p;
  p.arithmetic = reference::LinearArithmetic::A8Activations;
  p.activation_codes = planes.codes;
  p.activation_scales = planes.scales;
  enqueue_fused(x, weight, out, p, stream, "fp8_a8_linear_swiglu_reference");
}

void launch_nvfp4_linear_swiglu_a4_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                                const drelix::Tensor& out, const Nvfp4A4Workspace& planes,
                                                Nvfp4ScaleLayout layout, cudaStream_t stream) {
  nvfp4_a4_quantize(x, weight, planes, layout, stream);
  reference::LinearProblem p;
  p.arithmetic = reference::LinearArithmetic::A4Activations;
  p.activation_codes = planes.codes;
  p.activation_scales = planes.scales;
  p.a4_scale_layout = layout;
  enqueue_fused(x, weight, out, p, stream, "nvfp4_a4_linear_swiglu_reference");
}

}  // namespace ops::detail
