// CUDA backend of the pair launch whose kernel units are not built yet:
// refused before anything is enqueued, naming the shape.
#include <stdexcept>
#include <string>

#include "ops/linear_pair/linear_pair.h"

namespace ops::detail {

void launch_linear_pair_unit_pending(const drelix::Tensor&, const drelix::Weight& first_weight,
                                     const drelix::Weight&, const drelix::Tensor&, const drelix::Tensor&,
                                     cudaStream_t) {
  throw std::logic_error("linear_pair: no kernel unit is built for the Q8 pair of shape " +
                         std::to_string(first_weight.rows) + "x" + std::to_string(first_weight.k));
}

}  // namespace ops::detail
