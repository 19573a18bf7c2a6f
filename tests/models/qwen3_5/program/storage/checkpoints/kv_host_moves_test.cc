#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/host_control.h"
#include "host_kv_test_fixture.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_device_restores.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::ExtentFixture;

class KvHostMovesTest : public drelix::testing_support::HostRuntimeTest {};

// Calls f(row pointer, row bytes) for every token row of physical page
// `page` in every plane, in order.
template <class F>
void for_each_row(const PagedKVCache& cache, std::int32_t page, F&& f) {
  for (const Tensor& plane : cache.planes()) {
    const int page_dim = plane.ne[3] == static_cast<std::int32_t>(cache.physical_pages()) ? 3 : 2;
    const int head_dim = page_dim == 3 ? 2 : 3;
    auto* base = reinterpret_cast<unsigned char*>(plane.data) + page * plane.nb[page_dim];
    for (std::int32_t h = 0; h < plane.ne[head_dim]; ++h) {
      for (std::int32_t t = 0; t < plane.ne[1]; ++t)
        f(base + h * plane.nb[head_dim] + t * plane.nb[1], static_cast<std::size_t>(plane.nb[1]));
    }
  }
}

std::vector<unsigned char> page_bytes(const PagedKVCache& cache, std::int32_t page) {
  std::vector<unsigned char> out;
  for_each_row(cache, page, [&](unsigned char* row, std::size_t n) { out.insert(out.end(), row, row + n); });
  return out;
}

void fill_page(const PagedKVCache& cache, std::int32_t page, unsigned char seed) {
  std::size_t k = 0;
  for_each_row(cache, page, [&](unsigned char* row, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(seed + 7 * k++);
  });
}

// Moving a cached space to Host frees its Device pages; restoring brings
// back the same bytes.
TEST_F(KvHostMovesTest, MovedPagesComeBackWithTheirBytes) {
  ExtentFixture f(3, 4);
  std::vector<std::vector<unsigned char>> before;
  for (std::uint32_t i = 0; i < 3; ++i) {
    fill_page(f.kv.pool.cache, f.page(i).device_page.index(), static_cast<unsigned char>(i * 50 + 1));
    before.push_back(page_bytes(f.kv.pool.cache, f.page(i).device_page.index()));
  }
  const std::uint32_t live = f.kv.pool.cache.live_pages();
  EXPECT_EQ(move_kv_space_to_host(f.kv.table, f.extents, f.space, nullptr, nullptr), 3u);
  EXPECT_EQ(f.kv.pool.cache.live_pages(), live - 3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(f.page(i).device_present);
    EXPECT_TRUE(f.page(i).host_present);
    EXPECT_EQ(f.page(i).pin_count, 0u);
  }
  EXPECT_TRUE(kv_prefix_restorable(f.kv.table, f.space, 192, true));
  EXPECT_FALSE(kv_prefix_restorable(f.kv.table, f.space, 192, false));
  EXPECT_EQ(move_kv_space_to_host(f.kv.table, f.extents, f.space, nullptr, nullptr), 0u);  // nothing left

  // Other pages take the freed Device pages and overwrite them.
  const KvAddressSpaceHandle other = testing::inactive_space(f.kv, 192);
  for (std::uint32_t i = 0; i < 3; ++i)
    fill_page(f.kv.pool.cache, f.kv.store.slot(f.kv.table.page_at(other, i)).device_page.index(), 0xEE);
  f.kv.table.release(other);

  f.restore_all();
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.page(i).device_present);
    EXPECT_EQ(page_bytes(f.kv.pool.cache, f.page(i).device_page.index()), before[i]) << i;
  }
}

