#include "core/shape_admission.h"

#include <gtest/gtest.h>

namespace drelix {
namespace {

// The host backend admits structurally valid shapes by default; the strict
// setting answers as the cuda backend does.
TEST(ShapeAdmission, HostDefaultIsStructuralAndStrictIsExact) {
  EXPECT_EQ(kernel_shape_admission(), ShapeAdmission::Structural);
  EXPECT_TRUE(admits_kernel_shape(false));
  set_kernel_shape_admission(ShapeAdmission::Exact);
  EXPECT_FALSE(admits_kernel_shape(false));
  EXPECT_TRUE(admits_kernel_shape(true));
  set_kernel_shape_admission(ShapeAdmission::Structural);
  EXPECT_TRUE(admits_kernel_shape(false));
}

}  // namespace
}  // namespace drelix
