#include "core/host_kv_arena.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/host_kv_free_ranges.h"

namespace drelix {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint32_t next_generation(std::uint32_t generation) {
  return generation == kMaxU32 ? 1u : generation + 1u;
}

}  // namespace

// ---- allocation handles ----

HostKVAllocation::HostKVAllocation(HostKVAllocation&& other) noexcept
    : arena_(other.arena_), index_(other.index_), generation_(other.generation_), owns_(other.owns_) {
  other.clear();
}

HostKVAllocation& HostKVAllocation::operator=(HostKVAllocation&& other) noexcept {
  if (this != &other) {
    release();
    arena_ = other.arena_;
    index_ = other.index_;
    generation_ = other.generation_;
    owns_ = other.owns_;
    other.clear();
  }
  return *this;
}

void HostKVAllocation::clear() noexcept {
  arena_ = nullptr;
  index_ = 0;
  generation_ = 0;
  owns_ = false;
}

bool HostKVAllocation::release() noexcept {
  HostKVArena* arena = arena_;
  const std::uint32_t index = index_;
  const std::uint32_t generation = generation_;
  const bool owns = owns_;
  clear();
  if (arena == nullptr || !owns) return false;
  return arena->release(index, generation);
}

HostKVAllocation HostKVAllocation::borrow() const {
  if (arena_ == nullptr) return HostKVAllocation();
  return HostKVAllocation(arena_, index_, generation_, false);
}

std::uint32_t HostKVAllocation::pages() const {
  if (arena_ == nullptr || !arena_->is_live(arena_, index_, generation_)) return 0;
  return arena_->descriptors_[index_].pages;
}

// ---- views ----

bool HostKVView::is_live() const { return arena_ != nullptr && arena_->is_live(arena_, index_, generation_); }

const HostKVPageLayout& HostKVView::layout() const {
  if (!is_live() || layout_ == nullptr) throw std::logic_error("Host KV view is stale");
  return *layout_;
}

std::uint64_t HostKVView::bytes() const {
  return layout_ == nullptr ? 0 : static_cast<std::uint64_t>(pages_) * layout_->page_stride;
}

HostKVView HostKVView::subview(std::uint32_t first, std::uint32_t count) const {
  if (!is_live() || count == 0 || static_cast<std::uint64_t>(first) + count > pages_) {
    throw std::out_of_range("Host KV subview is outside its allocation");
  }
  HostKVView result = *this;
  if (data_ != 0) result.data_ = data_ + static_cast<std::uint64_t>(first) * layout_->page_stride;
  result.pages_ = count;
  return result;
}

// ---- the arena ----

HostKVArena::HostKVArena(std::uint64_t capacity, std::span<const HostKVPageLayout> layouts)
    : capacity_(capacity), layouts_(layouts.begin(), layouts.end()) {
  for (std::size_t i = 0; i < layouts_.size(); ++i) {
    if (!(layouts_[i] == make_host_kv_page_layout(layouts_[i].geometry))) {
      throw std::invalid_argument("Host KV arena received an inconsistent page layout");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (layouts_[j] == layouts_[i]) {
        throw std::invalid_argument("Host KV arena contains a duplicate page layout");
      }
    }
  }
  if (capacity == 0) return;
  if (layouts_.empty()) {
    throw std::invalid_argument("Non-empty Host KV arena requires supported page layouts");
  }
  std::uint64_t smallest = kMaxU64;
  for (const HostKVPageLayout& layout : layouts_) smallest = std::min(smallest, layout.page_stride);
  const std::uint64_t count = capacity / smallest;
  if (count > kMaxU32) {
    throw std::overflow_error("Host KV arena descriptor capacity exceeds uint32");
  }
  buffer_ = PinnedHostBuffer(capacity);
  allocated_ = true;
  descriptors_.assign(count, HostKVDescriptor{});
  free_indices_.reserve(count);
  for (std::uint64_t i = count; i > 0; --i) free_indices_.push_back(static_cast<std::uint32_t>(i - 1));
  free_ranges_.push_back(HostKVFreeRange{0, capacity});
}

bool HostKVArena::is_live(const HostKVArena* arena, std::uint32_t index, std::uint32_t generation) const {
  return arena == this && index < descriptors_.size() && descriptors_[index].live != 0 &&
         descriptors_[index].generation == generation;
}

std::int64_t HostKVArena::layout_index(const HostKVPageLayout& layout) const {
  for (std::size_t i = 0; i < layouts_.size(); ++i) {
    if (layouts_[i] == layout) return static_cast<std::int64_t>(i);
  }
  return -1;
}

void HostKVArena::bump_change_counter() {
  ++change_counter_;
  if (change_counter_ == 0) change_counter_ = 1;
}