TEST_F(KvHostMovesTest, APageAnotherCachedSpaceSharesMovesForBoth) {
  ExtentFixture f(3, 4);
  // Page 0 is shared with another cached space; page 1 already has a
  // current Host copy, which needs no second copy.
  const KvAddressSpaceHandle other = testing::share_prefix(f.kv, f.space, 1, 64);
  const LogicalKvPageHandle second = f.members[1];
  auto reservation = f.extents.reserve(f.kv.store, std::span(&second, 1));
  f.extents.publish_extent(*reservation);
  const std::uint64_t used = f.arena.used_bytes();
  const KvHostMoveSize size = size_kv_host_move(f.kv.table, f.extents, f.space);
  EXPECT_EQ(size.device_pages, 3u);
  EXPECT_EQ(size.host_bytes, 2 * f.layout.page_stride);  // pages 0 and 2
  // A restore brings every moved page back, the one whose Host copy was
  // already there included.
  EXPECT_EQ(size.restore_bytes, 3 * f.layout.page_stride);
  EXPECT_EQ(move_kv_space_to_host(f.kv.table, f.extents, f.space, nullptr, nullptr), 3u);
  EXPECT_EQ(size_kv_host_move(f.kv.table, f.extents, f.space).device_pages, 0u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(f.page(i).device_present);
    EXPECT_TRUE(f.page(i).host_present);
  }
  // The other space maps the same page, now on Host.
  EXPECT_EQ(f.kv.table.page_at(other, 0), f.members[0]);
  EXPECT_EQ(f.page(0).reference_count, 2u);
  EXPECT_EQ(f.arena.used_bytes(), used + 2 * f.layout.page_stride);
}

TEST_F(KvHostMovesTest, RefusalsChangeNothing) {
  {
    // Room for one Host page only: nothing moves.
    ExtentFixture f(3, 1);
    const auto before = testing::snapshot(f.kv);
    EXPECT_EQ(move_kv_space_to_host(f.kv.table, f.extents, f.space, nullptr, nullptr), 0u);
    EXPECT_EQ(testing::snapshot(f.kv), before);
    EXPECT_EQ(f.arena.used_bytes(), 0u);
  }
  {
    ExtentFixture f(3, 4);
    f.page(2).pin_count = 1;  // a copy reads it
    EXPECT_EQ(move_kv_space_to_host(f.kv.table, f.extents, f.space, nullptr, nullptr), 2u);
    EXPECT_TRUE(f.page(2).device_present);
    f.page(2).pin_count = 0;
    const KvAddressSpaceHandle active = *activate_kv_address_space_unreserved(f.kv.table, 2, 1, nullptr);
    expect_error<std::logic_error>(
        [&] { move_kv_space_to_host(f.kv.table, f.extents, active, nullptr, nullptr); },
        "KV Host move source is active");
    expect_error<std::invalid_argument>(
        [&] { move_kv_space_to_host(f.kv.table, f.extents, KvAddressSpaceHandle{}, nullptr, nullptr); },
        "KV address-space handle is stale");
  }
}

// The calls of `function` the runtime logged.
std::uint32_t logged_calls(const char* function) {
  std::uint32_t n = 0;
  for (const host::CallRecord& r : host::call_log()) n += r.function == function ? 1 : 0;
  return n;
}

// A three-page space whose middle page a copy reads: its other two pages
// move as two runs of Device pages.
struct SplitMove : ExtentFixture {
  SplitMove() : ExtentFixture(3, 4) { page(1).pin_count = 1; }
  std::uint32_t move() { return move_kv_space_to_host(kv.table, extents, space, nullptr, nullptr); }
};

// A failed copy of a move, or a failed wait for the copies, ends the process
// (the transfer path treats a CUDA failure as fatal): no extent is
// published with part of its pages copied and no page loses its Device copy
// to one. Every copy of a two-run move (one per run and plane) is made to
// fail in turn, and the wait after them.
TEST_F(KvHostMovesTest, AMoveEndsTheProcessWhenACopyFailsPartWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::uint32_t copies = 0;
  {
    SplitMove f;
    host::set_call_log_enabled(true);
    ASSERT_EQ(f.move(), 2u);
    host::set_call_log_enabled(false);
    copies = logged_calls("cudaMemcpy2DAsync");
    host::clear_call_log();
  }
  ASSERT_GE(copies, 4u);
  for (std::uint32_t nth = 1; nth <= copies; ++nth) {
    SCOPED_TRACE("copy " + std::to_string(nth));
    SplitMove f;
    EXPECT_DEATH(
        {
          host::inject_fault("cudaMemcpy2DAsync", static_cast<int>(nth), cudaErrorLaunchFailure);
          f.move();
        },
        "CUDA_CHECK\\(.*cudaErrorLaunchFailure");
  }
  SplitMove f;
  EXPECT_DEATH(
      {
        host::inject_fault("cudaStreamSynchronize", 2, cudaErrorLaunchFailure);  // after the copies
        f.move();
      },
      "CUDA_CHECK\\(cudaStreamSynchronize\\(transfer\\)\\).*cudaErrorLaunchFailure");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
