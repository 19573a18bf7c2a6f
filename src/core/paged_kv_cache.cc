// Planning, construction, handles, reservations and page allocation of the
// paged KV pool. Copies and zeroing live in paged_kv_cache_copies.cc.
#include "core/paged_kv_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace drelix {
namespace {

constexpr std::uint32_t kMaxI32 = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
constexpr char kStale[] = "Paged KV page handle is stale";
constexpr char kReservationInvariant[] = "Paged KV reservation invariant was violated";

// Bookkeeping that is consistent by construction; a failure here means memory
// corruption or a bug, not bad input.
[[noreturn]] void invariant_failure(const char* what) noexcept {
  std::fprintf(stderr, "Paged KV cache invariant violated: %s\n", what);
  std::abort();
}

// Wraps from 4294967295 to 1, skipping 0, the generation of a cleared handle.
std::uint32_t next_generation(std::uint32_t generation) {
  return generation == std::numeric_limits<std::uint32_t>::max() ? 1u : generation + 1u;
}

}  // namespace

// Sums the planes' own bytes, without any alignment gaps between them. The limit is tested before
// adding, because an unsigned sum would wrap silently.
std::uint64_t PagedKVDeviceLayout::device_bytes() const {
  std::uint64_t total = 0;
  for (const PagedKVPlacedPlane& placed : planes) {
    if (placed.region.bytes > std::numeric_limits<std::uint64_t>::max() - total) {
      throw std::overflow_error("Paged KV device size overflow");
    }
    total += placed.region.bytes;
  }
  return total;
}

// ---- handles and reservations ----

PagedKVPageHandle::PagedKVPageHandle(PagedKVPageHandle&& other) noexcept
    : cache_(other.cache_), index_(other.index_), generation_(other.generation_), owns_(other.owns_) {
  other.clear();
}

PagedKVPageHandle& PagedKVPageHandle::operator=(PagedKVPageHandle&& other) noexcept {
  if (this != &other) {
    // The page held so far goes back before its fields are overwritten. The self-move test above
    // matters here, since without it this call would free the page being moved.
    release();
    cache_ = other.cache_;
    index_ = other.index_;
    generation_ = other.generation_;
    owns_ = other.owns_;
    other.clear();
  }
  return *this;
}

void PagedKVPageHandle::clear() noexcept {
  cache_ = nullptr;
  index_ = -1;
  generation_ = 0;
  owns_ = false;
}

// The fields are copied out and the handle emptied first, so a repeated call finds nothing and
// returns false. A borrowed handle is emptied too but frees no page.
bool PagedKVPageHandle::release() noexcept {
  PagedKVCache* cache = cache_;
  const std::int32_t index = index_;
  const std::uint32_t generation = generation_;
  const bool owns = owns_;
  clear();
  if (cache == nullptr || !owns) return false;
  return cache->release_page(cache, index, generation);
}

// The copy has the same index and generation but no ownership. It goes stale when the owner
// releases the page, because release_page changes the generation.
PagedKVPageHandle PagedKVPageHandle::borrow() const {
  if (cache_ == nullptr) return PagedKVPageHandle();
  return PagedKVPageHandle(cache_, index_, generation_, false);
}

PagedKVReservation::PagedKVReservation(PagedKVReservation&& other) noexcept
    : cache_(other.cache_), pages_(other.pages_) {
  other.cache_ = nullptr;
  other.pages_ = 0;
}

PagedKVReservation& PagedKVReservation::operator=(PagedKVReservation&& other) noexcept {
  if (this != &other) {
    release();
    cache_ = other.cache_;
    pages_ = other.pages_;
    other.cache_ = nullptr;
    other.pages_ = 0;
  }
  return *this;
}

void PagedKVReservation::release() noexcept {
  if (cache_ != nullptr) cache_->release_reserved(pages_);
  cache_ = nullptr;
  pages_ = 0;
}

// ---- planning and construction ----

PagedKVDeviceLayout PagedKVCache::plan_layout(WorkspaceLayout& layout, const PagedKVPoolSpec& spec) {
  if (spec.physical_pages < 1) {
    throw std::invalid_argument("Paged KV physical page count must fit positive int32");
  }
  spec.geometry.validate();
  PagedKVDeviceLayout result;
  result.physical_pages = static_cast<std::uint32_t>(spec.physical_pages);
  result.geometry = spec.geometry;
  // The order decides which of pages and heads is the outer dimension: HeadMajor puts pages third
  // and heads fourth, the other order swaps them. The constructor checks the same arrangement, so
  // both must change together.
  const bool head_major = spec.geometry.order == PagedKVPlaneLayout::HeadMajor;
  for (std::size_t i = 0; i < spec.geometry.planes.size(); ++i) {
    const PagedKVPlaneGeometry& plane = spec.geometry.planes[i];
    const std::int32_t tokens = static_cast<std::int32_t>(kPagedKVPageTokens);
    const std::int32_t pages = spec.physical_pages;
    const TensorRegion region =
        head_major ? layout.reserve_tensor("Paged KV plane " + std::to_string(i), plane.dtype,
                                           {plane.width, tokens, pages, plane.heads}, plane.alignment)
                   : layout.reserve_tensor("Paged KV plane " + std::to_string(i), plane.dtype,
                                           {plane.width, tokens, plane.heads, pages}, plane.alignment);
    result.planes.push_back(PagedKVPlacedPlane{plane, region});
  }
  return result;
}

