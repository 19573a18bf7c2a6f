// Host backend of the fused FP8 GDN convolution: the fused reference.
#include "ops/gdn_input_proj/fp8/fp8_gdn_conv_fused.h"

namespace ops::detail {

void run_fp8_gdn_conv_fused(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& z,
                            const GdnConvOperands& conv, cudaStream_t stream) {
  launch_gdn_fused_conv_pending(x, weight, nullptr, z, conv, stream);
}

}  // namespace ops::detail
