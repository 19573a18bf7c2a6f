// Page copies between the paged KV pool and the Host KV arena, page-to-page
// copies and zeroing: one CUDA operation per run of consecutive pages and
// plane (and head, for HeadMajor pools).
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/cuda_check.h"
#include "core/host_kv_arena.h"
#include "core/paged_kv_cache.h"

namespace drelix {
namespace {

// Takes host addresses too, since the host view also hands out its data as an integer address.
void* device_pointer(std::uint64_t address) { return reinterpret_cast<void*>(address); }

}  // namespace

// Walks the list once, in list order and without sorting, so pages 4, 5, 6, 2, 3 give the runs
// {position 0, first 4, count 3} and {3, 2, 2}. Each handle passes checked_index, so a stale one
// throws before the caller has any runs to work on.
std::vector<PagedKVCache::Run> PagedKVCache::runs_of(std::span<const PagedKVPageHandle> pages) const {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::uint32_t index = checked_index(pages[i]);
    // Widened to 64 bits so that first plus count cannot wrap round and match a low page index.
    if (!runs.empty() && static_cast<std::uint64_t>(runs.back().first) + runs.back().count == index) {
      ++runs.back().count;
    } else {
      runs.push_back(Run{static_cast<std::uint32_t>(i), index, 1});
    }
  }
  return runs;
}

std::uint32_t PagedKVCache::count_page_runs(std::span<const PagedKVPageHandle> pages) const {
  return static_cast<std::uint32_t>(runs_of(pages).size());
}

// A page counts as seen when its mark equals the current epoch, so advancing the epoch forgets
// earlier calls without clearing marks_. A throw halfway leaves marks of a finished epoch, which
// the next call ignores. Stale handles are rejected here as well.
void PagedKVCache::check_no_duplicates(std::span<const PagedKVPageHandle> pages, const char* message) {
  // Wrapping the epoch would let marks of long past calls look current, so at the maximum all
  // marks go back to 0 and counting restarts at 1.
  if (mark_epoch_ == std::numeric_limits<std::uint32_t>::max()) {
    std::fill(marks_.begin(), marks_.end(), 0u);
    mark_epoch_ = 1;
  } else {
    ++mark_epoch_;
  }
  for (const PagedKVPageHandle& page : pages) {
    const std::uint32_t index = checked_index(page);
    if (marks_[index] == mark_epoch_) throw std::invalid_argument(message);
    marks_[index] = mark_epoch_;
  }
}

// Demands an exact page count, not just enough room, and equal geometry and plane count, because
// copy_runs indexes the view's plane records by pool plane number without a further check.
void PagedKVCache::check_host_view(const HostKVView& view, std::size_t pages, const char* message) const {
  if (!view.is_live() || view.pages() != pages || !(view.layout().geometry == geometry_) ||
      view.layout().planes.size() != planes_.size()) {
    throw std::invalid_argument(message);
  }
}

void PagedKVCache::copy_runs(std::span<const PagedKVPageHandle> pages, const HostKVView& view, bool to_device,
                             cudaStream_t stream) {
  // Built before the first copy is queued, so a stale handle throws with nothing issued.
  const std::vector<Run> runs = runs_of(pages);
  const HostKVPageLayout& layout = view.layout();
  const std::uint64_t stride = layout.page_stride;
  for (const Run& run : runs) {
    for (std::size_t p = 0; p < planes_.size(); ++p) {
      const Tensor& plane = planes_[p];
      const HostKVPagePlane& record = layout.planes[p];
      // The host side follows the list position and the device side the page index. For the list
      // 7, 8, 3 the second run is {2, 3, 1}: host page 2 pairs with device page 3.
      const std::uint64_t host = view.data() + run.position * stride + record.offset;
      if (geometry_.order == PagedKVPlaneLayout::PageMajor) {
        // Each row of the 2D copy is one page. The device side steps by the plane's page size, the
        // host side by a whole host page, because the other planes' bytes lie between two pages of
        // this plane.
        const auto pitch = static_cast<std::uint64_t>(plane.nb[3]);
        const std::uint64_t device = plane.data + run.first * pitch;
        if (to_device) {
          CUDA_CHECK(cudaMemcpy2DAsync(device_pointer(device), pitch, device_pointer(host), stride,
                                       record.page_payload_bytes, run.count, cudaMemcpyHostToDevice, stream));
        } else {
          CUDA_CHECK(cudaMemcpy2DAsync(device_pointer(host), stride, device_pointer(device), pitch,
                                       record.page_payload_bytes, run.count, cudaMemcpyDeviceToHost, stream));
        }
        continue;
      }
      // Here consecutive pages are neighbours only within one head: nb[2] steps from page to page
      // and nb[3] from head to head, hence a separate copy for each head.
      const auto pitch = static_cast<std::uint64_t>(plane.nb[2]);
      for (std::int32_t h = 0; h < plane.ne[3]; ++h) {
        const std::uint64_t device = plane.data +
                                     static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(plane.nb[3]) +
                                     run.first * pitch;
        // Within a host page the heads of a plane follow one another, head_payload_bytes apart.
        const std::uint64_t head_host = host + static_cast<std::uint64_t>(h) * record.head_payload_bytes;
        if (to_device) {
          CUDA_CHECK(cudaMemcpy2DAsync(device_pointer(device), pitch, device_pointer(head_host), stride,
                                       record.head_payload_bytes, run.count, cudaMemcpyHostToDevice, stream));
        } else {
          CUDA_CHECK(cudaMemcpy2DAsync(device_pointer(head_host), stride, device_pointer(device), pitch,
                                       record.head_payload_bytes, run.count, cudaMemcpyDeviceToHost, stream));
        }
      }
    }
  }
}

