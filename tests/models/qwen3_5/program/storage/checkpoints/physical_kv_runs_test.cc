/*
 * Checks that physical runs are counted by Device page index across a range of a space's logical
 * pages, using two spaces grown in turn so that one has a gap, and that bad ranges and stale
 * handles throw.
 */
#include "models/qwen3_5/program/storage/checkpoints/physical_kv_runs.h"

#include <gtest/gtest.h>

#include "kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::KvFixture;

class PhysicalKvRunsTest : public drelix::testing_support::HostRuntimeTest {};

TEST_F(PhysicalKvRunsTest, CountsStretchesOfConsecutiveDevicePages) {
  KvFixture f;
  // Space a takes page 0, b page 1, then a grows past b: a holds 0, 2, 3.
  const KvAddressSpaceHandle a = *activate_kv_address_space_unreserved(f.table, 4, 0, nullptr);
  const KvAddressSpaceHandle b = *activate_kv_address_space_unreserved(f.table, 4, 1, nullptr);
  map_kv_coverage(f.table, a, 64, nullptr);
  map_kv_coverage(f.table, b, 64, nullptr);
  // Coverage is a total, not an increment: 192 is three pages of 64, so a keeps its first page and
  // gains two.
  map_kv_coverage(f.table, a, 192, nullptr);
  // The counts below rely on this gap, so a different allocation order stops the test here.
  ASSERT_EQ(f.store.device_page(f.table.page_at(a, 1)).index(), 2);
  // Indices 0, 2, 3 break once, between 0 and 2.
  EXPECT_EQ(count_physical_runs(f.table, a, 0, 3), 2u);
  EXPECT_EQ(count_physical_runs(f.table, a, 1, 2), 1u);
  EXPECT_EQ(count_physical_runs(f.table, a, 3, 0), 0u);
  EXPECT_EQ(count_physical_runs(f.table, KvAddressSpaceHandle{}, 0, 0), 0u);  // empty: no check
  // Logical pages 2 and 3 are asked for, but a ends at 2.
  expect_error<std::logic_error>([&] { count_physical_runs(f.table, a, 2, 2); },
                                 "physical KV run range is outside its address space");
  expect_error<std::invalid_argument>([&] { count_physical_runs(f.table, KvAddressSpaceHandle{}, 0, 1); },
                                      "KV address-space handle is stale");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
