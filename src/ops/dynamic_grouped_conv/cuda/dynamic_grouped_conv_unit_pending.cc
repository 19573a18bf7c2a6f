// CUDA backend of the dynamic grouped convolution while its kernel units are
// not built: every call is refused before anything is carved or enqueued.
#include <stdexcept>

#include "ops/dynamic_grouped_conv/dynamic_grouped_conv_run.h"

namespace ops::detail {

void require_dgc_prepare_units(bool) {
  throw std::logic_error("dynamic grouped conv prepare: no kernel unit is built");
}

void require_dgc_add_units(bool) {
  throw std::logic_error("linear dynamic grouped conv add: no kernel unit is built");
}

void run_dgc_prepare_bf16(const DgcPrepareCall&, const drelix::Weight&, const DgcPartialTile&,
                          const drelix::Tensor&, cudaStream_t) {
  throw std::logic_error("dynamic grouped conv prepare: no kernel unit is built");
}

void run_dgc_prepare_nvfp4_finish(const DgcPrepareCall&, const drelix::Tensor&, cudaStream_t) {
  throw std::logic_error("dynamic grouped conv prepare: no kernel unit is built");
}

void run_dgc_q8_projection(const drelix::Tensor&, const drelix::Weight&, const DgcQ8Band&,
                           const drelix::Tensor&, cudaStream_t) {
  throw std::logic_error("linear dynamic grouped conv add: no kernel unit is built");
}

void run_dgc_add_finish(const drelix::Tensor&, const drelix::Tensor&, const drelix::Tensor&,
                        const drelix::Tensor&, std::int32_t, cudaStream_t) {
  throw std::logic_error("linear dynamic grouped conv add: no kernel unit is built");
}

}  // namespace ops::detail
