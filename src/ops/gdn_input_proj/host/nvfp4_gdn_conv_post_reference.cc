// Host backend of the post-projection convolution of one NVFP4 GDN row: the
// projected convolution's reference (the same results).
#include "ops/gdn_input_proj/gdn_projected_conv_plan.h"
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_post.h"

namespace ops::detail {

void run_nvfp4_gdn_conv_post(const drelix::Tensor& projected, const GdnConvOperands& conv,
                             cudaStream_t stream) {
  const GdnProjectedConvPlan plan = plan_gdn_projected_conv(conv.channels, conv.query_width, conv.key_width,
                                                            conv.value_width, conv.columns, conv.rows);
  run_gdn_projected_conv(plan, projected, conv, stream);
}

}  // namespace ops::detail
