// Host KV arena: construction, first-fit allocation with merging, split,
// views, generations, the fit simulation, and a seeded random-operations
// check of the range bookkeeping.
#include "core/host_kv_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "kv_test_support.h"

namespace drelix {
namespace {

using testing_support::calls_of;
using test_errors::expect_error;
using Ranges = std::vector<HostKVFreeRange>;

// Drives a host memory arena that hands out page runs from one block and tracks them with free
// ranges and a fixed set of descriptors. A handle names a descriptor index and a generation;
// releasing or splitting changes the generation, which turns borrowed handles and views stale. The
// tests follow handles through allocation, split, release and reuse, comparing free ranges, used
// bytes and the change counter along the way. A fit query is checked against real allocations, and
// a random run verifies the bookkeeping after each step. Handles are declared after their arena,
// so they are destroyed before it.
class HostKVArenaTest : public testing_support::HostRuntimeTest {};

// With 64 tokens per page and 2-byte BF16 values, width 2 needs 64 * 2 * 2 = 256 bytes per page
// and width 4 needs 512.
HostKVPageLayout layout_of(std::int32_t width, std::int32_t planes = 1) {
  PagedKVGeometry g;
  for (std::int32_t i = 0; i < planes; ++i) g.planes.push_back({DType::BF16, width, 1, 256});
  return make_host_kv_page_layout(g);
}

// Stride 256 (width 2) and stride 512 (width 4).
const HostKVPageLayout kSmall = layout_of(2);
const HostKVPageLayout kLarge = layout_of(4);

// The order matters: kLarge is layout 1, and the lookup test expects its address at that index.
HostKVArena make_arena(std::uint64_t capacity) {
  const HostKVPageLayout layouts[] = {kSmall, kLarge};
  return HostKVArena(capacity, layouts);
}

TEST_F(HostKVArenaTest, ConstructionChecksLayoutsAndSizesDescriptors) {
  // The capacity is 2660 bytes. Descriptors are counted by the smallest stride, 2660 / 256 rounded
  // down to 10, yet the odd 100 bytes stay in the free range.
  const HostKVArena arena = make_arena(256 * 10 + 100);
  EXPECT_EQ(arena.descriptors().size(), 10u);
  EXPECT_EQ(arena.free_descriptor_count(), 10u);
  EXPECT_EQ(arena.free_ranges(), (Ranges{{0, 2660}}));
  EXPECT_EQ(arena.find_layout(kLarge.geometry), &arena.layouts()[1]);
  EXPECT_EQ(arena.find_layout(layout_of(8).geometry), nullptr);

  // Forgets the allocation made for the arena above, so the checks below see only calls from the
  // later constructors.
  host::clear_call_log();
  const HostKVPageLayout one[] = {kSmall};
  // Zero capacity is a valid arena that allocates no host memory and answers requests with an
  // empty result.
  HostKVArena empty(0, one);
  EXPECT_TRUE(calls_of("cudaMallocHost").empty());
  EXPECT_FALSE(empty.allocate(kSmall, 1).has_value());
  expect_error<std::invalid_argument>([] { HostKVArena(4096, std::span<const HostKVPageLayout>()); },
                                      "Non-empty Host KV arena requires supported page layouts");
  const HostKVPageLayout duplicate[] = {kSmall, kLarge, kSmall};
  expect_error<std::invalid_argument>([&] { HostKVArena(4096, duplicate); },
                                      "Host KV arena contains a duplicate page layout");
  HostKVPageLayout inconsistent = kSmall;
  // The geometry stays the same, so the stride no longer agrees with what the geometry yields.
  inconsistent.page_stride += 256;
  expect_error<std::invalid_argument>([&] { HostKVArena(4096, std::span(&inconsistent, 1)); },
                                      "Host KV arena received an inconsistent page layout");
  // The refused constructors threw before asking the runtime for memory.
  EXPECT_TRUE(calls_of("cudaMallocHost").empty());
}

TEST_F(HostKVArenaTest, FirstFitReusesTheLowestMergedRange) {
  HostKVArena arena = make_arena(4096);
  auto a = arena.allocate(kSmall, 2);  // [0, 512)
  auto b = arena.allocate(kLarge, 2);  // [512, 1536)
  auto c = arena.allocate(kSmall, 3);  // [1536, 2304)
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->index(), 0u);
  EXPECT_EQ(b->index(), 1u);
  EXPECT_EQ(arena.view(*c).data() - arena.view(*a).data(), 1536u);
  EXPECT_EQ(arena.used_bytes(), 2304u);
  EXPECT_EQ(b->pages(), 2u);

