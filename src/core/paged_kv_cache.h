// The paged KV cache: the device-resident pool of 64-token pages that holds
// the keys, values and scales of every softmax-attention layer. One physical
// page index addresses the same 64 positions in every plane. Logical owners
// (a sequence's KV extent) reserve page capacity, materialise pages out of the
// reservation and free them; pages are held through generation-stamped,
// move-only handles, so that a handle kept after its page was freed is
// recognised as stale. The pool also moves whole pages between the device and
// the pinned Host KV arena, copies and zeroes them, one CUDA operation per run
// of consecutive pages and plane.
//
// Created by the model program; used only from the scheduler thread, with no
// locks. Handles and reservations point at their pool: they must be released
// or destroyed before it. Device work is asynchronous on the caller's stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "backend/runtime_handles.h"
#include "core/device_span.h"
#include "core/paged_kv_geometry.h"
#include "core/tensor.h"
#include "core/workspace_layout.h"

namespace drelix {

class PagedKVCache;
class HostKVView;

struct PagedKVPoolSpec {
  std::int32_t physical_pages = 0;
  PagedKVGeometry geometry;
};

struct PagedKVPlacedPlane {
  PagedKVPlaneGeometry plane;
  TensorRegion region;
};

struct PagedKVDeviceLayout {
  std::uint32_t physical_pages = 0;
  PagedKVGeometry geometry;
  std::vector<PagedKVPlacedPlane> planes;  // one per geometry plane, same order

  // Sum of the plane regions' bytes.
  std::uint64_t device_bytes() const;
};

struct PagedKVFreeRun {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  bool operator==(const PagedKVFreeRun&) const = default;
};

// Owning handle of one live page, or a borrowed (non-owning) copy of one.
// Move-only; a moved-from handle is empty {null, -1, 0}. Destroying or
// releasing an owning handle frees its page when it is still live; a borrowed
// handle never frees anything.
class PagedKVPageHandle {
 public:
  PagedKVPageHandle() = default;
  ~PagedKVPageHandle() { release(); }
  PagedKVPageHandle(PagedKVPageHandle&& other) noexcept;
  PagedKVPageHandle& operator=(PagedKVPageHandle&& other) noexcept;
  PagedKVPageHandle(const PagedKVPageHandle&) = delete;
  PagedKVPageHandle& operator=(const PagedKVPageHandle&) = delete;

  // Empties the handle first; returns true when a page was freed.
  bool release() noexcept;
  // Non-owning copy of the fields; an empty handle gives an empty one.
  PagedKVPageHandle borrow() const;
  bool belongs_to(const PagedKVCache* cache) const { return cache_ == cache; }

  PagedKVCache* cache() const { return cache_; }
  std::int32_t index() const { return index_; }
  std::uint32_t generation() const { return generation_; }
  bool borrowed() const { return cache_ != nullptr && !owns_; }

 private:
  friend class PagedKVCache;
  PagedKVPageHandle(PagedKVCache* cache, std::int32_t index, std::uint32_t generation, bool owns)
      : cache_(cache), index_(index), generation_(generation), owns_(owns) {}
  void clear() noexcept;

  PagedKVCache* cache_ = nullptr;
  std::int32_t index_ = -1;
  std::uint32_t generation_ = 0;
  bool owns_ = false;
};

// Page capacity an owner holds in its pool's reserved count. Made as
// {pool, 0} and sized with PagedKVCache::resize_reservation. Move-only;
// releasing gives the pages back to the pool.
class PagedKVReservation {
 public:
  PagedKVReservation() = default;
  explicit PagedKVReservation(PagedKVCache* cache) : cache_(cache) {}
  ~PagedKVReservation() { release(); }
  PagedKVReservation(PagedKVReservation&& other) noexcept;
  PagedKVReservation& operator=(PagedKVReservation&& other) noexcept;
  PagedKVReservation(const PagedKVReservation&) = delete;
  PagedKVReservation& operator=(const PagedKVReservation&) = delete;

  void release() noexcept;
  PagedKVCache* cache() const { return cache_; }
  std::uint32_t pages() const { return pages_; }

 private:
  friend class PagedKVCache;
  PagedKVCache* cache_ = nullptr;
  std::uint32_t pages_ = 0;
};

class PagedKVCache {
 public:
  // Reserves one tensor region per plane, named "Paged KV plane <i>".
  static PagedKVDeviceLayout plan_layout(WorkspaceLayout& layout, const PagedKVPoolSpec& spec);