PagedKVCache::PagedKVCache(DeviceSpan backing, const PagedKVDeviceLayout& layout)
    : physical_pages_(layout.physical_pages), geometry_(layout.geometry) {
  geometry_.validate();
  if (layout.planes.size() != geometry_.planes.size() || layout.planes.empty()) {
    throw std::invalid_argument("Paged KV device layout plane inventory is inconsistent");
  }
  if (physical_pages_ < 1 || physical_pages_ > kMaxI32) {
    throw std::invalid_argument("Paged KV physical page count must fit positive int32");
  }
  const auto n = static_cast<std::int32_t>(physical_pages_);
  for (std::size_t i = 0; i < layout.planes.size(); ++i) {
    const PagedKVPlaneGeometry& plane = geometry_.planes[i];
    if (!(layout.planes[i].plane == plane)) {
      throw std::invalid_argument("Paged KV device plane layout does not match its geometry");
    }
    const Tensor tensor = layout.planes[i].region.resolve(backing);
    if (tensor.dtype != plane.dtype || tensor.ne[0] != plane.width ||
        tensor.ne[1] != static_cast<std::int32_t>(kPagedKVPageTokens)) {
      throw std::invalid_argument("Paged KV device plane tensor is inconsistent");
    }
    if (geometry_.order == PagedKVPlaneLayout::HeadMajor) {
      if (tensor.ne[2] != n || tensor.ne[3] != plane.heads) {
        throw std::invalid_argument("Paged KV HeadMajor plane shape is inconsistent");
      }
    } else if (tensor.ne[2] != plane.heads || tensor.ne[3] != n) {
      throw std::invalid_argument("Paged KV PageMajor plane shape is inconsistent");
    }
    planes_.push_back(tensor);
  }
  // All pages start as one free run with generation 1, which no cleared handle has. The live
  // bitmap is rounded up to whole 32-bit words: 33 pages need (33 + 31) / 32 = 2.
  free_runs_.push_back(PagedKVFreeRun{0, physical_pages_});
  generations_.assign(physical_pages_, 1u);
  live_bits_.assign((static_cast<std::size_t>(physical_pages_) + 31) / 32, 0u);
  marks_.assign(physical_pages_, 0u);
}

// ---- page slots ----

void PagedKVCache::set_live_bit(std::uint32_t page, bool live) {
  const std::uint32_t bit = 1u << (page & 31);
  if (live) {
    live_bits_[page >> 5] |= bit;
  } else {
    live_bits_[page >> 5] &= ~bit;
  }
}

// A handle counts as live while its page is in use under the same generation. If page 7 is
// released at generation 1 and reissued at 2, the old handle fails even though the page is live
// again.
bool PagedKVCache::is_live(const PagedKVPageHandle& handle) const {
  if (handle.cache_ != this || handle.index_ < 0) return false;
  const auto index = static_cast<std::uint32_t>(handle.index_);
  return index < physical_pages_ && live_bit(index) && generations_[index] == handle.generation_;
}

std::uint32_t PagedKVCache::checked_index(const PagedKVPageHandle& handle) const {
  if (!is_live(handle)) throw std::invalid_argument(kStale);
  return static_cast<std::uint32_t>(handle.index_);
}

std::int32_t PagedKVCache::page_index(const PagedKVPageHandle& handle) const {
  return static_cast<std::int32_t>(checked_index(handle));
}

// Stale, foreign or repeated releases return false and change nothing. The generation moves on at
// release, not at the next allocation, so borrowed copies expire at once. Reserved counts are left
// alone; dematerialize_single_page adjusts them itself.
bool PagedKVCache::release_page(PagedKVCache* cache, std::int32_t index, std::uint32_t generation) noexcept {
  if (cache != this || index < 0) return false;
  const auto page = static_cast<std::uint32_t>(index);
  if (page >= physical_pages_ || !live_bit(page) || generations_[page] != generation) return false;
  set_live_bit(page, false);
  generations_[page] = next_generation(generations_[page]);
  return_to_free_runs(page);
  --live_pages_;
  return true;
}

