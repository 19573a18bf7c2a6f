// HostKVArena::fits_after_release: simulates releases followed by placements
// on a copy of the free ranges and of the descriptor count.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/host_kv_arena.h"
#include "core/host_kv_free_ranges.h"

namespace drelix {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

struct Interval {
  std::uint32_t index;  // descriptor
  std::uint64_t first;  // page
  std::uint64_t end;    // page, exclusive
};

}  // namespace

bool HostKVArena::fits_after_release(std::span<const HostKVRelease> releases,
                                     std::span<const HostKVRequest> requests) const {
  if (releases.empty() && requests.empty()) return true;
  std::vector<HostKVFreeRange> ranges = free_ranges_;
  std::vector<Interval> intervals;
  intervals.reserve(releases.size());
  for (const HostKVRelease& release : releases) {
    const HostKVAllocation& allocation = release.allocation;
    if (!is_live(allocation.arena(), allocation.index(), allocation.generation())) return false;
    const HostKVDescriptor& descriptor = descriptors_[allocation.index()];
    const std::uint64_t first = release.first_page;
    const std::uint64_t end = first + release.page_count;
    if (release.page_count == 0 || end > descriptor.pages) return false;
    for (const Interval& earlier : intervals) {
      if (earlier.index == allocation.index() && first < earlier.end && earlier.first < end) {
        return false;
      }
    }
    const std::uint64_t stride = layouts_[descriptor.layout_index].page_stride;
    if (stride != 0 && first > kMaxU64 / stride) {
      throw std::overflow_error("Host KV suballocation release offset overflow");
    }
    const std::uint64_t skip = first * stride;
    if (skip > kMaxU64 - descriptor.offset) {
      throw std::overflow_error("Host KV suballocation release offset overflow");
    }
    if (stride != 0 && release.page_count > kMaxU64 / stride) {
      throw std::overflow_error("Host KV suballocation release size overflow");
    }
    const std::uint64_t offset = descriptor.offset + skip;
    const std::uint64_t bytes = static_cast<std::uint64_t>(release.page_count) * stride;
    detail::insert_free_range(ranges, offset, bytes);
    intervals.push_back(Interval{allocation.index(), first, end});
  }

  // Descriptors: a fully released allocation frees its descriptor; one that
  // keeps k > 1 pieces needs k - 1 more.
  std::uint64_t free = free_indices_.size();
  std::uint64_t required = requests.size();
  std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) {
    return a.index != b.index ? a.index < b.index : a.first < b.first;
  });
  for (std::size_t i = 0; i < intervals.size();) {
    const std::uint32_t index = intervals[i].index;
    const std::uint64_t pages = descriptors_[index].pages;
    std::uint64_t pieces = 0;
    std::uint64_t cursor = 0;
    for (; i < intervals.size() && intervals[i].index == index; ++i) {
      if (intervals[i].first > cursor) ++pieces;
      cursor = intervals[i].end;
    }
    if (cursor < pages) ++pieces;
    if (pieces == 0) {
      ++free;
    } else if (pieces > 1) {
      required += pieces - 1;
    }
  }
  if (free < required) return false;

  for (const HostKVRequest& request : requests) {
    if (request.layout == nullptr || request.pages == 0) return false;
    const std::int64_t registered = layout_index(*request.layout);
    if (registered < 0) return false;
    const std::uint64_t stride = layouts_[static_cast<std::size_t>(registered)].page_stride;
    if (stride != 0 && request.pages > kMaxU64 / stride) return false;
    const std::uint64_t bytes = request.pages * stride;
    if (!detail::carve_first_fit(ranges, bytes)) return false;
  }
  return true;
}

}  // namespace drelix