  const std::uint64_t before = arena.change_counter();
  // Releasing the outer two first leaves b as the only gap. c joins the free tail behind it,
  // giving 4096 - 1536 = 2560 bytes from offset 1536.
  EXPECT_TRUE(a->release());
  EXPECT_TRUE(c->release());
  EXPECT_EQ(arena.free_ranges(), (Ranges{{0, 512}, {1536, 2560}}));
  EXPECT_TRUE(b->release());  // merges with both neighbours
  EXPECT_EQ(arena.free_ranges(), (Ranges{{0, 4096}}));
  EXPECT_EQ(arena.used_bytes(), 0u);
  // One step per release, however many neighbours were merged.
  EXPECT_EQ(arena.change_counter(), before + 3);

  auto d = arena.allocate(kLarge, 8);  // exactly the capacity
  ASSERT_TRUE(d);
  EXPECT_TRUE(arena.free_ranges().empty());
  EXPECT_FALSE(arena.allocate(kSmall, 1).has_value());
  d->release();
  // 17 * 256 = 4352 bytes exceed the capacity. This request, the empty one, the unknown layout and
  // the huge page count all give an empty result instead of an exception.
  EXPECT_FALSE(arena.allocate(kSmall, 17).has_value());
  EXPECT_FALSE(arena.allocate(kSmall, 0).has_value());
  EXPECT_FALSE(arena.allocate(layout_of(8), 1).has_value());
  EXPECT_FALSE(arena.allocate(kLarge, 0xFFFFFFFFu).has_value());
}

TEST_F(HostKVArenaTest, ReleasedHandlesTurnStaleAndGenerationsWrap) {
  HostKVArena arena = make_arena(2048);
  // The first allocation takes descriptor 0, so setting its generation beforehand puts the handle
  // right at the wrap.
  HostKVArenaTestAccess::set_generation(arena, 0, 0xFFFFFFFFu);
  HostKVAllocation a = std::move(*arena.allocate(kSmall, 2));
  EXPECT_EQ(a.generation(), 0xFFFFFFFFu);
  HostKVAllocation borrowed = a.borrow();
  const HostKVView view = arena.view(borrowed);
  EXPECT_TRUE(view.is_live());
  { HostKVAllocation scoped = a.borrow(); }  // a borrowed copy frees nothing
  EXPECT_EQ(a.pages(), 2u);
  // A generation that does not match the live one is refused without touching the allocation.
  EXPECT_FALSE(arena.release(0, 0xFFFFFFFEu));
  EXPECT_TRUE(a.release());
  // The increment wraps past zero: generation 0xFFFFFFFF is followed by 1.
  EXPECT_EQ(arena.descriptors()[0].generation, 1u);
  EXPECT_EQ(borrowed.pages(), 0u);
  EXPECT_FALSE(view.is_live());
  expect_error<std::logic_error>([&] { view.layout(); }, "Host KV view is stale");
  expect_error<std::invalid_argument>([&] { arena.view(borrowed); },
                                      "Cannot view a stale Host KV allocation");
  // On a stale view the subview request fails as a range error, not with the stale message that
  // layout() gives.
  expect_error<std::out_of_range>([&] { view.subview(0, 1); }, "Host KV subview is outside its allocation");
  EXPECT_FALSE(arena.release(0, 0xFFFFFFFFu));

  HostKVAllocation next = std::move(*arena.allocate(kSmall, 1));
  EXPECT_EQ(next.index(), 0u);
  // Release has already advanced the generation, and allocating the descriptor again does not
  // advance it further.
  EXPECT_EQ(next.generation(), 1u);
  // The borrowed handle points at the same descriptor but carries the old generation, so it cannot
  // free the new owner's page; 256 bytes stay in use.
  EXPECT_FALSE(borrowed.release());
  EXPECT_EQ(arena.used_bytes(), 256u);
  HostKVAllocation moved = std::move(next);
  EXPECT_EQ(next.arena(), nullptr);
  moved = HostKVAllocation();  // move assignment releases
  EXPECT_EQ(arena.used_bytes(), 0u);
}

TEST_F(HostKVArenaTest, SplitLeavesAHeadWithANewGenerationAndATail) {
  HostKVArena arena = make_arena(512 * 8);
  // Occupies [0, 512), so the split allocation starts at a nonzero offset, [512, 3072).
  HostKVAllocation first = std::move(*arena.allocate(kLarge, 1));
  HostKVAllocation a = std::move(*arena.allocate(kLarge, 5));
  const HostKVView whole = arena.view(a);
  const std::uint32_t old_generation = a.generation();
  HostKVAllocation old = a.borrow();
  const std::uint64_t used = arena.used_bytes();

  // Both parts need at least one page, so 5 pages can be split at 1 to 4. The std::move is only a
  // cast; ownership passes only if the split succeeds.
  expect_error<std::out_of_range>([&] { arena.split(std::move(a), 0); },
                                  "Host KV split must leave two non-empty allocations");
  expect_error<std::out_of_range>([&] { arena.split(std::move(a), 5); },
                                  "Host KV split must leave two non-empty allocations");
  EXPECT_EQ(a.pages(), 5u);  // a failed split consumes nothing
  auto [head, tail] = arena.split(std::move(a), 2);
  EXPECT_EQ(a.arena(), nullptr);
  EXPECT_EQ(old.pages(), 0u);  // stale
  EXPECT_EQ(head.index(), old.index());
  // The head keeps its descriptor, so only a new generation can tell it apart from the former
  // 5-page allocation. The tail gets a descriptor of its own.
  EXPECT_EQ(head.generation(), old_generation + 1);
  EXPECT_EQ(head.pages(), 2u);
  EXPECT_EQ(tail.pages(), 3u);
  EXPECT_EQ(arena.view(tail).data(), whole.data() + 2 * 512);
  EXPECT_EQ(arena.used_bytes(), used);
  expect_error<std::invalid_argument>([&] { arena.split(std::move(old), 1); },
                                      "Cannot split a stale Host KV allocation");

  const HostKVView tail_view = arena.view(tail);
  const HostKVView piece = tail_view.subview(1, 2);
  EXPECT_EQ(piece.data(), tail_view.data() + 512);
  EXPECT_EQ(piece.pages(), 2u);
  // Pages 2 and 3 are requested, but the tail has only pages 0 to 2.
  expect_error<std::out_of_range>([&] { tail_view.subview(2, 2); },
                                  "Host KV subview is outside its allocation");
  expect_error<std::out_of_range>([&] { tail_view.subview(0, 0); },
                                  "Host KV subview is outside its allocation");

  EXPECT_TRUE(head.release());
  EXPECT_TRUE(tail.release());
  // The two parts merge again with the free tail, while first still holds the 512 bytes in front.
  EXPECT_EQ(arena.free_ranges(), (Ranges{{512, 512 * 7}}));
}

TEST_F(HostKVArenaTest, SplitWithoutAFreeDescriptorIsAnInvariantFailure) {
  HostKVArena arena = make_arena(1024);
  HostKVAllocation a = std::move(*arena.allocate(kSmall, 2));
  // Must follow the allocation, which needs a descriptor itself. Normally a spare one exists for a
  // split, since an allocation covers at least one smallest page per descriptor and a divisible
  // one covers two or more.
  HostKVArenaTestAccess::take_free_descriptors(arena);
  const std::uint64_t counter = arena.change_counter();
  expect_error<std::logic_error>([&] { arena.split(std::move(a), 1); },
                                 "Host KV descriptor capacity invariant was violated");
  EXPECT_EQ(a.pages(), 2u);
  EXPECT_EQ(arena.change_counter(), counter);
}

TEST_F(HostKVArenaTest, FitsAfterReleaseSimulatesWithoutChanges) {
  HostKVArena arena = make_arena(256 * 6);                     // 6 descriptors
  HostKVAllocation a = std::move(*arena.allocate(kSmall, 4));  // [0, 1024)
  HostKVAllocation b = std::move(*arena.allocate(kSmall, 2));  // [1024, 1536)
  const Ranges ranges = arena.free_ranges();
  const std::uint64_t counter = arena.change_counter();
  // Borrows the handle, so that destroying the release list does not free the pages it describes.
  auto release = [](const HostKVAllocation& allocation, std::uint32_t first, std::uint32_t count) {
    return HostKVRelease{allocation.borrow(), first, count};
  };
  auto releases =
      [&](std::initializer_list<std::tuple<const HostKVAllocation*, std::uint32_t, std::uint32_t>> list) {
        std::vector<HostKVRelease> result;
        for (const auto& [allocation, first, count] : list)
          result.push_back(release(*allocation, first, count));
        return result;
      };
  using Requests = std::vector<HostKVRequest>;

  EXPECT_TRUE(arena.fits_after_release({}, {}));
  EXPECT_FALSE(arena.fits_after_release({}, Requests{{&kSmall, 1}}));  // full
  // The pages of b are 2 * 256 = 512 bytes, exactly one large page; the next query asks for 1024
  // bytes and fails.
  EXPECT_TRUE(arena.fits_after_release(releases({{&b, 0, 2}}), Requests{{&kLarge, 1}}));
  EXPECT_FALSE(arena.fits_after_release(releases({{&b, 0, 2}}), Requests{{&kLarge, 2}}));
  // Pages 1..2 of a and all of b free 3 adjacent pages [256, 768) + [1024, 1536)?
  // No: [256, 768) and [1024, 1536) are separate; a 3-page request does not fit.
  EXPECT_FALSE(arena.fits_after_release(releases({{&a, 1, 2}, {&b, 0, 2}}), Requests{{&kSmall, 3}}));
  // The last page of a, [768, 1024), touches b, so together they form one range of 768 bytes,
  // enough for three small pages.
  EXPECT_TRUE(arena.fits_after_release(releases({{&a, 3, 1}, {&b, 0, 2}}), Requests{{&kSmall, 3}}));
  // Bad releases and requests answer false.
  EXPECT_FALSE(arena.fits_after_release(releases({{&a, 1, 2}, {&a, 2, 1}}), {}));  // overlap
  // Page 3 plus a count of 2 runs past the 4 pages of a.
  EXPECT_FALSE(arena.fits_after_release(releases({{&a, 3, 2}}), {}));
  EXPECT_FALSE(arena.fits_after_release(releases({{&a, 0, 0}}), {}));
  EXPECT_FALSE(arena.fits_after_release(releases({{&b, 0, 2}}), Requests{{nullptr, 1}}));
  EXPECT_FALSE(arena.fits_after_release(releases({{&b, 0, 2}}), Requests{{&kSmall, 0}}));
  const HostKVPageLayout foreign = layout_of(8);
  EXPECT_FALSE(arena.fits_after_release(releases({{&b, 0, 2}}), Requests{{&foreign, 1}}));
  EXPECT_EQ(arena.free_ranges(), ranges);
  EXPECT_EQ(arena.change_counter(), counter);
  EXPECT_EQ(a.pages(), 4u);

  // Descriptor accounting, with every descriptor taken: freeing the middle
  // of a leaves pieces 0 and 3 and needs one more descriptor; freeing its
  // front keeps one piece; freeing it whole gives its descriptor to a request.
  HostKVArenaTestAccess::take_free_descriptors(arena);
  EXPECT_FALSE(arena.fits_after_release(releases({{&a, 1, 2}}), {}));
  EXPECT_TRUE(arena.fits_after_release(releases({{&a, 0, 2}}), {}));
  // The freed front has room for the page, but pages 2 and 3 still hold the descriptor of a, so
  // none is left for the request.
  EXPECT_FALSE(arena.fits_after_release(releases({{&a, 0, 2}}), Requests{{&kSmall, 1}}));
  // Two partial releases that together cover a count as a full release and give back its
  // descriptor. That serves one request; two requests fail below although the bytes would suffice.
  EXPECT_TRUE(arena.fits_after_release(releases({{&a, 0, 2}, {&a, 2, 2}}), Requests{{&kSmall, 4}}));
  EXPECT_FALSE(
      arena.fits_after_release(releases({{&a, 0, 2}, {&a, 2, 2}}), Requests{{&kSmall, 1}, {&kSmall, 1}}));
}

// After every step: free ranges sorted and never adjacent; with the live
// descriptors they cover the capacity exactly once; no two handles share a
// descriptor; used_bytes is the live total.
void check_ranges(const HostKVArena& arena, const std::vector<HostKVAllocation>& handles) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  const Ranges& ranges = arena.free_ranges();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    ASSERT_GT(ranges[i].bytes, 0u);
    if (i > 0) {
      // Strictly greater, because equality would mean two touching ranges that should have been
      // merged.
      ASSERT_GT(ranges[i].offset, ranges[i - 1].offset + ranges[i - 1].bytes);
    }
    pieces.emplace_back(ranges[i].offset, ranges[i].bytes);
  }
  std::uint64_t used = 0;
  std::vector<bool> seen(arena.descriptors().size(), false);
  for (const HostKVAllocation& handle : handles) {
    ASSERT_GT(handle.pages(), 0u);
    ASSERT_FALSE(seen[handle.index()]);
    seen[handle.index()] = true;
    const HostKVDescriptor& d = arena.descriptors()[handle.index()];
    ASSERT_EQ(d.bytes, d.pages * arena.layouts()[d.layout_index].page_stride);
    pieces.emplace_back(d.offset, d.bytes);
    used += d.bytes;
  }
  std::size_t live = 0;
  for (const HostKVDescriptor& d : arena.descriptors()) live += d.live;
  // Equality also exposes a descriptor left live without a handle.
  ASSERT_EQ(live, handles.size());
  ASSERT_EQ(live + arena.free_descriptor_count(), arena.descriptors().size());
  ASSERT_EQ(arena.used_bytes(), used);
  // Sorted by offset, the pieces must follow one another exactly: a gap puts the next offset above
  // the cursor, an overlap puts it below.
  std::sort(pieces.begin(), pieces.end());
  std::uint64_t cursor = 0;
  for (const auto& [offset, bytes] : pieces) {
    ASSERT_EQ(offset, cursor);
    cursor += bytes;
  }
  ASSERT_EQ(cursor, arena.capacity());
}