// Keeps the free runs sorted by first page, disjoint and merged with their neighbours. With runs
// {2, 3} and {6, 2} as first page and count, freeing page 5 touches both: 2 + 3 = 5 and 5 + 1 = 6,
// so they become {2, 6}. Without merging, materialize() would miss contiguous space.
void PagedKVCache::return_to_free_runs(std::uint32_t page) {
  const auto next =
      std::lower_bound(free_runs_.begin(), free_runs_.end(), page,
                       [](const PagedKVFreeRun& run, std::uint32_t value) { return run.first < value; });
  if (next != free_runs_.end() && next->first == page) invariant_failure("freed page is already free");
  const bool joins_next = next != free_runs_.end() && page + 1 == next->first;
  const bool joins_previous =
      next != free_runs_.begin() &&
      static_cast<std::uint64_t>(std::prev(next)->first) + std::prev(next)->count == page;
  if (joins_previous && joins_next) {
    std::prev(next)->count += next->count + 1;
    free_runs_.erase(next);
  } else if (joins_previous) {
    ++std::prev(next)->count;
  } else if (joins_next) {
    next->first = page;
    ++next->count;
  } else {
    free_runs_.insert(next, PagedKVFreeRun{page, 1});
  }
}

// Cutting from the middle splits the run: taking 4 pages at 13 from {10, 10} leaves {10, 3} and
// {17, 3}. Cutting from its start only shrinks or erases the run, needing no insert; the
// scattering loop and materialize_single_page use that case.
void PagedKVCache::take_from_run(std::size_t run_index, std::uint32_t start, std::uint32_t count) {
  PagedKVFreeRun& run = free_runs_[run_index];
  const std::uint64_t run_end = static_cast<std::uint64_t>(run.first) + run.count;
  if (start < run.first || static_cast<std::uint64_t>(start) + count > run_end) {
    invariant_failure("free run does not cover the chosen range");
  }
  if (start == run.first) {
    if (count == run.count) {
      free_runs_.erase(free_runs_.begin() + static_cast<std::ptrdiff_t>(run_index));
    } else {
      run.first += count;
      run.count -= count;
    }
    return;
  }
  const std::uint32_t tail_first = start + count;
  const auto tail_count = static_cast<std::uint32_t>(run_end - tail_first);
  const std::uint32_t head_count = start - run.first;
  if (tail_count > 0) {
    // Insert first: a failed insert leaves the runs as they were.
    free_runs_.insert(free_runs_.begin() + static_cast<std::ptrdiff_t>(run_index) + 1,
                      PagedKVFreeRun{tail_first, tail_count});
  }
  // Indexed afresh because the insert may have invalidated the `run` reference.
  free_runs_[run_index].count = head_count;
}

// Marks the page live and leases it at its current generation. The free runs and page counts are
// the caller's job.
PagedKVPageHandle PagedKVCache::take_page(std::uint32_t page) {
  set_live_bit(page, true);
  return PagedKVPageHandle(this, static_cast<std::int32_t>(page), generations_[page], true);
}

// ---- reservations and materialisation ----

std::uint32_t PagedKVCache::resize_reservation(PagedKVReservation& reservation, std::uint32_t n) {
  // Live plus reserved pages must not exceed the pool. With 100 pages, 40 live and 30 reserved, 10
  // of them here, others is 20 and n may reach 40; 41 throws and changes nothing. The sum is
  // 64-bit so a huge n cannot wrap. The return value is the pool-wide reserved total.
  const std::uint64_t current = reservation.pages_;
  if (reservation.cache_ != this || reserved_pages_ < current) throw std::bad_alloc();
  const std::uint64_t others = reserved_pages_ - current;
  if (others + live_pages_ + n > physical_pages_) throw std::bad_alloc();
  reserved_pages_ = static_cast<std::uint32_t>(others + n);
  reservation.pages_ = n;
  return reserved_pages_;
}

void PagedKVCache::release_reserved(std::uint32_t pages) noexcept {
  if (reserved_pages_ < pages) invariant_failure("reserved page count would go below zero");
  reserved_pages_ -= pages;
}

