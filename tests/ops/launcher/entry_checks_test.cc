// Shared entry checks: element counts and operand overlap.
#include "ops/launcher/entry_checks.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ops {
namespace {

drelix::Tensor extents(int a, int b, int c, int d) {
  drelix::Tensor t;
  t.data = 0x1000;
  t.ne[0] = a;
  t.ne[1] = b;
  t.ne[2] = c;
  t.ne[3] = d;
  return t;
}

TEST(EntryChecks, ElementCount) {
  const char* negative = "op: x dimensions must be nonnegative";
  const char* overflow = "op: tensor size overflows int64";
  EXPECT_EQ(detail::element_count(extents(3, 4, 5, 6), negative, overflow), 360);
  // A zero extent counts 0 even when the other extents would overflow.
  EXPECT_EQ(detail::element_count(extents(1 << 30, 1 << 30, 1 << 30, 0), negative, overflow), 0);
  EXPECT_THROW(detail::element_count(extents(0, -1, 1, 1), negative, overflow),
               std::invalid_argument);
  EXPECT_THROW(detail::element_count(extents(1 << 30, 1 << 30, 1 << 30, 8), negative, overflow),
               std::overflow_error);
  EXPECT_EQ(detail::element_count(extents(1 << 30, 1 << 30, 1 << 2, 1), negative, overflow),
            1LL << 62);
}

TEST(EntryChecks, OverlapOfByteRanges) {
  drelix::Tensor a = extents(8, 1, 1, 1);  // BF16: [0x1000, 0x1010)
  drelix::Tensor b = a;
  b.data = 0x1010;
  EXPECT_FALSE(detail::overlaps(a, 8, b, 8));  // touching
  b.data = 0x100e;
  EXPECT_TRUE(detail::overlaps(a, 8, b, 8));
  EXPECT_TRUE(detail::overlaps(a, 8, a, 8));  // exact alias
  EXPECT_FALSE(detail::overlaps(a, 0, b, 8));  // an empty operand overlaps nothing
}

}  // namespace
}  // namespace ops
