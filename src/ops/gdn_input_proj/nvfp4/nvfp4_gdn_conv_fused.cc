// The W table of the fused NVFP4 GDN convolution.
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_fused.h"

#include <iterator>
#include <stdexcept>

namespace ops::detail {

std::int32_t nvfp4_gdn_conv_fused_capacity(std::int32_t w) {
  // Entry W - 1: the GEMV, then the SIMT capacities.
  static constexpr std::int32_t kCapacity[] = {1, 2, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16};
  if (w < 1 || w > static_cast<std::int32_t>(std::size(kCapacity)))
    throw std::logic_error("nvfp4 GDN fused convolution: no kernel serves W");
  return kCapacity[w - 1];
}

void check_nvfp4_gdn_conv_fused(const drelix::Tensor& x, const GdnConvOperands& conv) {
  const int w = x.ne[1];
  const bool snapshot = conv.history.data != 0;
  if (x.ne[2] != 1 || w > 16 || w < (snapshot ? 1 : 2)) {
    throw std::invalid_argument(snapshot ? "nvfp4 GDN snapshot fused: unsupported B/W"
                                         : "nvfp4 GDN record fused: unsupported B/W");
  }
}

}  // namespace ops::detail
