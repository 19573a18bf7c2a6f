// Host backend of the FP8 projection units: the reference product of the
// parent (after the quantiser on the A8 path) written into the planes,
// whatever the kernel.
#include "ops/attn_input_proj/attn_input_unit_pending.h"
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"

namespace ops::detail {

void run_fp8_projection(Fp8ProjectionKernel, const drelix::Tensor& x, const drelix::Weight& weight,
                        const AttnInputPlanes& planes, const Fp8A8Workspace* activations, bool gdn,
                        cudaStream_t stream) {
  if (activations == nullptr) {
    return launch_attn_input_unit_pending(x, weight, planes, stream,
                                          gdn ? "gdn_input_reference" : "attn_input_reference");
  }
  launch_fp8_attn_input_a8_unit_pending(x, weight, planes, *activations, stream,
                                        gdn ? "fp8_a8_gdn_input_reference" : "fp8_a8_attn_input_reference");
}

}  // namespace ops::detail
