// Host backend of the fused NVFP4 GDN convolution: the unit's checks, then
// the fused reference.
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_fused.h"

namespace ops::detail {

void run_nvfp4_gdn_conv_fused(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& z,
                              const GdnConvOperands& conv, cudaStream_t stream) {
  check_nvfp4_gdn_conv_fused(x, conv);
  launch_gdn_fused_conv_pending(x, weight, nullptr, z, conv, stream);
}

}  // namespace ops::detail
