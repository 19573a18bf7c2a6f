// Paged KV pool: planning and binding, reservations, materialisation
// placement, release and generations, and a seeded random-operations check of
// the page bookkeeping.
#include "core/paged_kv_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>

#include "kv_test_support.h"

namespace drelix {
namespace {

using testing_support::Backing;
using test_errors::expect_error;
using testing_support::indices;
using testing_support::SmallPool;
using Pages = std::vector<PagedKVPageHandle>;
using Runs = std::vector<PagedKVFreeRun>;

// Checks how the pool hands out physical pages and accounts for them. A reservation first sets
// capacity aside, materialisation turns reserved pages into live ones held by handles in an
// owner's vector, and dropping an owning handle returns its page to a sorted list of free runs.
// The tests follow the same three facts throughout: the free runs, the live count and the reserved
// count. They are declared pool first, then reservations, then page vectors, so that handles are
// destroyed before the cache they point to. The last test drives all these operations at random
// and rechecks the totals after every step.
class PagedKVCacheTest : public testing_support::HostRuntimeTest {};

// An owner's page vector with room for `capacity` pages.
Pages owner_pages(std::size_t capacity) {
  Pages pages;
  pages.reserve(capacity);
  return pages;
}

// A page of one plane is 4 * 64 * 2 BF16 elements, or 1024 bytes, so two planes give 2048 bytes
// per page and 20,480 for ten pages. PageMajor puts the page index outermost, which makes nb[3]
// the 1024 bytes of a page. HeadMajor swaps the last two extents, so heads are outermost.
TEST_F(PagedKVCacheTest, PlansOnePlaneRegionPerGeometryPlane) {
  const SmallPool page_major(10);
  ASSERT_EQ(page_major.layout.planes.size(), 2u);
  const TensorRegion& k = page_major.layout.planes[0].region;
  EXPECT_EQ(k.dtype, DType::BF16);
  EXPECT_EQ((std::vector<std::int32_t>{k.ne[0], k.ne[1], k.ne[2], k.ne[3]}),
            (std::vector<std::int32_t>{4, 64, 2, 10}));
  EXPECT_EQ(page_major.layout.device_bytes(), 2u * (4 * 64 * 2 * 10 * 2));
  EXPECT_EQ(page_major.cache.geometry().page_bytes(), 2u * (4 * 64 * 2 * 2));
  EXPECT_EQ(page_major.cache.planes()[1].nb[3], 4 * 64 * 2 * 2);

  const SmallPool head_major(10, PagedKVPlaneLayout::HeadMajor);
  const TensorRegion& v = head_major.layout.planes[1].region;
  EXPECT_EQ((std::vector<std::int32_t>{v.ne[0], v.ne[1], v.ne[2], v.ne[3]}),
            (std::vector<std::int32_t>{4, 64, 10, 2}));
  EXPECT_EQ(head_major.cache.free_runs(), (Runs{{0, 10}}));
}

TEST_F(PagedKVCacheTest, PlanAndConstructionRefuseBadGeometry) {
  PagedKVPoolSpec spec;
  spec.physical_pages = 4;
  spec.geometry.planes = {{DType::BF16, 4, 2, 256}};
  WorkspaceLayout workspace;
  // Takes the spec by value, and every refusal uses the same workspace, so the size check after
  // the last one covers them all.
  auto refuse = [&](PagedKVPoolSpec s, const std::string& message) {
    expect_error<std::invalid_argument>([&] { PagedKVCache::plan_layout(workspace, s); }, message);
  };
  PagedKVPoolSpec bad = spec;
  bad.physical_pages = 0;
  refuse(bad, "Paged KV physical page count must fit positive int32");
  bad = spec;
  bad.geometry.page_tokens = 32;
  refuse(bad, "Paged KV device geometry requires 64-token pages");
  bad = spec;
  bad.geometry.planes.clear();
  refuse(bad, "Paged KV geometry has no planes");
  bad = spec;
  bad.geometry.planes[0].heads = 0;
  refuse(bad, "Paged KV plane extents must be positive");
  EXPECT_EQ(workspace.size(), 0u);

  const PagedKVDeviceLayout layout = PagedKVCache::plan_layout(workspace, spec);
  Backing backing(workspace.total_bytes(256));
  PagedKVDeviceLayout wrong = layout;
  // The region was planned for alignment 256, so a plane description that says 512 no longer
  // matches it.
  wrong.planes[0].plane.alignment = 512;
  expect_error<std::invalid_argument>([&] { PagedKVCache(backing.span(), wrong); },
                                      "Paged KV device plane layout does not match its geometry");
  wrong = layout;
  wrong.planes.push_back(wrong.planes[0]);
  expect_error<std::invalid_argument>([&] { PagedKVCache(backing.span(), wrong); },
                                      "Paged KV device layout plane inventory is inconsistent");
  wrong = layout;
  // The region still has 4 as its page extent, so a count of 5 contradicts the shape and not just
  // the size.
  wrong.physical_pages = 5;
  expect_error<std::invalid_argument>([&] { PagedKVCache(backing.span(), wrong); },
                                      "Paged KV PageMajor plane shape is inconsistent");
  wrong = layout;
  // The planned extents are {4, 64, 2, 4}, while HeadMajor needs {4, 64, 4, 2}. The swap shows
  // only because the page count and the head count differ.
  wrong.geometry.order = PagedKVPlaneLayout::HeadMajor;
  expect_error<std::invalid_argument>([&] { PagedKVCache(backing.span(), wrong); },
                                      "Paged KV HeadMajor plane shape is inconsistent");
}

TEST_F(PagedKVCacheTest, OwnersGetConsecutivePagesAndContinueTheirRuns) {
  SmallPool pool(16);
  PagedKVCache& cache = pool.cache;
  PagedKVReservation a(&cache);
  PagedKVReservation b(&cache);
  EXPECT_EQ(cache.resize_reservation(a, 8), 8u);
  // The returned value is a total for the pool, not the size of this reservation: 8 from A plus 8
  // from B.
  EXPECT_EQ(cache.resize_reservation(b, 8), 16u);
  Pages pa = owner_pages(8);
  Pages pb = owner_pages(8);
  // The number passed is the target size of the owner's vector, not the number of pages to add.
  // Later calls rely on this: a target of 4 on a vector of 2 adds two pages.
  cache.materialize(a, 3, pa);
  EXPECT_EQ(indices(pa), (std::vector<std::int32_t>{0, 1, 2}));
  cache.materialize(b, 2, pb);
  EXPECT_EQ(indices(pb), (std::vector<std::int32_t>{3, 4}));
  EXPECT_EQ(cache.live_pages(), 5u);
  // Materialising moves pages from reserved to live: 16 reserved minus 5 made live leaves 11, and
  // A keeps 8 - 3 = 5.
  EXPECT_EQ(cache.reserved_pages(), 11u);
  EXPECT_EQ(a.pages(), 5u);

  // Free page 0: A continues after its last page (3 is taken by B, so the
  // preference fails and the lowest run that holds 2 pages is {5, 11}).
  pa.erase(pa.begin());
  EXPECT_EQ(cache.free_runs(), (Runs{{0, 1}, {5, 11}}));
  cache.materialize(b, 4, pb);  // B's last page is 4: takes 5, 6
  EXPECT_EQ(indices(pb), (std::vector<std::int32_t>{3, 4, 5, 6}));
  // B has just taken 5 and 6, so the free runs are {0, 1} and {7, 9}. Page 3 is not free and the
  // run at 0 is too short for two pages, which leaves 7 and 8.
  cache.materialize(a, 4, pa);
  EXPECT_EQ(indices(pa), (std::vector<std::int32_t>{1, 2, 7, 8}));
  cache.materialize(a, 5, pa);  // continues at 9 although 0 is free
  EXPECT_EQ(pa.back().index(), 9);

  // A hint wins over the owner's last page.
  PagedKVPageHandle hint = pb[1].borrow();  // page 4
  pb.erase(pb.begin() + 2, pb.end());       // frees 5 and 6
  // Without the hint A would continue at 10, behind its last page 9. The hint names page 4, so the
  // page after it is tried first.
  cache.materialize(a, 6, pa, &hint);
  EXPECT_EQ(pa.back().index(), 5);
}

// Exactly three pages are free and none of the runs holds three. The request is still served, by
// filling from the lowest run upwards, because fragmentation must not make a reserved page
// unavailable.
TEST_F(PagedKVCacheTest, ScattersFromTheLowestRunsWhenNoRunHoldsTheRequest) {
  SmallPool pool(8);
  PagedKVCache& cache = pool.cache;
  PagedKVReservation r(&cache);
  cache.resize_reservation(r, 8);
  Pages all = owner_pages(8);
  cache.materialize(r, 8, all);
  // Free 0, 5, 6: runs {0,1} and {5,2}.
  for (int i : {0, 5, 6}) all[static_cast<std::size_t>(i)].release();
  EXPECT_EQ(cache.free_runs(), (Runs{{0, 1}, {5, 2}}));
  // Releasing a handle frees the page but does not refill the reservation, which the first
  // materialisation used up. The three pages have to be reserved again.
  cache.resize_reservation(r, 3);
  Pages owner = owner_pages(3);
  cache.materialize(r, 3, owner);
  EXPECT_EQ(indices(owner), (std::vector<std::int32_t>{0, 5, 6}));
  EXPECT_TRUE(cache.free_runs().empty());
  // Pages 5 and 6 are consecutive and count as one run, page 0 as the other.
  EXPECT_EQ(cache.count_page_runs(owner), 2u);
}

// Releasing 5 between the free pages 4 and 6 has to join three pieces into one run. Page 3 then
// extends that run at the front and page 7 at the back, giving {3, 5}.
TEST_F(PagedKVCacheTest, FreedPagesMergeWithBothNeighbours) {
  SmallPool pool(10);
  PagedKVCache& cache = pool.cache;
  PagedKVReservation r(&cache);
  cache.resize_reservation(r, 10);
  Pages all = owner_pages(10);
  cache.materialize(r, 10, all);
  EXPECT_TRUE(all[4].release());
  EXPECT_TRUE(all[6].release());
  EXPECT_EQ(cache.free_runs(), (Runs{{4, 1}, {6, 1}}));
  EXPECT_TRUE(all[5].release());
  EXPECT_EQ(cache.free_runs(), (Runs{{4, 3}}));
  EXPECT_TRUE(all[3].release());
  EXPECT_TRUE(all[7].release());
  EXPECT_EQ(cache.free_runs(), (Runs{{3, 5}}));
  EXPECT_FALSE(all[3].release());  // already empty
  EXPECT_EQ(cache.live_pages(), 5u);
}

TEST_F(PagedKVCacheTest, GenerationsWrapToOneAndStaleHandlesAreRefused) {
  SmallPool pool(4);
  PagedKVCache& cache = pool.cache;
  // Sets the counter to its last value so that a single release makes it wrap.
  PagedKVCacheTestAccess::set_generation(cache, 0, 0xFFFFFFFFu);
  PagedKVReservation r(&cache);
  cache.resize_reservation(r, 2);
  PagedKVPageHandle page = cache.materialize_single_page(r);
  EXPECT_EQ(page.index(), 0);
  EXPECT_EQ(page.generation(), 0xFFFFFFFFu);
  PagedKVPageHandle stale = page.borrow();
  EXPECT_TRUE(stale.borrowed());
  EXPECT_EQ(cache.page_index(stale), 0);
  EXPECT_TRUE(page.release());
  // The wrap skips 0 and goes on at 1. The page's generation changes on release, which is what
  // makes the borrowed copy stale although its index is still valid.
  EXPECT_EQ(PagedKVCacheTestAccess::generation(cache, 0), 1u);
  expect_error<std::invalid_argument>([&] { cache.page_index(stale); }, "Paged KV page handle is stale");

  // The next tenant of page 0 has generation 1; the old borrowed handle frees nothing.
  PagedKVPageHandle next = cache.materialize_single_page(r);
  EXPECT_EQ(next.index(), 0);
  EXPECT_EQ(next.generation(), 1u);
  // The index in the stale handle now belongs to another owner. Releasing it must not free that
  // owner's page.
  EXPECT_FALSE(stale.release());
  EXPECT_TRUE(cache.is_live(next));
  EXPECT_EQ(cache.live_pages(), 1u);

  // A borrowed handle going out of scope frees nothing either.
  { PagedKVPageHandle borrowed = next.borrow(); }
  EXPECT_TRUE(cache.is_live(next));
  PagedKVPageHandle moved = std::move(next);
  // A moved-from handle is empty, so its destructor cannot free the page a second time.
  EXPECT_EQ(next.index(), -1);
  EXPECT_EQ(next.cache(), nullptr);
  EXPECT_TRUE(cache.is_live(moved));
}

// Every refused call has to leave the free runs, the counters, both reservations and the owner's
// pages as they were. The snapshot gathers these in one tuple, so a partial change shows up as an
// inequality.
TEST_F(PagedKVCacheTest, FailedOperationsChangeNothing) {
  SmallPool pool(6);
  PagedKVCache& cache = pool.cache;
  PagedKVReservation r(&cache);
  cache.resize_reservation(r, 4);
  Pages owner = owner_pages(4);
  cache.materialize(r, 2, owner);
  PagedKVReservation other(&cache);
  SmallPool foreign(2);
  PagedKVReservation stranger(&foreign.cache);

  const auto snapshot = [&] {
    return std::make_tuple(cache.free_runs(), cache.live_pages(), cache.reserved_pages(), r.pages(),
                           other.pages(), indices(owner));
  };
  const auto before = snapshot();
  EXPECT_THROW(cache.resize_reservation(other, 3), std::bad_alloc);  // 2 + 2 + 3 > 6
  // A reservation of another cache is refused even for zero pages, where capacity cannot be the
  // reason.
  EXPECT_THROW(cache.resize_reservation(stranger, 0), std::bad_alloc);
  // The target 1 is below the vector's size 2: materialize grows an owner and does not shrink it.
  expect_error<std::invalid_argument>([&] { cache.materialize(r, 1, owner); },
                                      "Paged KV materialization has an invalid owner or extent");
  expect_error<std::invalid_argument>([&] { cache.materialize(stranger, 3, owner); },
                                      "Paged KV materialization has an invalid owner or extent");
  expect_error<std::invalid_argument>([&] { cache.materialize(r, 5, owner); },
                                      "Paged KV materialization exceeds reserved capacity");
  // The reservation still has the two pages needed, so it is the vector's capacity that refuses.
  // Callers must reserve room in the vector before they materialise into it.
  Pages tight = owner_pages(1);
  expect_error<std::invalid_argument>([&] { cache.materialize(r, 2, tight); },
                                      "Paged KV materialization exceeds reserved capacity");
  PagedKVPageHandle stale = owner[1].borrow();
  Pages with_stale = owner_pages(4);
  with_stale.push_back(owner[0].borrow());
  // An empty handle counts as a stale entry. The pages already in the destination are checked
  // before new ones are added.
  with_stale.push_back(PagedKVPageHandle());
  expect_error<std::invalid_argument>([&] { cache.materialize(r, 3, with_stale); },
                                      "Paged KV materialization destination is stale");
  with_stale.pop_back();
  const auto before_stale_hint = snapshot();
  EXPECT_EQ(before_stale_hint, before);

  // Free owner[1] to make a stale hint; re-take the baseline.
  owner.pop_back();
  // The pop freed a page, so the live count and free runs differ from the first snapshot, and
  // comparing with that one would fail.
  const auto base = snapshot();
  expect_error<std::invalid_argument>([&] { cache.materialize(r, 2, owner, &stale); },
                                      "Paged KV page handle is stale");
  cache.materialize(r, 1, owner);  // target equal to the size only validates
  EXPECT_EQ(snapshot(), base);
  expect_error<std::invalid_argument>([&] { cache.materialize_single_page(other); },
                                      "Paged KV single-page materialization exceeds reservation");
  expect_error<std::invalid_argument>([&] { cache.dematerialize_single_page(other, stale); },
                                      "Paged KV single-page dematerialization is invalid");
  EXPECT_EQ(snapshot(), base);
}

TEST_F(PagedKVCacheTest, DematerializedPageReturnsToItsReservation) {
  SmallPool pool(6);
  PagedKVCache& cache = pool.cache;
  PagedKVReservation r(&cache);
  cache.resize_reservation(r, 3);
  PagedKVPageHandle first = cache.materialize_single_page(r);
  PagedKVPageHandle second = cache.materialize_single_page(r);
  EXPECT_EQ(second.index(), 1);
  EXPECT_EQ(r.pages(), 1u);
  // Unlike a plain release, this gives the page back to the reservation: r goes from 1 to 2 while
  // the live count drops from 2 to 1. The handle is emptied on the way.
  cache.dematerialize_single_page(r, first);
  EXPECT_EQ(first.cache(), nullptr);
  EXPECT_EQ(r.pages(), 2u);
  EXPECT_EQ(cache.reserved_pages(), 2u);
  EXPECT_EQ(cache.live_pages(), 1u);
  PagedKVPageHandle again = cache.materialize_single_page(r);
  EXPECT_EQ(again.index(), 0);
  // The page left its first tenant with generation 1, and returning it moved the counter on to 2,
  // so older handles to page 0 do not match.
  EXPECT_EQ(again.generation(), 2u);

  // Releasing or moving a reservation gives its pages back.
  PagedKVReservation moved = std::move(r);
  EXPECT_EQ(r.cache(), nullptr);
  EXPECT_EQ(cache.reserved_pages(), 1u);
  // Move-assignment releases what the target held before, here the one page taken over from r, so
  // nothing stays reserved.
  moved = PagedKVReservation(&cache);
  EXPECT_EQ(cache.reserved_pages(), 0u);
}

// After every step: the free runs are sorted, disjoint and never adjacent; with
// the owners' live pages they cover the pool exactly once; the counters agree.
void check_bookkeeping(const PagedKVCache& cache, const std::vector<Pages>& owners,
                       const std::vector<PagedKVReservation>& reservations) {
  // Counts how often each physical page is claimed, by a free run or by an owner's handle. A 0
  // would be a lost page and a 2 a page handed out twice.
  std::vector<int> cover(cache.physical_pages(), 0);
  const Runs& runs = cache.free_runs();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ASSERT_GT(runs[i].count, 0u);
    // Widened to 64 bits so that a corrupt run cannot wrap around and pass the bound.
    ASSERT_LE(std::uint64_t{runs[i].first} + runs[i].count, cache.physical_pages());
    if (i > 0) {
      // Strictly greater, because equality would mean two touching runs that should have been
      // merged.
      ASSERT_GT(runs[i].first, runs[i - 1].first + runs[i - 1].count);  // a gap between runs
    }
    for (std::uint32_t p = runs[i].first; p < runs[i].first + runs[i].count; ++p) ++cover[p];
  }
  std::uint32_t live = 0;
  for (const Pages& owner : owners) {
    for (const PagedKVPageHandle& page : owner) {
      ASSERT_TRUE(cache.is_live(page));
      ++cover[static_cast<std::size_t>(page.index())];
      ++live;
    }
  }
  for (int c : cover) ASSERT_EQ(c, 1);
  ASSERT_EQ(cache.live_pages(), live);
  std::uint32_t reserved = 0;
  for (const PagedKVReservation& r : reservations) reserved += r.pages();
  ASSERT_EQ(cache.reserved_pages(), reserved);
  // This is what lets a reservation promise its pages: live and reserved pages together never
  // exceed the pool.
  ASSERT_LE(std::uint64_t{live} + reserved, cache.physical_pages());
}

TEST_F(PagedKVCacheTest, RandomOperationsKeepTheBookkeepingExact) {
  constexpr int kOwners = 5;
  constexpr std::uint32_t kPages = 48;
  SmallPool pool(kPages);
  PagedKVCache& cache = pool.cache;
  // The fixed seed makes a failing step repeatable with the same standard library; the
  // distribution used by pick may give other values with another one.
  std::mt19937 random(20261216);
  std::vector<PagedKVReservation> reservations;
  std::vector<Pages> owners(kOwners);
  for (int i = 0; i < kOwners; ++i) {
    reservations.emplace_back(&cache);
    // Each vector has room for the whole pool, so the capacity refusal of materialize cannot
    // interfere with the random targets.
    owners[static_cast<std::size_t>(i)].reserve(kPages);
  }
  // Both ends are included: pick(6) has seven outcomes, with 6 going to the default branch, and
  // index picks pass size - 1.
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n)(random); };
  for (int step = 0; step < 4000; ++step) {
    const std::size_t o = pick(kOwners - 1);
    PagedKVReservation& r = reservations[o];
    Pages& pages = owners[o];
    switch (pick(6)) {
      case 0: {
        const std::uint32_t n = pick(16);
        // The reservation's own pages do not count against it, since resizing replaces them. With
        // 20 live pages and 15 reserved by others, r may hold up to 13, so a request for 14 has to
        // throw.
        const std::uint32_t headroom = kPages - cache.live_pages() - (cache.reserved_pages() - r.pages());
        if (n <= headroom) {
          cache.resize_reservation(r, n);
        } else {
          const std::uint32_t before = r.pages();
          EXPECT_THROW(cache.resize_reservation(r, n), std::bad_alloc);
          ASSERT_EQ(r.pages(), before);
        }
        break;
      }
      case 1:
      case 2: {
        // Adds at most what r still has reserved, so the call must succeed. Zero extra pages is a
        // valid draw and leaves the owner unchanged.
        const auto target = static_cast<std::uint32_t>(pages.size()) + pick(r.pages());
        const bool hinted = pick(3) == 0 && !owners[(o + 1) % kOwners].empty();
        // The hint borrows a page from a different owner, so placement next to foreign pages is
        // exercised too. Being borrowed, it frees nothing when it goes out of scope.
        const PagedKVPageHandle hint =
            hinted ? owners[(o + 1) % kOwners].back().borrow() : PagedKVPageHandle();
        cache.materialize(r, target, pages, hinted ? &hint : nullptr);
        ASSERT_EQ(pages.size(), target);
        break;
      }
      case 3:
        // Erasing from the middle moves the later handles down and frees one page, without
        // returning it to the reservation.
        if (!pages.empty()) pages.erase(pages.begin() + pick(static_cast<std::uint32_t>(pages.size()) - 1));
        break;
      case 4:
        if (r.pages() > 0) pages.push_back(cache.materialize_single_page(r));
        break;
      case 5:
        if (!pages.empty()) {
          const std::size_t i = pick(static_cast<std::uint32_t>(pages.size()) - 1);
          cache.dematerialize_single_page(r, pages[i]);
          // The handle is empty after the call and has to leave the vector, because an owner's
          // entries must all be live for the check below.
          pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      default:
        if (pick(10) == 0) {
          // Drops everything this owner has, then starts it again with a fresh, empty reservation.
          pages.clear();
          r.release();
          r = PagedKVReservation(&cache);
        }
        break;
    }
    check_bookkeeping(cache, owners, reservations);
    // A failed ASSERT returns only from check_bookkeeping, so the loop has to ask for the failure
    // itself to stop at the step that caused it.
    if (::testing::Test::HasFatalFailure()) FAIL() << "at step " << step;
  }
}

}  // namespace
}  // namespace drelix
