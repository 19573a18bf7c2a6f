// CUDA backend of the GDN convolution launches whose kernel units are not
// built yet: refused before anything of the call is enqueued.
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"

#include <stdexcept>

namespace ops::detail {

void require_gdn_conv_units() {
  throw std::logic_error("gdn_input_proj: no kernel unit is built for the convolution forms");
}

void launch_gdn_projected_conv_pending(const drelix::Tensor&, const GdnConvOperands&, cudaStream_t) {
  require_gdn_conv_units();
}

void launch_gdn_fused_conv_pending(const drelix::Tensor&, const drelix::Weight&, const drelix::Weight*,
                                   const drelix::Tensor&, const GdnConvOperands&, cudaStream_t) {
  require_gdn_conv_units();
}

}  // namespace ops::detail
