// Cuda backend: only shapes with a compiled kernel route can run.
#include <stdexcept>

#include "core/shape_admission.h"

namespace drelix {

ShapeAdmission kernel_shape_admission() noexcept { return ShapeAdmission::Exact; }

void set_kernel_shape_admission(ShapeAdmission admission) {
  if (admission != ShapeAdmission::Exact) {
    throw std::logic_error("the cuda backend admits only shapes with a compiled kernel");
  }
}

}  // namespace drelix