// `target` is the wanted total, not the number to add: 3 pages and a target of 8 need 5. Existing
// handles stay in place and new ones are appended, in one contiguous run where possible.
void PagedKVCache::materialize(PagedKVReservation& reservation, std::uint32_t target,
                               std::vector<PagedKVPageHandle>& pages, const PagedKVPageHandle* hint) {
  if (reservation.cache_ != this || target < pages.size()) {
    throw std::invalid_argument("Paged KV materialization has an invalid owner or extent");
  }
  const auto need = static_cast<std::uint32_t>(target - pages.size());
  // Capacity must be there beforehand so that push_back cannot reallocate, and so cannot throw,
  // once pages are being marked live.
  if (reservation.pages_ < need || pages.capacity() < target) {
    throw std::invalid_argument("Paged KV materialization exceeds reserved capacity");
  }
  for (const PagedKVPageHandle& page : pages) {
    if (!is_live(page)) throw std::invalid_argument("Paged KV materialization destination is stale");
  }
  if (need == 0) return;
  if (physical_pages_ - live_pages_ < need) throw std::logic_error(kReservationInvariant);

  // Aims for the page right after the hint, or after the last page held when there is no hint; -1
  // means no preference. A stale hint throws.
  std::int64_t preferred = -1;
  if (hint != nullptr) {
    preferred = static_cast<std::int64_t>(checked_index(*hint)) + 1;
  } else if (!pages.empty()) {
    preferred = static_cast<std::int64_t>(pages.back().index_) + 1;
  }

  // Every check has passed; the only later failure is a run insert that
  // throws before it changes anything.
  std::size_t chosen = free_runs_.size();
  std::uint32_t start = 0;
  if (preferred >= 0) {
    // Looks at the last run starting at or before the preferred page. For {10, 10} and page 13, a
    // need of 4 ends at 17 and fits below 20; a need of 8 ends at 21, so the search below takes
    // over.
    const auto after =
        std::upper_bound(free_runs_.begin(), free_runs_.end(), preferred,
                         [](std::int64_t value, const PagedKVFreeRun& run) { return value < run.first; });
    if (after != free_runs_.begin()) {
      const PagedKVFreeRun& run = *std::prev(after);
      if (preferred + need <= static_cast<std::int64_t>(run.first) + run.count) {
        chosen = static_cast<std::size_t>(std::prev(after) - free_runs_.begin());
        start = static_cast<std::uint32_t>(preferred);
      }
    }
  }
  if (chosen == free_runs_.size()) {
    for (std::size_t i = 0; i < free_runs_.size(); ++i) {
      if (free_runs_[i].count >= need) {
        chosen = i;
        start = free_runs_[i].first;
        break;
      }
    }
  }
  if (chosen != free_runs_.size()) {
    take_from_run(chosen, start, need);
    for (std::uint32_t i = 0; i < need; ++i) pages.push_back(take_page(start + i));
  } else {
    // No single run suffices, so the lowest runs are used up in turn: counts 2, 3, 4 and a need of
    // 6 give 2 + 3 + 1. `run` is a copy because take_from_run may erase the entry.
    std::uint32_t remaining = need;
    while (remaining > 0) {
      if (free_runs_.empty()) invariant_failure("free runs ran out while scattering");
      const PagedKVFreeRun run = free_runs_.front();
      const std::uint32_t take = std::min(run.count, remaining);
      for (std::uint32_t i = 0; i < take; ++i) pages.push_back(take_page(run.first + i));
      take_from_run(0, run.first, take);
      remaining -= take;
    }
  }
  // Pages move from reserved to live, so the sum that resize_reservation limits stays the same.
  live_pages_ += need;
  reserved_pages_ -= need;
  reservation.pages_ -= need;
}

PagedKVPageHandle PagedKVCache::materialize_single_page(PagedKVReservation& reservation) {
  if (reservation.cache_ != this || reservation.pages_ < 1) {
    throw std::invalid_argument("Paged KV single-page materialization exceeds reservation");
  }
  if (free_runs_.empty()) throw std::logic_error(kReservationInvariant);
  const std::uint32_t page = free_runs_.front().first;
  // The page is the first of its run, so take_from_run inserts nothing and cannot fail for lack of
  // memory after the page is marked live.
  PagedKVPageHandle handle = take_page(page);
  take_from_run(0, page, 1);
  ++live_pages_;
  --reserved_pages_;
  --reservation.pages_;
  return handle;
}

// Undoes a single-page materialization: the page becomes free while its capacity returns to the
// reservation, so resize_reservation cannot grant that capacity to another holder.
void PagedKVCache::dematerialize_single_page(PagedKVReservation& reservation, PagedKVPageHandle& handle) {
  if (reservation.cache_ != this || handle.cache_ != this || !is_live(handle) ||
      reservation.pages_ == std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("Paged KV single-page dematerialization is invalid");
  }
  PagedKVCache* cache = handle.cache_;
  const std::int32_t index = handle.index_;
  const std::uint32_t generation = handle.generation_;
  handle.clear();
  if (!release_page(cache, index, generation)) {
    throw std::logic_error("Paged KV single-page dematerialization lost its lease");
  }
  ++reserved_pages_;
  ++reservation.pages_;
}

}  // namespace drelix
