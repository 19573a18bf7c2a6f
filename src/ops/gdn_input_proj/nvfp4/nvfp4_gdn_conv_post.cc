/*
 * Decides whether a call has the one geometry this convolution handles, and plans its launch.
 */
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_post.h"

namespace ops::detail {

bool nvfp4_gdn_conv_post_serves(const GdnConvOperands& conv) {
  return conv.rows == 1 && conv.columns >= 1 && conv.channels == 10240 && conv.query_width == 2048 &&
         conv.key_width == 2048 && conv.value_width == 6144;
}

KernelLaunch plan_nvfp4_gdn_conv_post(const GdnConvOperands& conv) {
  KernelLaunch l;
  l.kernel = "nvfp4_gdn_conv_post_kernel";
  // The division is exact for the served geometry: 10240 channels give 320 blocks.
  l.grid = {static_cast<std::uint32_t>(conv.channels / 32), 1, 1};
  l.block = {1024, 1, 1};
  return l;
}

}  // namespace ops::detail