const HostKVPageLayout* HostKVArena::find_layout(const PagedKVGeometry& geometry) const {
  for (const HostKVPageLayout& layout : layouts_) {
    if (layout.geometry == geometry) return &layout;
  }
  return nullptr;
}

std::optional<HostKVAllocation> HostKVArena::allocate(const HostKVPageLayout& layout, std::uint32_t pages) {
  const std::int64_t registered = layout_index(layout);
  if (registered < 0 || pages == 0 || free_indices_.empty()) return std::nullopt;
  const std::uint64_t stride = layouts_[static_cast<std::size_t>(registered)].page_stride;
  if (stride != 0 && pages > kMaxU64 / stride) return std::nullopt;
  const std::uint64_t bytes = pages * stride;
  const std::optional<std::uint64_t> offset = detail::carve_first_fit(free_ranges_, bytes);
  if (!offset) return std::nullopt;
  const std::uint32_t index = free_indices_.back();
  free_indices_.pop_back();
  HostKVDescriptor& descriptor = descriptors_[index];
  descriptor.offset = *offset;
  descriptor.bytes = bytes;
  descriptor.layout_index = static_cast<std::uint32_t>(registered);
  descriptor.pages = pages;
  descriptor.live = 1;
  used_bytes_ += bytes;
  bump_change_counter();
  return HostKVAllocation(this, index, descriptor.generation, true);
}

bool HostKVArena::release(std::uint32_t index, std::uint32_t generation) {
  if (!is_live(this, index, generation)) return false;
  HostKVDescriptor& descriptor = descriptors_[index];
  const std::uint64_t offset = descriptor.offset;
  const std::uint64_t bytes = descriptor.bytes;
  // Grow the containers first so that nothing changes if that fails.
  free_indices_.reserve(free_indices_.size() + 1);
  free_ranges_.reserve(free_ranges_.size() + 1);
  used_bytes_ -= bytes;
  descriptor.offset = 0;
  descriptor.bytes = 0;
  descriptor.pages = 0;
  descriptor.live = 0;
  descriptor.generation = next_generation(descriptor.generation);
  free_indices_.push_back(index);
  detail::insert_free_range(free_ranges_, offset, bytes);
  bump_change_counter();
  return true;
}

std::pair<HostKVAllocation, HostKVAllocation> HostKVArena::split(HostKVAllocation&& allocation,
                                                                 std::uint32_t head_pages) {
  if (!is_live(allocation.arena_, allocation.index_, allocation.generation_)) {
    throw std::invalid_argument("Cannot split a stale Host KV allocation");
  }
  HostKVDescriptor& head = descriptors_[allocation.index_];
  if (head_pages == 0 || head_pages >= head.pages) {
    throw std::out_of_range("Host KV split must leave two non-empty allocations");
  }
  if (free_indices_.empty()) {
    throw std::logic_error("Host KV descriptor capacity invariant was violated");
  }
  const std::uint64_t stride = layouts_[head.layout_index].page_stride;
  const std::uint32_t tail_index = free_indices_.back();
  free_indices_.pop_back();
  HostKVDescriptor& tail = descriptors_[tail_index];
  tail.offset = head.offset + static_cast<std::uint64_t>(head_pages) * stride;
  tail.bytes = static_cast<std::uint64_t>(head.pages - head_pages) * stride;
  tail.layout_index = head.layout_index;
  tail.pages = head.pages - head_pages;
  tail.live = 1;
  head.bytes = static_cast<std::uint64_t>(head_pages) * stride;
  head.pages = head_pages;
  head.generation = next_generation(head.generation);
  const std::uint32_t head_index = allocation.index_;
  allocation.clear();  // its generation is stale now; nothing to release
  bump_change_counter();
  return {HostKVAllocation(this, head_index, head.generation, true),
          HostKVAllocation(this, tail_index, tail.generation, true)};
}

HostKVView HostKVArena::view(const HostKVAllocation& allocation) const {
  if (!is_live(allocation.arena_, allocation.index_, allocation.generation_)) {
    throw std::invalid_argument("Cannot view a stale Host KV allocation");
  }
  const HostKVDescriptor& descriptor = descriptors_[allocation.index_];
  HostKVView view;
  view.arena_ = allocation.arena_;
  view.index_ = allocation.index_;
  view.generation_ = allocation.generation_;
  view.data_ =
      buffer_.data() == nullptr ? 0 : reinterpret_cast<std::uint64_t>(buffer_.data()) + descriptor.offset;
  view.layout_ = &layouts_[descriptor.layout_index];
  view.pages_ = descriptor.pages;
  return view;
}

}  // namespace drelix
