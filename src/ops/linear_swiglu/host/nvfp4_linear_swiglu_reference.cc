// Host backend of the NVFP4 linear_swiglu units: the instance's checks and
// token slices, each slice computed by the reference SwiGLU in the
// instance's rounding (GEMV and SIMT: the FP32 weight chain; sliced-K: BF16
// weights; A4 MMA: row-major A4 activations), enqueued like the kernel.
#include <cstdint>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/host/linear_band_reference.h"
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
  for_each_nvfp4_a16_problem(shape, o, x, out, [&](const KernelLaunch& launch, reference::LinearProblem& p) {
    enqueue(launch, shape.kind, weight, p, stream);
  });
}

void run_nvfp4_swiglu_a4(Nvfp4SwiGluUnit unit, const Nvfp4A4Operands& o, const drelix::Weight& weight,
                         const drelix::Tensor& out, cudaStream_t stream) {
  check_nvfp4_swiglu_launch(unit, o);
  const Nvfp4LaunchShape& shape = nvfp4_swiglu_shape(unit);
  for_each_nvfp4_a4_problem(shape, o, out, [&](const KernelLaunch& launch, reference::LinearProblem& p) {
    enqueue(launch, shape.kind, weight, p, stream);
  });
}

}  // namespace ops::detail
