// Page copies between the paged KV pool and the Host KV arena, page-to-page
// copies and zeroing: data placement, run coalescing seen through the runtime
// call log, duplicate checks, and stream-order reads of pinned pages.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/host_kv_arena.h"
#include "core/paged_kv_cache.h"
#include "kv_test_support.h"

namespace drelix {
namespace {

using testing_support::address_of;
using testing_support::calls_of;
using test_errors::expect_error;
using testing_support::SmallPool;
using Pages = std::vector<PagedKVPageHandle>;
using Bytes = std::vector<std::uint8_t>;

// Moves page contents between device planes and host records and compares the bytes at both ends.
// A Fixture keeps the whole pool live, fill_pattern writes recognisable bytes, and device_page and
// host_page read a page back in one common head order, so either plane layout can be compared
// directly with the host. The call log shows how well neighbouring pages were merged, since each
// run costs a fixed number of runtime calls. The last test defers the stream, so that data moves
// when the stream is drained and not when the copy is requested.
class PagedKVCopiesTest : public testing_support::HostRuntimeTest {};

// A pool with every page live (owner vector `pages`, page i at index i) and a
// Host KV arena for its page layout.
struct Fixture {
  explicit Fixture(PagedKVPlaneLayout order, std::int32_t pages = 12)
      : pool(pages, order, 4, 3),
        layout(make_host_kv_page_layout(pool.cache.geometry())),
        arena(layout.page_stride * 16, std::span<const HostKVPageLayout>(&layout, 1)),
        reservation(&pool.cache) {
    PagedKVCache& cache = pool.cache;
    cache.resize_reservation(reservation, static_cast<std::uint32_t>(pages));
    // The parameter hides the member of the same name, hence this->. Materialising the whole empty
    // pool in one call gives consecutive pages from 0, which is what makes pages[i] the page with
    // index i.
    this->pages.reserve(static_cast<std::size_t>(pages));
    cache.materialize(reservation, static_cast<std::uint32_t>(pages), this->pages);
  }

  Pages list(std::initializer_list<int> indices) const {
    Pages result;
    // Borrowed handles leave ownership with the fixture, so a temporary list can be dropped after
    // a call without freeing pages. An index may also be given twice, which the duplicate checks
    // need.
    for (int i : indices) result.push_back(pages[static_cast<std::size_t>(i)].borrow());
    return result;
  }
  // Takes the allocation out of the returned wrapper without checking it, so callers must stay
  // within the 16 page records the arena has room for.
  HostKVAllocation allocate(std::uint32_t n) { return std::move(*arena.allocate(arena.layouts()[0], n)); }

  // One page of one plane in host-record order (heads consecutive).
  Bytes device_page(std::size_t plane, std::uint32_t page) const {
    const Tensor& t = pool.cache.planes()[plane];
    const HostKVPagePlane& record = layout.planes[plane];
    Bytes bytes;
    for (std::int32_t h = 0; h < 3; ++h) {
      // In PageMajor the heads of a page lie next to each other inside the page. In HeadMajor the
      // head is the outer step and the page the inner one, so the pieces are collected from places
      // nb[3] apart.
      const std::uint64_t at = pool.cache.geometry().order == PagedKVPlaneLayout::PageMajor
                                   ? t.data + page * t.nb[3] + h * record.head_payload_bytes
                                   : t.data + h * t.nb[3] + page * t.nb[2];
      const auto* p = reinterpret_cast<const std::uint8_t*>(at);
      bytes.insert(bytes.end(), p, p + record.head_payload_bytes);
    }
    return bytes;
  }
  Bytes host_page(const HostKVView& view, std::size_t plane, std::uint32_t k) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(view.data() + k * layout.page_stride +
                                                          layout.planes[plane].offset);
    return Bytes(p, p + layout.planes[plane].page_payload_bytes);
  }

