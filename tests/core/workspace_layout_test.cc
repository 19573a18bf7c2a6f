// WorkspaceLayout planning and region resolution.
#include "core/workspace_layout.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include "support/error_message.h"

namespace drelix {
namespace {

using test_errors::expect_error;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Region a ends at 10, b rounds up to 256 and ends at 356, and c rounds up to 368 and takes 3 * 2
// * 4 = 24 bytes, ending at 392. The total rounds that to 512.
TEST(WorkspaceLayoutTest, ReservesAlignedRegionsInOrder) {
  WorkspaceLayout layout;
  const LayoutRegion a = layout.reserve_bytes("a", 10, 1);
  const LayoutRegion b = layout.reserve_bytes("b", 100, 256);
  const TensorRegion c = layout.reserve_tensor("c", DType::FP32, {3, 2}, 16);
  EXPECT_EQ(a.offset, 0u);
  EXPECT_EQ(b.offset, 256u);
  EXPECT_EQ(c.offset, 368u);
  EXPECT_EQ(c.bytes, 24u);
  EXPECT_EQ(c.ne[0], 3);
  EXPECT_EQ(c.ne[2], 1);
  EXPECT_EQ(layout.size(), 392u);
  EXPECT_EQ(layout.total_bytes(256), 512u);
}

TEST(WorkspaceLayoutTest, RefusalsCarryTheRegionName) {
  WorkspaceLayout layout;
  expect_error<std::invalid_argument>([&] { layout.reserve_bytes("state pool", 0, 256); },
                                      "state pool must not be empty");
  expect_error<std::invalid_argument>([&] { layout.reserve_bytes("keys", 8, 24); },
                                      "keys alignment must be a power of two");
  expect_error<std::invalid_argument>([&] { layout.reserve_tensor("t", DType::BF16, {0}, 256); },
                                      "tensor dimensions must be positive");
  // Leaves 10 bytes before the 64-bit limit. Rounding up to 256 then wraps for "next", while
  // "tail", with alignment 1, wraps in the addition: 11 bytes are one too many.
  layout.reserve_bytes("big", kMax - 10, 1);
  expect_error<std::overflow_error>([&] { layout.reserve_bytes("next", 1, 256); }, "next size overflow");
  expect_error<std::overflow_error>([&] { layout.reserve_bytes("tail", 11, 1); }, "tail size overflow");
  // The add forms take no name, so their messages speak of the workspace layout.
  expect_error<std::overflow_error>([&] { layout.add_bytes(1, 64); }, "workspace layout size overflow");
  expect_error<std::invalid_argument>([&] { layout.add_tensor(DType::U8, {4}, 3); },
                                      "workspace layout alignment must be a power of two");
  expect_error<std::overflow_error>([&] { (void)layout.aligned_peak(256, "plan"); }, "plan size overflow");
}

TEST(WorkspaceLayoutTest, SizingForms) {
  WorkspaceLayout layout;
  // Zero bytes are allowed here, unlike in reserve_bytes, and give a null span without moving the
  // size. The tensor below has address 0 as well, since only sizes are counted: 10 rounds up to
  // 256, and 8 * 2 more bytes give 272.
  const DeviceSpan none = layout.add_bytes(0, 256);
  EXPECT_EQ(none.address, 0u);
  EXPECT_EQ(none.bytes, 0u);
  EXPECT_EQ(layout.size(), 0u);
  EXPECT_EQ(layout.add_bytes(10, 256).bytes, 10u);
  const Tensor t = layout.add_tensor(DType::BF16, {8}, 256);
  EXPECT_EQ(t.data, 0u);
  EXPECT_EQ(layout.size(), 272u);
  EXPECT_EQ(layout.total_bytes(256), 512u);
}

TEST(WorkspaceLayoutTest, ScratchScopeRewindsSizeButKeepsPeak) {
  WorkspaceLayout layout;
  layout.reserve_bytes("persistent", 256, 256);
  {
    // The scratch region spans 256 to 1256. The scope must end before the next reservation for
    // that one to reuse offset 256; the total still rounds the peak of 1256 up to 1280.
    WorkspaceLayout::ScratchScope scope(layout);
    layout.reserve_bytes("scratch", 1000, 256);
  }
  EXPECT_EQ(layout.reserve_bytes("after", 16, 256).offset, 256u);
  EXPECT_EQ(layout.peak(), 1256u);
  EXPECT_EQ(layout.total_bytes(256), 1280u);
}

TEST(WorkspaceLayoutTest, ResolveChecksInOrder) {
  const LayoutRegion region{256, 100, 256};
  const DeviceSpan r = region.resolve({0x10000, 512});
  EXPECT_EQ(r.address, 0x10100u);
  EXPECT_EQ(r.bytes, 100u);
  // Address 0 is a multiple of 256, so an alignment check alone would let it pass.
  expect_error<std::invalid_argument>([&] { region.resolve({0, 512}); }, "layout backing is null");
  expect_error<std::logic_error>(
      [&] {
        LayoutRegion{0, 1, 3}.resolve({0x1000, 8});
      },
      "layout region has an invalid alignment");
  expect_error<std::invalid_argument>(
      [&] {
        region.resolve({0x10010, 512});
      },
      "layout backing does not satisfy region alignment");
  expect_error<std::out_of_range>(
      [&] {
        region.resolve({0x10000, 355});
      },
      "layout region exceeds its backing allocation");
  expect_error<std::out_of_range>(
      [&] {
        // 200 is below the region's offset of 256, so taking the room left as an unsigned
        // difference would wrap to a huge number. The region ends at 356, hence 355 fails and 356
        // fits.
        region.resolve({0x10000, 200});
      },
      "layout region exceeds its backing allocation");
  EXPECT_NO_THROW(region.resolve({0x10000, 356}));
}

TEST(WorkspaceLayoutTest, TensorRegionResolve) {
  WorkspaceLayout layout;
  layout.reserve_bytes("head", 8, 1);
  const TensorRegion region = layout.reserve_tensor("t", DType::I32, {4, 2}, 64);
  const Tensor t = region.resolve({0x4000, 96});
  EXPECT_EQ(t.data, 0x4040u);
  EXPECT_EQ(t.nb[1], 16);
  expect_error<std::out_of_range>(
      [&] {
        region.resolve({0x4000, 95});
      },
      "layout region exceeds its backing allocation");
  TensorRegion tampered = region;
  // Three rows need 48 bytes where the region still records 32. The backing is large enough, so
  // the refusal comes from the size comparison.
  tampered.ne[1] = 3;
  expect_error<std::logic_error>(
      [&] {
        tampered.resolve({0x4000, 4096});
      },
      "tensor layout has an inconsistent byte size");
}

}  // namespace
}  // namespace drelix