void PagedKVCache::copy_host_to_device(const HostKVView& source,
                                       std::span<const PagedKVPageHandle> destination, cudaStream_t stream) {
  check_host_view(source, destination.size(), "Paged KV H2D geometry or extent is inconsistent");
  // Checked before anything is queued: a page listed twice would receive two different host pages.
  check_no_duplicates(destination, "Paged KV H2D destination contains duplicate pages");
  copy_runs(destination, source, /*to_device=*/true, stream);
}

// A page may be listed twice here, since it is only read and each list position has its own host
// page.
void PagedKVCache::copy_device_to_host(std::span<const PagedKVPageHandle> source,
                                       const HostKVView& destination, cudaStream_t stream) {
  check_host_view(destination, source.size(), "Paged KV D2H geometry or extent is inconsistent");
  for (const PagedKVPageHandle& page : source) checked_index(page);
  copy_runs(source, destination, /*to_device=*/false, stream);
}

void PagedKVCache::copy_page(const PagedKVPageHandle& source, const PagedKVPageHandle& destination,
                             cudaStream_t stream) {
  const std::uint64_t from = checked_index(source);
  const std::uint64_t to = checked_index(destination);
  // Comes after both handles are checked, so a stale handle throws even when the indices are
  // equal.
  if (from == to) return;
  for (const Tensor& plane : planes_) {
    const auto nb2 = static_cast<std::uint64_t>(plane.nb[2]);
    const auto nb3 = static_cast<std::uint64_t>(plane.nb[3]);
    if (geometry_.order == PagedKVPlaneLayout::PageMajor) {
      CUDA_CHECK(cudaMemcpyAsync(device_pointer(plane.data + to * nb3),
                                 device_pointer(plane.data + from * nb3), nb3, cudaMemcpyDeviceToDevice,
                                 stream));
    } else {
      // One row per head: from page 2 to page 5, row h goes from h * nb3 + 2 * nb2 to h * nb3 + 5
      // * nb2.
      CUDA_CHECK(cudaMemcpy2DAsync(device_pointer(plane.data + to * nb2), nb3,
                                   device_pointer(plane.data + from * nb2), nb3, nb2,
                                   static_cast<std::size_t>(plane.ne[3]), cudaMemcpyDeviceToDevice, stream));
    }
  }
}

// Clears the full page stride of each plane. An empty list queues nothing.
void PagedKVCache::zero_pages(std::span<const PagedKVPageHandle> pages, cudaStream_t stream) {
  check_no_duplicates(pages, "Paged KV zero destination contains duplicate pages");
  const std::vector<Run> runs = runs_of(pages);
  for (const Run& run : runs) {
    for (const Tensor& plane : planes_) {
      const auto nb2 = static_cast<std::uint64_t>(plane.nb[2]);
      const auto nb3 = static_cast<std::uint64_t>(plane.nb[3]);
      if (geometry_.order == PagedKVPlaneLayout::PageMajor) {
        CUDA_CHECK(cudaMemsetAsync(device_pointer(plane.data + run.first * nb3), 0, run.count * nb3, stream));
      } else {
        // The run's pages are contiguous inside each head, so a row covers count pages and the
        // pitch jumps to the next head.
        CUDA_CHECK(cudaMemset2DAsync(device_pointer(plane.data + run.first * nb2), nb3, 0, run.count * nb2,
                                     static_cast<std::size_t>(plane.ne[3]), stream));
      }
    }
  }
}

}  // namespace drelix
