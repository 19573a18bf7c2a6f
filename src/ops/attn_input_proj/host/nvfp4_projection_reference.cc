// Host backend of the NVFP4 projection units: the reference product of the
// parent (after the quantiser on the A4 path) written into the planes,
// whatever the step.
#include "ops/attn_input_proj/attn_input_unit_pending.h"
#include "ops/attn_input_proj/nvfp4/nvfp4_projection_units.h"

namespace ops::detail {

void run_nvfp4_projection(const Nvfp4ProjectionStep& step, const drelix::Tensor& x,
                          const drelix::Weight& weight, const AttnInputPlanes& planes,
                          const Nvfp4A4Workspace* activations, bool gdn, cudaStream_t stream) {
  check_nvfp4_planes(planes, gdn ? std::span<const std::int32_t>(kNvfp4GdnPlaneRows)
                                 : std::span<const std::int32_t>(kNvfp4AttentionPlaneRows));
  if (!step.a4) {
    return launch_attn_input_unit_pending(x, weight, planes, stream,
                                          gdn ? "gdn_input_reference" : "attn_input_reference");
  }
  launch_nvfp4_attn_input_a4_unit_pending(
      x, weight, planes, *activations, stream,
      gdn ? "nvfp4_a4_gdn_input_reference" : "nvfp4_a4_attn_input_reference");
}

void run_nvfp4_dflash2_attn_input(const drelix::Tensor& x, const drelix::Weight& weight,
                                  const AttnInputPlanes& planes, cudaStream_t stream) {
  check_nvfp4_planes(planes, kNvfp4Dflash2PlaneRows);
  launch_attn_input_unit_pending(x, weight, planes, stream);
}

}  // namespace ops::detail
