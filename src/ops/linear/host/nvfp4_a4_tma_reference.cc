#include <cstdint>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"
#include "ops/linear/reference/reference_linear.h"

namespace ops::detail {

// Each slice (whole scale tiles from its first token) through the reference
// A4 product on the tiled scale plane (a residual added after the alpha
// multiply; SwiGLU: the unrounded gate and up products, then the finish),
// enqueued like the kernel.
void run_nvfp4_tma(const Nvfp4TmaPlan& plan, const Nvfp4A4Operands& o, std::uint64_t out,
                   const drelix::Weight& weight, cudaStream_t stream) {
  const bool swiglu = plan.epilogue == Nvfp4Epilogue::SwiGlu;
  const std::int64_t out_rows = swiglu ? o.rows / 2 : o.rows;
  for_each_token_slice(o.tokens, plan.token_tile, [&](std::int64_t offset, std::int64_t count) {
    reference::LinearProblem p;
    p.tokens = count;
    p.out = reinterpret_cast<std::uint16_t*>(out) + offset * out_rows;
    p.out_token_stride = out_rows;
    p.arithmetic = reference::LinearArithmetic::A4Activations;
    p.activation_codes = reinterpret_cast<const std::uint8_t*>(o.activation_codes) + offset * (o.k / 2);
    p.activation_scales = reinterpret_cast<const std::uint8_t*>(o.activation_scales) + offset * (o.k / 16);
    p.a4_scale_layout = plan.token_tile == 128 ? Nvfp4ScaleLayout::Tiles128 : Nvfp4ScaleLayout::Tiles256;
    if (plan.epilogue == Nvfp4Epilogue::ResidualAdd) {
      p.residual = p.out;
      p.residual_token_stride = p.out_token_stride;
    }
    KernelLaunch launch = plan_nvfp4_tma_slice(plan, o.rows, count);
    launch.kernel = swiglu ? "nvfp4_tma_swiglu_reference" : "linear_reference";
    CUDA_CHECK(host::launch_reference(launch, stream, [weight, p, swiglu]() mutable {
      p.weight = &weight;
      if (swiglu) {
        reference::linear_swiglu(p);
      } else {
        reference::linear(p);
      }
    }));
  });
}

}  // namespace ops::detail