TEST_F(HostKVArenaTest, RandomOperationsKeepTheRangesExact) {
  HostKVArena arena = make_arena(256 * 64);
  // The fixed seed makes a failing step number repeatable.
  std::mt19937 random(4242);
  // Both ends are included, so pick(3) gives 0 to 3 and half of the steps on average try to
  // allocate.
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n)(random); };
  std::vector<HostKVAllocation> handles;
  for (int step = 0; step < 4000; ++step) {
    switch (pick(3)) {
      case 0:
      case 1: {
        const HostKVPageLayout& layout = pick(1) == 0 ? kSmall : kLarge;
        const std::uint32_t pages = 1 + pick(6);
        const HostKVRequest request{&layout, pages};
        // Asked before allocating, since the allocation changes the state being predicted. The two
        // must agree on failures as well.
        const bool predicted = arena.fits_after_release({}, std::span(&request, 1));
        auto allocation = arena.allocate(layout, pages);
        ASSERT_EQ(allocation.has_value(), predicted) << "at step " << step;
        if (allocation) handles.push_back(std::move(*allocation));
        break;
      }
      case 2:
        if (!handles.empty()) {
          const std::size_t i = pick(static_cast<std::uint32_t>(handles.size()) - 1);
          ASSERT_TRUE(handles[i].release());
          handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      default:
        if (!handles.empty()) {
          const std::size_t i = pick(static_cast<std::uint32_t>(handles.size()) - 1);
          const std::uint32_t pages = handles[i].pages();
          if (pages > 1 && arena.free_descriptor_count() > 0) {
            // The head gets 1 to pages - 1 pages; with 2 pages pick(0) leaves 1 as the only
            // choice.
            auto [head, tail] = arena.split(std::move(handles[i]), 1 + pick(pages - 2));
            // The split emptied this handle, so the move assignment has nothing to release and the
            // slot can take the head.
            handles[i] = std::move(head);
            handles.push_back(std::move(tail));
          }
        }
        break;
    }
    check_ranges(arena, handles);
    // A fatal assertion in check_ranges returns only from that helper, so the loop has to stop
    // itself.
    if (::testing::Test::HasFatalFailure()) FAIL() << "at step " << step;
  }
}

}  // namespace
}  // namespace drelix
