// The W tables of the fused NVFP4 GDN convolution.
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_fused.h"

#include <iterator>
#include <stdexcept>

namespace ops::detail {

// W 1 and W 2 both give 0, because W 1 is the GEMV and does not index the small-T kernels; W 16
// gives 14.
std::size_t nvfp4_gdn_small_t_entry(std::int32_t w) {
  if (w < 1 || w > 16) throw std::logic_error("nvfp4 GDN fused convolution: no kernel serves W");
  return w == 1 ? 0 : static_cast<std::size_t>(w - 2);
}

// W and B come from x, not from conv. Only the snapshot form admits W 1.
void check_nvfp4_gdn_conv_fused(const drelix::Tensor& x, const GdnConvOperands& conv) {
  const int w = x.ne[1];
  const bool snapshot = conv.history.data != 0;
  if (x.ne[2] != 1 || w > 16 || w < (snapshot ? 1 : 2)) {
    throw std::invalid_argument(snapshot ? "nvfp4 GDN snapshot fused: unsupported B/W"
                                         : "nvfp4 GDN record fused: unsupported B/W");
  }
}

}  // namespace ops::detail
