// Host backend: the reference implementations accept any structurally valid
// shape unless a strict run asked for the exact kernel tables.
#include <atomic>

#include "core/shape_admission.h"

namespace drelix {
namespace {
std::atomic<ShapeAdmission> g_admission{ShapeAdmission::Structural};
}  // namespace

ShapeAdmission kernel_shape_admission() noexcept {
  return g_admission.load(std::memory_order_relaxed);
}

void set_kernel_shape_admission(ShapeAdmission admission) {
  g_admission.store(admission, std::memory_order_relaxed);
}

}  // namespace drelix
