// The Host KV arena: one block of pinned host memory into which the model
// program moves KV pages evicted from the device pool, and from which it
// restores them. It is carved first-fit into suballocations of whole host
// pages of one registered page layout, named by generation-stamped handles
// that can be split and released; views of them are what the paged KV
// cache's copies read and write. `fits_after_release` answers planning
// questions on a copy of the free ranges without touching the live state.
//
// Used only from the scheduler thread; no locks. The pinned memory of a view
// must not be released or reused while a stream still runs a copy that reads
// or writes it. Allocations point at their arena and must go before it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/arena.h"
#include "core/host_kv_layout.h"

namespace drelix {

class HostKVArena;

struct HostKVDescriptor {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint32_t layout_index = 0;
  std::uint32_t pages = 0;
  std::uint32_t generation = 1;  // never 0
  std::uint8_t live = 0;
};

struct HostKVFreeRange {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  bool operator==(const HostKVFreeRange&) const = default;
};

// Owning handle of one suballocation, or a borrowed (non-owning) copy of one.
// Move-only; empty handles hold {null, 0, 0}.
class HostKVAllocation {
 public:
  HostKVAllocation() = default;
  ~HostKVAllocation() { release(); }
  HostKVAllocation(HostKVAllocation&& other) noexcept;
  HostKVAllocation& operator=(HostKVAllocation&& other) noexcept;
  HostKVAllocation(const HostKVAllocation&) = delete;
  HostKVAllocation& operator=(const HostKVAllocation&) = delete;

  // Empties the handle; true when an owned live suballocation was freed.
  bool release() noexcept;
  HostKVAllocation borrow() const;
  // Page count of a live suballocation; 0 when empty or stale.
  std::uint32_t pages() const;

  HostKVArena* arena() const { return arena_; }
  std::uint32_t index() const { return index_; }
  std::uint32_t generation() const { return generation_; }

 private:
  friend class HostKVArena;
  HostKVAllocation(HostKVArena* arena, std::uint32_t index, std::uint32_t generation, bool owns)
      : arena_(arena), index_(index), generation_(generation), owns_(owns) {}
  void clear() noexcept;

  HostKVArena* arena_ = nullptr;
  std::uint32_t index_ = 0;
  std::uint32_t generation_ = 0;
  bool owns_ = false;
};

// Non-owning view of the pages of a suballocation (or of a page range of it).
class HostKVView {
 public:
  HostKVView() = default;

  // Pages [first, first + count) of a live view.
  HostKVView subview(std::uint32_t first, std::uint32_t count) const;
  bool is_live() const;
  // The page layout of a live view; std::logic_error "Host KV view is stale".
  const HostKVPageLayout& layout() const;

  HostKVArena* arena() const { return arena_; }
  std::uint32_t index() const { return index_; }
  std::uint32_t generation() const { return generation_; }
  // Host address of the first page (0 when the arena has no buffer).
  std::uint64_t data() const { return data_; }
  std::uint32_t pages() const { return pages_; }
  // Bytes of the view's page records.
  std::uint64_t bytes() const;

 private:
  friend class HostKVArena;
  HostKVArena* arena_ = nullptr;
  std::uint32_t index_ = 0;
  std::uint32_t generation_ = 0;
  std::uint64_t data_ = 0;
  const HostKVPageLayout* layout_ = nullptr;
  std::uint32_t pages_ = 0;
};

struct HostKVRelease {
  HostKVAllocation allocation;  // a borrowed copy (HostKVAllocation::borrow)
  std::uint32_t first_page = 0;
  std::uint32_t page_count = 0;
};

struct HostKVRequest {
  const HostKVPageLayout* layout = nullptr;
  std::uint32_t pages = 0;
};

class HostKVArena {
 public:
  // Capacity 0 makes an empty arena that allocates nothing. Otherwise the
  // pinned buffer is allocated and one descriptor is preallocated per
  // smallest page record that fits.
  HostKVArena(std::uint64_t capacity, std::span<const HostKVPageLayout> layouts);
  HostKVArena(const HostKVArena&) = delete;
  HostKVArena& operator=(const HostKVArena&) = delete;

  // The registered layout with an equal geometry, or null.
  const HostKVPageLayout* find_layout(const PagedKVGeometry& geometry) const;
  // First fit of `pages` records of a registered layout; empty when it does
  // not fit. Never throws for lack of space.
  std::optional<HostKVAllocation> allocate(const HostKVPageLayout& layout, std::uint32_t pages);
  // Frees a live descriptor of that generation; false (and nothing changes)
  // otherwise.
  bool release(std::uint32_t index, std::uint32_t generation);
  // Head of `head_pages` pages (the consumed handle's descriptor, with a new
  // generation) and the tail in a descriptor of its own.
  std::pair<HostKVAllocation, HostKVAllocation> split(HostKVAllocation&& allocation,
                                                      std::uint32_t head_pages);
  HostKVView view(const HostKVAllocation& allocation) const;
  // Whether the releases followed by the requests would succeed; changes
  // nothing.
  bool fits_after_release(std::span<const HostKVRelease> releases,
                          std::span<const HostKVRequest> requests) const;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used_bytes() const { return used_bytes_; }
  std::uint64_t change_counter() const { return change_counter_; }
  const std::vector<HostKVPageLayout>& layouts() const { return layouts_; }
  const std::vector<HostKVDescriptor>& descriptors() const { return descriptors_; }
  const std::vector<HostKVFreeRange>& free_ranges() const { return free_ranges_; }
  std::size_t free_descriptor_count() const { return free_indices_.size(); }

 private:
  friend class HostKVAllocation;
  friend class HostKVView;
  friend class HostKVArenaTestAccess;

  bool is_live(const HostKVArena* arena, std::uint32_t index, std::uint32_t generation) const;
  // Index of the registered layout equal to `layout`, or -1.
  std::int64_t layout_index(const HostKVPageLayout& layout) const;
  void bump_change_counter();

  PinnedHostBuffer buffer_;
  bool allocated_ = false;
  std::uint64_t capacity_ = 0;
  std::uint64_t used_bytes_ = 0;
  std::vector<HostKVPageLayout> layouts_;
  std::vector<HostKVDescriptor> descriptors_;
  std::vector<std::uint32_t> free_indices_;   // stack; the back is taken first
  std::vector<HostKVFreeRange> free_ranges_;  // sorted by offset, never adjacent
  std::uint64_t change_counter_ = 1;
};

}  // namespace drelix
