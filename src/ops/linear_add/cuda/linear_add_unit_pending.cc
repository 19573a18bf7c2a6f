// CUDA backend of the linear_add launches whose kernel units are not built
// yet: refused before anything is enqueued, naming the format and shape.
#include "ops/linear_add/linear_add_unit_pending.h"

#include <stdexcept>
#include <string>

namespace ops::detail {
namespace {

[[noreturn]] void refuse(const drelix::Weight& weight, const char* path) {
  throw std::logic_error(std::string("linear_add: no kernel unit is built for the ") + path +
                         " path of qtype " + std::to_string(static_cast<int>(weight.qtype)) + " shape " +
                         std::to_string(weight.rows) + "x" + std::to_string(weight.k));
}

}  // namespace

void launch_linear_add_unit_pending(const drelix::Tensor&, const drelix::Weight& weight,
                                    const drelix::Tensor&, cudaStream_t) {
  refuse(weight, "A16");
}

void launch_fp8_linear_add_a8_unit_pending(const drelix::Tensor&, const drelix::Weight& weight,
                                           const drelix::Tensor&, const Fp8A8Workspace&, cudaStream_t) {
  refuse(weight, "A8");
}

}  // namespace ops::detail
