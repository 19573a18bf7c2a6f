// CUDA backend of candidate_selector_path while its kernel units are not
// built: every call is refused before anything is carved or enqueued.
#include <stdexcept>

#include "ops/candidate_selector/candidate_selector_run.h"

namespace ops::detail {

void require_selector_units(bool nvfp4) {
  throw std::logic_error(nvfp4 ? "candidate_selector_path: no kernel unit is built for the NVFP4 path"
                               : "candidate_selector_path: no kernel unit is built for the BF16 path");
}

void run_candidate_selector(const SelectorCall&, cudaStream_t) {
  throw std::logic_error("candidate_selector_path: no kernel unit is built");
}

}  // namespace ops::detail
