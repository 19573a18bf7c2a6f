// CUDA backend of the gdn_norm_gating_proj launches whose kernel units are not
// built yet: refused before anything of the call is enqueued.
#include "ops/gdn_gating_proj/gdn_gating_unit_pending.h"

#include <stdexcept>

namespace ops::detail {

void require_gdn_gating_units() {
  throw std::logic_error("gdn_norm_gating_proj: no kernel unit is built for the BF16 gating projection");
}

void launch_gdn_gating_unit_pending(const GdnGatingOperands&, GdnGatingInput, cudaStream_t) {
  require_gdn_gating_units();
}

}  // namespace ops::detail
