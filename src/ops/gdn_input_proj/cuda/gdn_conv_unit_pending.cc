// CUDA backend of the fused GDN convolution launches whose kernel units are
// not built yet: refused before anything of the call is enqueued.
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"

#include <stdexcept>
#include <string>

namespace ops::detail {

void launch_gdn_fused_conv_pending(const drelix::Tensor&, const drelix::Weight& first, const drelix::Weight*,
                                   const drelix::Tensor&, const GdnConvOperands&, cudaStream_t) {
  throw std::logic_error("gdn_input_proj: no fused convolution unit is built for qtype " +
                         std::to_string(static_cast<int>(first.qtype)));
}

}  // namespace ops::detail
