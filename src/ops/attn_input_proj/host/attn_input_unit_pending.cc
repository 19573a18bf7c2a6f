// Host backend of the attn_input_proj launches whose kernel units are not
// built: the parent product with the reference linear algebra (GEMV
// arithmetic, or A8/A4 after the quantiser), one BF16 rounding per output,
// then each parent row range copied into its plane; enqueued on the stream
// like a kernel.
#include "ops/attn_input_proj/attn_input_unit_pending.h"

#include <cstring>
#include <vector>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/reference/reference_linear.h"

namespace ops::detail {
namespace {

// Common tail of the three launches. The caller has set the arithmetic and, after a quantiser, the
// activation pointers; this adds the operands and queues one task that computes the whole parent
// and then splits its rows among the planes.
void enqueue(const drelix::Tensor& x, const drelix::Weight& weight, const AttnInputPlanes& planes,
             reference::LinearProblem problem, cudaStream_t stream, const char* name) {
  KernelLaunch launch;
  launch.kernel = name;
  launch.grid =
      LaunchDim{static_cast<std::uint32_t>((static_cast<std::int64_t>(weight.rows) + 15) / 16), 1, 1};
  launch.block = LaunchDim{256, 1, 1};
  problem.x = reinterpret_cast<const std::uint16_t*>(x.data);
  problem.tokens = x.ne[1];
  problem.out_token_stride = weight.rows;
  // Everything is captured by copy because the task may run after this function has returned. The
  // memory behind problem.x and the planes must stay valid until then. The lambda is mutable
  // because it fills in its own copy of problem.
  CUDA_CHECK(host::launch_reference(launch, stream, [weight, planes, problem]() mutable {
    std::vector<std::uint16_t> parent(static_cast<std::size_t>(problem.tokens * weight.rows));
    // Takes the address of the captured weight, which lives as long as the task, and not of the
    // caller's reference.
    problem.weight = &weight;
    problem.out = parent.data();
    reference::linear(problem);
    for (std::int64_t t = 0; t < problem.tokens; ++t) {
      // Running parent row of the next plane: planes of 6144, 1024, 6144 and 1024 rows start at 0,
      // 6144, 7168 and 13312.
      std::int64_t first = 0;
      for (int i = 0; i < planes.count; ++i) {
        const drelix::Tensor& plane = planes.planes[static_cast<std::size_t>(i)];
        const std::int64_t rows = plane.ne[0];
        // Tests the last parent row this plane takes, before the copy reads it: 6144 + 1024 - 1 =
        // 7167 for the second of those planes.
        host::check_device_index("attn_input_proj", "parent row", first + rows - 1, weight.rows);
        // The stride nb[1] is in bytes while the pointer steps over 16-bit values, hence the
        // halving.
        std::memcpy(reinterpret_cast<std::uint16_t*>(plane.data) + t * (plane.nb[1] / 2),
                    parent.data() + t * weight.rows + first, static_cast<std::size_t>(rows) * 2);
        first += rows;
      }
    }
  }));
}

}  // namespace

void launch_attn_input_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                    const AttnInputPlanes& planes, cudaStream_t stream, const char* kernel) {
  reference::LinearProblem p;
  p.arithmetic = reference::gemv_arithmetic(weight.qtype);
  enqueue(x, weight, planes, p, stream, kernel);
}

void launch_fp8_attn_input_a8_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                           const AttnInputPlanes& planes, const Fp8A8Workspace& activations,
                                           cudaStream_t stream, const char* kernel) {
  // Has to precede enqueue on the same stream, because the product reads the codes and scales
  // written here.
  fp8_a8_quantize(x, weight, activations, stream);
  reference::LinearProblem p;
  p.arithmetic = reference::LinearArithmetic::A8Activations;
  p.activation_codes = activations.codes;
  p.activation_scales = activations.scales;
  enqueue(x, weight, planes, p, stream, kernel);
}

void launch_nvfp4_attn_input_a4_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                             const AttnInputPlanes& planes,
                                             const Nvfp4A4Workspace& activations, cudaStream_t stream,
                                             const char* kernel) {
  nvfp4_a4_quantize(x, weight, activations, Nvfp4ScaleLayout::RowMajor, stream);
  reference::LinearProblem p;
  p.arithmetic = reference::LinearArithmetic::A4Activations;
  p.activation_codes = activations.codes;
  p.activation_scales = activations.scales;
  // Must name the layout passed to the quantiser above, or the product would look up the scales in
  // the wrong order.
  p.a4_scale_layout = Nvfp4ScaleLayout::RowMajor;
  enqueue(x, weight, planes, p, stream, kernel);
}

}  // namespace ops::detail
