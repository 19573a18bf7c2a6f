// Host backend of the NVFP4 linear_swiglu units: the instance's checks and
// token slices, each slice computed by the reference SwiGLU in the
// instance's rounding (GEMV and SIMT: the FP32 weight chain; sliced-K: BF16
// weights; A4 MMA: row-major A4 activations), enqueued like the kernel.
#include <cstdint>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/nvfp4/nvfp4_template_plan.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear_swiglu/nvfp4/nvfp4_linear_swiglu_units.h"

namespace ops::detail {
namespace {

// Named after the instance's kernel kind, so traces show the unit a route
// reached.
const char* reference_name(Nvfp4Kind kind) {
  switch (kind) {
    case Nvfp4Kind::Gemv:
      return "nvfp4_swiglu_gemv_reference";
    case Nvfp4Kind::Simt:
      return "nvfp4_swiglu_simt_reference";
    case Nvfp4Kind::SlicedK:
      return "nvfp4_swiglu_sliced_k_reference";
    default:
      return "nvfp4_swiglu_a4_mma_reference";
  }
}

void enqueue(const KernelLaunch& launch, Nvfp4Kind kind, const drelix::Weight& weight,
             reference::LinearProblem p, cudaStream_t stream) {
  KernelLaunch reference_launch = launch;
  reference_launch.kernel = reference_name(kind);
  CUDA_CHECK(host::launch_reference(reference_launch, stream, [weight, p]() mutable {
    p.weight = &weight;
    reference::linear_swiglu(p);
  }));
}

}  // namespace

void run_nvfp4_swiglu_a16(Nvfp4SwiGluUnit unit, const Nvfp4A16Operands& o, const drelix::Weight& weight,
                          const drelix::Tensor& x, const drelix::Tensor& out, cudaStream_t stream) {
  check_nvfp4_swiglu_launch(unit, o);
  const Nvfp4LaunchShape& shape = nvfp4_swiglu_shape(unit);
  reference::LinearProblem p;
  p.out_token_stride = out.ne[0];
  if (shape.kind == Nvfp4Kind::Gemv || shape.kind == Nvfp4Kind::Simt) {
    p.x = reinterpret_cast<const std::uint16_t*>(x.data);
    p.tokens = o.tokens;
    p.out = reinterpret_cast<std::uint16_t*>(out.data);
    p.arithmetic = reference::LinearArithmetic::Fp32WeightChain;
    enqueue(plan_nvfp4_rows(shape, o.rows), shape.kind, weight, p, stream);
    return;
  }
  p.arithmetic = reference::LinearArithmetic::Bf16Weight;
  for_each_token_slice(o.tokens, shape.token_tile, [&](std::int64_t offset, std::int64_t count) {
    p.x = reinterpret_cast<const std::uint16_t*>(x.data) + offset * o.k;
    p.tokens = count;
    p.out = reinterpret_cast<std::uint16_t*>(out.data) + offset * out.ne[0];
    enqueue(plan_nvfp4_slice(shape, o.rows, count).launch, shape.kind, weight, p, stream);
  });
}

void run_nvfp4_swiglu_a4(Nvfp4SwiGluUnit unit, const Nvfp4A4Operands& o, const drelix::Weight& weight,
                         const drelix::Tensor& out, cudaStream_t stream) {
  check_nvfp4_swiglu_launch(unit, o);
  const Nvfp4LaunchShape& shape = nvfp4_swiglu_shape(unit);
  reference::LinearProblem p;
  p.out_token_stride = out.ne[0];
  p.arithmetic = reference::LinearArithmetic::A4Activations;
  p.a4_scale_layout = Nvfp4ScaleLayout::RowMajor;
  for_each_token_slice(o.tokens, shape.token_tile, [&](std::int64_t offset, std::int64_t count) {
    p.activation_codes = reinterpret_cast<const std::uint8_t*>(o.activation_codes) + offset * (o.k / 2);
    p.activation_scales = reinterpret_cast<const std::uint8_t*>(o.activation_scales) + offset * (o.k / 16);
    p.tokens = count;
    p.out = reinterpret_cast<std::uint16_t*>(out.data) + offset * out.ne[0];
    enqueue(plan_nvfp4_slice(shape, o.rows, count).launch, shape.kind, weight, p, stream);
  });
}

}  // namespace ops::detail