  // Binds the planned planes over the backing span; every page starts free.
  PagedKVCache(DeviceSpan backing, const PagedKVDeviceLayout& layout);
  PagedKVCache(const PagedKVCache&) = delete;
  PagedKVCache& operator=(const PagedKVCache&) = delete;

  std::uint32_t physical_pages() const { return physical_pages_; }
  std::uint32_t live_pages() const { return live_pages_; }
  std::uint32_t reserved_pages() const { return reserved_pages_; }
  const PagedKVGeometry& geometry() const { return geometry_; }
  const std::vector<Tensor>& planes() const { return planes_; }
  const std::vector<PagedKVFreeRun>& free_runs() const { return free_runs_; }
  // True when the handle names a live page of this pool in its current tenancy.
  bool is_live(const PagedKVPageHandle& handle) const;

  // Sets the reservation to n pages when the other reservations and the live
  // pages leave room; otherwise std::bad_alloc and nothing changes. Returns
  // the pool's new reserved total.
  std::uint32_t resize_reservation(PagedKVReservation& reservation, std::uint32_t n);

  // Grows `pages` to `target` pages out of the reservation, preferring the
  // pages right after `hint` (or after the owner's last page), then the
  // lowest run that holds them all, then the lowest pages. Requires
  // pages.capacity() >= target, so appending never reallocates.
  void materialize(PagedKVReservation& reservation, std::uint32_t target,
                   std::vector<PagedKVPageHandle>& pages, const PagedKVPageHandle* hint = nullptr);
  // The lowest free page, out of the reservation.
  PagedKVPageHandle materialize_single_page(PagedKVReservation& reservation);
  // Frees the page and gives its capacity back to the reservation.
  void dematerialize_single_page(PagedKVReservation& reservation, PagedKVPageHandle& handle);
  // Index of a live handle of this pool.
  std::int32_t page_index(const PagedKVPageHandle& handle) const;

  // Number of maximal runs of list entries whose indices ascend by exactly 1.
  std::uint32_t count_page_runs(std::span<const PagedKVPageHandle> pages) const;
  // Host page k of the view goes to the k-th listed page; a page may not be
  // listed twice. The pinned source is read when the stream runs the copies.
  void copy_host_to_device(const HostKVView& source, std::span<const PagedKVPageHandle> destination,
                           cudaStream_t stream);
  // The k-th listed page goes to host page k of the view.
  void copy_device_to_host(std::span<const PagedKVPageHandle> source, const HostKVView& destination,
                           cudaStream_t stream);
  void copy_page(const PagedKVPageHandle& source, const PagedKVPageHandle& destination, cudaStream_t stream);
  void zero_pages(std::span<const PagedKVPageHandle> pages, cudaStream_t stream);

 private:
  friend class PagedKVPageHandle;
  friend class PagedKVReservation;
  friend class PagedKVCacheTestAccess;

  struct Run {
    std::uint32_t position;  // in the list
    std::uint32_t first;     // page index
    std::uint32_t count;
  };

  bool live_bit(std::uint32_t page) const { return (live_bits_[page >> 5] >> (page & 31)) & 1u; }
  void set_live_bit(std::uint32_t page, bool live);
  // Throws "Paged KV page handle is stale" unless the handle is live here.
  std::uint32_t checked_index(const PagedKVPageHandle& handle) const;
  bool release_page(PagedKVCache* cache, std::int32_t index, std::uint32_t generation) noexcept;
  void release_reserved(std::uint32_t pages) noexcept;
  void return_to_free_runs(std::uint32_t page);
  void take_from_run(std::size_t run, std::uint32_t start, std::uint32_t count);
  PagedKVPageHandle take_page(std::uint32_t page);
  void check_no_duplicates(std::span<const PagedKVPageHandle> pages, const char* message);
  std::vector<Run> runs_of(std::span<const PagedKVPageHandle> pages) const;
  void check_host_view(const HostKVView& view, std::size_t pages, const char* message) const;
  // Host to device when to_device, else device to host.
  void copy_runs(std::span<const PagedKVPageHandle> pages, const HostKVView& view, bool to_device,
                 cudaStream_t stream);

  std::uint32_t physical_pages_ = 0;
  PagedKVGeometry geometry_;
  std::vector<Tensor> planes_;
  std::vector<PagedKVFreeRun> free_runs_;  // sorted by first, disjoint, never adjacent
  std::vector<std::uint32_t> generations_;
  std::vector<std::uint32_t> live_bits_;
  std::vector<std::uint32_t> marks_;  // scratch of the duplicate check
  std::uint32_t mark_epoch_ = 0;
  std::uint32_t live_pages_ = 0;
  std::uint32_t reserved_pages_ = 0;
};

}  // namespace drelix