  // Declaration order matters here. The layout is computed from the pool and the arena is built
  // from the layout, so they are initialised in this order. On destruction the pages and the
  // reservation go first, while the cache they refer to still exists.
  SmallPool pool;
  HostKVPageLayout layout;
  HostKVArena arena;
  PagedKVReservation reservation;
  Pages pages;
};

void fill_pattern(std::uint64_t address, std::uint64_t bytes, std::uint8_t seed) {
  auto* p = reinterpret_cast<std::uint8_t*>(address);
  // i * 7 alone would repeat every 256 bytes and make pages look alike. The slow term i / 251
  // breaks that: byte 0 is seed, while byte 256 is seed + 1.
  for (std::uint64_t i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
}

TEST_F(PagedKVCopiesTest, AscendingPagesCopyAsOneRunPerPlane) {
  Fixture f(PagedKVPlaneLayout::PageMajor);
  HostKVAllocation allocation = f.allocate(3);
  const HostKVView view = f.arena.view(allocation);
  fill_pattern(view.data(), view.bytes(), 3);

  host::clear_call_log();
  // Pages 7, 8 and 9 form one run, so a plane needs a single 2D copy of three rows, one row per
  // page. The two pitches differ because a host record holds both planes, while a device plane
  // holds just its own pages.
  f.pool.cache.copy_host_to_device(view, f.list({7, 8, 9}), nullptr);
  auto copies = calls_of("cudaMemcpy2DAsync");
  ASSERT_EQ(copies.size(), 2u);
  for (std::size_t p = 0; p < 2; ++p) {
    const Tensor& plane = f.pool.cache.planes()[p];
    // dst, dpitch, src, spitch, width, height, kind
    EXPECT_EQ(copies[p].args[0], plane.data + 7 * plane.nb[3]);
    EXPECT_EQ(copies[p].args[1], static_cast<std::uint64_t>(plane.nb[3]));
    EXPECT_EQ(copies[p].args[2], view.data() + f.layout.planes[p].offset);
    EXPECT_EQ(copies[p].args[3], f.layout.page_stride);
    EXPECT_EQ(copies[p].args[4], f.layout.planes[p].page_payload_bytes);
    EXPECT_EQ(copies[p].args[5], 3u);
    EXPECT_EQ(copies[p].args[6], static_cast<std::uint64_t>(cudaMemcpyHostToDevice));
    for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(f.device_page(p, 7 + k), f.host_page(view, p, k));
  }
  // The planner's estimate for three pages in one run has to match the number of calls really
  // made.
  EXPECT_EQ(plan_host_kv_transfers(f.layout, 3, 1).operations, copies.size());

  // Descending: one run per page, and host page k still goes to the k-th page.
  host::clear_call_log();
  f.pool.cache.copy_host_to_device(view, f.list({9, 8, 7}), nullptr);
  copies = calls_of("cudaMemcpy2DAsync");
  // Runs are formed only from ascending neighbours, so 9, 8, 7 gives three runs of one page, times
  // two planes. Merging them would reverse the order of the host pages.
  ASSERT_EQ(copies.size(), 6u);
  for (const auto& copy : copies) EXPECT_EQ(copy.args[5], 1u);
  EXPECT_EQ(plan_host_kv_transfers(f.layout, 3, 3).operations, copies.size());
  for (std::size_t p = 0; p < 2; ++p) {
    EXPECT_EQ(f.device_page(p, 9), f.host_page(view, p, 0));
    EXPECT_EQ(f.device_page(p, 7), f.host_page(view, p, 2));
  }
}

TEST_F(PagedKVCopiesTest, HeadMajorRoundTripCopiesEachHeadPerRun) {
  Fixture f(PagedKVPlaneLayout::HeadMajor);
  for (const Tensor& plane : f.pool.cache.planes()) fill_pattern(plane.data, plane.bytes(), 11);
  HostKVAllocation allocation = f.allocate(4);
  const HostKVView view = f.arena.view(allocation);

  host::clear_call_log();
  // Pages 2 and 3 form a run, while 10 and 5 stand alone, so there are three runs. HeadMajor keeps
  // the heads of a run apart, which costs one copy per head: 3 * 2 * 3 = 18.
  const Pages source = f.list({2, 3, 10, 5});
  f.pool.cache.copy_device_to_host(source, view, nullptr);
  EXPECT_EQ(calls_of("cudaMemcpy2DAsync").size(), 3u * 2 * 3);  // runs * planes * heads
  EXPECT_EQ(f.pool.cache.count_page_runs(source), 3u);
  EXPECT_EQ(plan_host_kv_transfers(f.layout, 4, 3).operations, 18u);
  const std::uint32_t order[] = {2, 3, 10, 5};
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(f.host_page(view, p, k), f.device_page(p, order[k]));
  }
  // Back into other pages.
  f.pool.cache.copy_host_to_device(view.subview(1, 2), f.list({0, 1}), nullptr);
  for (std::size_t p = 0; p < 2; ++p) {
    EXPECT_EQ(f.device_page(p, 0), f.device_page(p, 3));
    EXPECT_EQ(f.device_page(p, 1), f.device_page(p, 10));
  }
}

// All refusals share one log that is cleared once, so the empty check after the last one proves
// that none of them had already copied part of its pages.
TEST_F(PagedKVCopiesTest, TransfersRefuseDuplicatesAndMismatchedViewsBeforeCopying) {
  Fixture f(PagedKVPlaneLayout::PageMajor);
  HostKVAllocation allocation = f.allocate(3);
  const HostKVView view = f.arena.view(allocation);
  PagedKVCache& cache = f.pool.cache;
  host::clear_call_log();
  expect_error<std::invalid_argument>(
      [&] {
        // Two host pages aimed at the same device page would leave its content dependent on copy
        // order, so a repeated destination is refused.
        cache.copy_host_to_device(view, f.list({4, 5, 4}), nullptr);
      },
      "Paged KV H2D destination contains duplicate pages");
  expect_error<std::invalid_argument>(
      [&] {
        cache.copy_host_to_device(view, f.list({4, 5}), nullptr);
      },
      "Paged KV H2D geometry or extent is inconsistent");
  expect_error<std::invalid_argument>([&] { cache.copy_device_to_host(f.list({4}), view, nullptr); },
                                      "Paged KV D2H geometry or extent is inconsistent");
  Pages stale = f.list({1, 2, 3});
  // The list was borrowed before this release, so its handle to page 2 now carries an old
  // generation. Later lists in this test avoid page 2.
  f.pages[2].release();
  expect_error<std::invalid_argument>([&] { cache.copy_device_to_host(stale, view, nullptr); },
                                      "Paged KV page handle is stale");
  // A view of another geometry.
  SmallPool other(4, PagedKVPlaneLayout::PageMajor, 8, 3);
  const HostKVPageLayout other_layout = make_host_kv_page_layout(other.cache.geometry());
  HostKVArena other_arena(other_layout.page_stride * 4, std::span<const HostKVPageLayout>(&other_layout, 1));
  // Three pages, the same number as in the destination list, so that the geometry is what differs
  // and not the extent.
  HostKVAllocation other_allocation = std::move(*other_arena.allocate(other_layout, 3));
  expect_error<std::invalid_argument>(
      [&] {
        cache.copy_host_to_device(other_arena.view(other_allocation), f.list({4, 5, 6}), nullptr);
      },
      "Paged KV H2D geometry or extent is inconsistent");
  // A stale view.
  const HostKVView released = f.arena.view(allocation);
  allocation.release();
  expect_error<std::invalid_argument>(
      [&] {
        cache.copy_host_to_device(released, f.list({4, 5, 6}), nullptr);
      },
      "Paged KV H2D geometry or extent is inconsistent");
  EXPECT_TRUE(calls_of("cudaMemcpy2DAsync").empty());

  // Reading a page twice is fine.
  HostKVAllocation again = f.allocate(3);
  cache.copy_device_to_host(f.list({4, 5, 4}), f.arena.view(again), nullptr);
  // Pages 4 and 5 form one run and the second 4 another: two runs times two planes.
  EXPECT_EQ(calls_of("cudaMemcpy2DAsync").size(), 4u);
}

TEST_F(PagedKVCopiesTest, CopyPageCopiesEveryPlane) {
  for (const auto order : {PagedKVPlaneLayout::PageMajor, PagedKVPlaneLayout::HeadMajor}) {
    Fixture f(order);
    for (const Tensor& plane : f.pool.cache.planes()) fill_pattern(plane.data, plane.bytes(), 5);
    host::clear_call_log();
    f.pool.cache.copy_page(f.pages[3], f.pages[8], nullptr);
    const bool page_major = order == PagedKVPlaneLayout::PageMajor;
    // One call per plane in both layouts. A page is one block in PageMajor, while in HeadMajor its
    // heads are the rows of one 2D copy.
    EXPECT_EQ(calls_of(page_major ? "cudaMemcpyAsync" : "cudaMemcpy2DAsync").size(), 2u);
    for (std::size_t p = 0; p < 2; ++p) EXPECT_EQ(f.device_page(p, 8), f.device_page(p, 3));
    // Page 7, next to the destination, must keep its own pattern. This also shows that the pattern
    // tells pages apart, without which the equality above would prove little.
    EXPECT_NE(f.device_page(0, 7), f.device_page(0, 3));
    EXPECT_EQ(plan_device_kv_copies(f.layout, 1).operations, 2u);

    host::clear_call_log();
    f.pool.cache.copy_page(f.pages[4], f.pages[4], nullptr);
    // The whole log is checked here, not one function, so copying a page onto itself may not reach
    // the runtime at all.
    EXPECT_TRUE(host::call_log().empty());
  }
}

TEST_F(PagedKVCopiesTest, ZeroPagesClearsRunsOnly) {
  for (const auto order : {PagedKVPlaneLayout::PageMajor, PagedKVPlaneLayout::HeadMajor}) {
    Fixture f(order);
    for (const Tensor& plane : f.pool.cache.planes()) fill_pattern(plane.data, plane.bytes(), 1);
    // Page 5 lies directly behind the run 2 to 4, so a memset that ran one page too far would
    // change it.
    const Bytes untouched = f.device_page(1, 5);
    host::clear_call_log();
    f.pool.cache.zero_pages(f.list({2, 3, 4, 7}), nullptr);
    const bool page_major = order == PagedKVPlaneLayout::PageMajor;
    // Two runs, {2, 3, 4} and {7}, times two planes. In HeadMajor one 2D memset covers all heads
    // of a run, so the count is the same.
    EXPECT_EQ(calls_of(page_major ? "cudaMemsetAsync" : "cudaMemset2DAsync").size(), 4u);
    for (std::size_t p = 0; p < 2; ++p) {
      for (std::uint32_t page : {2u, 3u, 4u, 7u}) {
        const Bytes bytes = f.device_page(p, page);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
      }
    }
    EXPECT_EQ(f.device_page(1, 5), untouched);
    expect_error<std::invalid_argument>(
        [&] {
          f.pool.cache.zero_pages(f.list({1, 2, 1}), nullptr);
        },
        "Paged KV zero destination contains duplicate pages");
  }
}

TEST_F(PagedKVCopiesTest, DuplicateCheckClearsMarksWhenItsEpochWraps) {
  Fixture f(PagedKVPlaneLayout::PageMajor);
  PagedKVCache& cache = f.pool.cache;
  cache.zero_pages(f.list({2}), nullptr);  // page 2 marked with epoch 1
  PagedKVCacheTestAccess::set_mark_epoch(cache, 0xFFFFFFFFu);
  // A page is a duplicate when its mark equals the current epoch. Page 2 still carries 1 from the
  // first call, so without clearing the marks at the wrap this valid list would be refused.
  cache.zero_pages(f.list({2, 3}), nullptr);  // wraps to epoch 1: the old mark must not count
  EXPECT_EQ(PagedKVCacheTestAccess::mark_epoch(cache), 1u);
  // The second wrap checks the other direction: clearing must come before the new marks are set,
  // or the repeated page 6 would be missed.
  PagedKVCacheTestAccess::set_mark_epoch(cache, 0xFFFFFFFFu);
  expect_error<std::invalid_argument>(
      [&] {
        cache.zero_pages(f.list({6, 6}), nullptr);
      },
      "Paged KV zero destination contains duplicate pages");
}

TEST_F(PagedKVCopiesTest, PinnedPagesAreReadAndWrittenWhenTheStreamRuns) {
  Fixture f(PagedKVPlaneLayout::PageMajor);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // From here on, work given to the stream waits in a queue until it is drained.
  host::set_stream_mode(host::StreamMode::kDeferred);

  HostKVAllocation allocation = f.allocate(2);
  const HostKVView view = f.arena.view(allocation);
  fill_pattern(view.data(), view.bytes(), 1);
  f.pool.cache.copy_host_to_device(view, f.list({4, 5}), stream);
  fill_pattern(view.data(), view.bytes(), 99);  // the copy has not run yet
  EXPECT_GT(host::pending_work(stream), 0u);
  host::drain(stream);
  // The view now holds the second pattern, and the device pages match it, so the copy read the
  // host memory when it ran and not when it was requested. A caller must therefore keep host pages
  // unchanged until the stream has passed the copy.
  EXPECT_EQ(f.device_page(0, 4), f.host_page(view, 0, 0));
  EXPECT_EQ(f.device_page(1, 5), f.host_page(view, 1, 1));

  // Device-to-host copies land only when the stream runs them; freeing the
  // arena's pinned memory waits for them.
  auto arena = std::make_unique<HostKVArena>(f.layout.page_stride * 2,
                                             std::span<const HostKVPageLayout>(&f.layout, 1));
  for (const Tensor& plane : f.pool.cache.planes()) fill_pattern(plane.data, plane.bytes(), 42);
  HostKVAllocation pending = std::move(*arena->allocate(f.layout, 2));
  const HostKVView target = arena->view(pending);
  // Zeroed first, so that the inequality after the request shows the copy has not landed yet.
  std::memset(reinterpret_cast<void*>(target.data()), 0, target.bytes());
  f.pool.cache.copy_device_to_host(f.list({6, 7}), target, stream);
  EXPECT_NE(f.host_page(target, 0, 0), f.device_page(0, 6));
  host::drain(stream);
  EXPECT_EQ(f.host_page(target, 0, 0), f.device_page(0, 6));
  f.pool.cache.copy_device_to_host(f.list({8, 9}), target, stream);
  EXPECT_GT(host::pending_work(stream), 0u);
  // The allocation is given back while its arena still exists. The queued copy still targets that
  // memory, so it is the arena's destruction that has to wait.
  pending.release();
  arena.reset();
  EXPECT_EQ(host::pending_work(stream), 0u);

  // The queue is empty by now, so the mode can change and the stream can be destroyed with no work
  // left on it.
  host::set_stream_mode(host::StreamMode::kEager);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
}  // namespace drelix
