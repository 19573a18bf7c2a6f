// Host page records and the transfer and copy plans.
#include "core/host_kv_layout.h"

#include <gtest/gtest.h>

#include "kv_test_support.h"

namespace drelix {
namespace {

using test_errors::expect_error;

// Builds page geometries for tests that turn them into host page records and then into transfer
// and copy plans. The page layout fixes plane offsets, payload sizes and the stride; the planners
// combine these with page and run counts to give total bytes and operation counts. Some tests
// alter a finished layout afterwards to reach planner checks that a consistent layout would not
// trigger. Nothing is copied here; only the arithmetic and its refusals are checked.
PagedKVGeometry geometry(std::vector<PagedKVPlaneGeometry> planes,
                         PagedKVPlaneLayout order = PagedKVPlaneLayout::PageMajor) {
  PagedKVGeometry g;
  g.order = order;
  g.planes = std::move(planes);
  return g;
}

TEST(HostKVLayoutTest, PlanesArePlacedAt256ByteOffsets) {
  struct Case {
    std::vector<PagedKVPlaneGeometry> planes;
    // Offset, bytes per page and bytes per head. For BF16, width 256 and 2 heads, a head takes 64
    // tokens * 256 * 2 = 32768 bytes and the page 65536.
    std::vector<HostKVPagePlane> expected;
    // The end of the last plane rounded up to 256: in the third case 65536 + 128 = 65664 becomes
    // 65792.
    std::uint64_t stride;
  };
  const std::vector<Case> cases = {
      {{{DType::BF16, 256, 2, 256}}, {{0, 65536, 32768}}, 65536},
      {{{DType::BF16, 256, 2, 256}, {DType::FP16, 4, 2, 256}},
       {{0, 65536, 32768}, {65536, 1024, 512}},
       66560},
      {{{DType::BF16, 256, 2, 256}, {DType::FP16, 1, 1, 256}}, {{0, 65536, 32768}, {65536, 128, 128}}, 65792},
      {{{DType::U8, 1, 1, 256}, {DType::FP32, 3, 1, 256}}, {{0, 64, 64}, {256, 768, 768}}, 1024},
  };
  for (const Case& c : cases) {
    const HostKVPageLayout layout = make_host_kv_page_layout(geometry(c.planes));
    EXPECT_EQ(layout.planes, c.expected);
    EXPECT_EQ(layout.page_stride, c.stride);
  }
}

TEST(HostKVLayoutTest, RefusesEmptyAndOverflowingGeometries) {
  expect_error<std::invalid_argument>([] { make_host_kv_page_layout(geometry({})); },
                                      "Host KV page geometry is empty");
  PagedKVGeometry no_tokens = geometry({{DType::BF16, 1, 1, 256}});
  no_tokens.page_tokens = 0;
  expect_error<std::invalid_argument>([&] { make_host_kv_page_layout(no_tokens); },
                                      "Host KV page geometry is empty");
  // The first plane is valid, so the check has to reach the later planes too.
  expect_error<std::invalid_argument>(
      [] {
        make_host_kv_page_layout(geometry({{DType::BF16, 1, 1, 256}, {DType::BF16, 0, 1, 256}}));
      },
      "Host KV plane geometry must be positive");
  // 8 * (2^31 - 1) * (2^32 - 1) is about 2^66, so a single head already overflows 64 bits.
  PagedKVGeometry huge = geometry({{DType::I64, 0x7FFFFFFF, 0x7FFFFFFF, 256}});
  huge.page_tokens = 0xFFFFFFFFu;
  expect_error<std::overflow_error>([&] { make_host_kv_page_layout(huge); }, "Host KV head payload overflow");
  PagedKVGeometry wide = geometry({{DType::I64, 0x7FFFFFFF, 0x7FFFFFFF, 256}});
  // With 64 tokens a head is about 2^40 bytes and fits; multiplying by nearly 2^31 heads overflows
  // one step later.
  wide.page_tokens = 64;
  expect_error<std::overflow_error>([&] { make_host_kv_page_layout(wide); },
                                    "Host KV plane payload overflow");
}

TEST(HostKVLayoutTest, TransferPlansCountCopiesPerRunAndPlane) {
  const HostKVPageLayout page_major =
      make_host_kv_page_layout(geometry({{DType::BF16, 8, 4, 256}, {DType::FP16, 8, 4, 256}}));
  const HostKVPageLayout head_major = make_host_kv_page_layout(
      geometry({{DType::BF16, 8, 4, 256}, {DType::FP16, 8, 4, 256}}, PagedKVPlaneLayout::HeadMajor));
  const std::uint64_t page_bytes = 2 * (64 * 8 * 4 * 2);
  EXPECT_EQ(plan_host_kv_transfers(page_major, 0, 0), (HostKVTransferPlan{0, 0}));
  // Five pages in two contiguous runs need 2 runs * 2 planes = 4 copies. HeadMajor order also
  // needs one per head, 2 * 2 * 4 = 16, for the same bytes.
  EXPECT_EQ(plan_host_kv_transfers(page_major, 5, 2), (HostKVTransferPlan{5 * page_bytes, 4}));
  EXPECT_EQ(plan_host_kv_transfers(head_major, 5, 2), (HostKVTransferPlan{5 * page_bytes, 16}));
  // Device copies are counted per page and plane, 3 * 2 = 6, with no grouping into runs.
  EXPECT_EQ(plan_device_kv_copies(page_major, 3), (DeviceKVCopyPlan{3 * page_bytes, 6}));
  EXPECT_EQ(plan_device_kv_copies(page_major, 0), (DeviceKVCopyPlan{0, 0}));
  // A run holds at least one page, so 4 pages cannot form 5 runs, nor can they form none.
  expect_error<std::invalid_argument>([&] { plan_host_kv_transfers(page_major, 4, 5); },
                                      "Host KV transfer geometry is invalid");
  expect_error<std::invalid_argument>([&] { plan_host_kv_transfers(page_major, 4, 0); },
                                      "Host KV transfer geometry is invalid");
  HostKVPageLayout missing = page_major;
  // The geometry still lists two planes, so the plane records no longer match it.
  missing.planes.pop_back();
  expect_error<std::invalid_argument>([&] { plan_host_kv_transfers(missing, 4, 1); },
                                      "Host KV transfer geometry is invalid");
  expect_error<std::invalid_argument>([&] { plan_device_kv_copies(missing, 4); },
                                      "Device KV copy geometry is invalid");

  // 2 runs * 2 planes * (2^31 - 1) heads is nearly 2^33 operations, while the payload of about
  // 2^39 bytes still fits 64 bits.
  HostKVPageLayout many_heads = make_host_kv_page_layout(geometry(
      {{DType::U8, 1, 0x7FFFFFFF, 256}, {DType::U8, 1, 0x7FFFFFFF, 256}}, PagedKVPlaneLayout::HeadMajor));
  expect_error<std::overflow_error>([&] { plan_host_kv_transfers(many_heads, 2, 2); },
                                    "Host KV transfer operation count exceeds uint32");
  HostKVPageLayout heavy = page_major;
  // About 2^63 bytes per page, so three pages exceed 64 bits while the number of planes stays
  // valid.
  heavy.planes[0].page_payload_bytes = ~std::uint64_t{0} / 2;
  expect_error<std::overflow_error>([&] { plan_host_kv_transfers(heavy, 3, 1); },
                                    "Host KV transfer payload overflow");
  expect_error<std::overflow_error>([&] { plan_device_kv_copies(heavy, 3); },
                                    "Device KV copy payload overflow");
  // 2^31 pages times 2 planes is 2^32, one above the uint32 maximum; the payload of 2^44 bytes is
  // no obstacle.
  expect_error<std::overflow_error>([&] { plan_device_kv_copies(page_major, 0x80000000u); },
                                    "Device KV copy operation count exceeds uint32");
}

}  // namespace
}  // namespace drelix
