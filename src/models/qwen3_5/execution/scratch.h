// Scratch of the model execution: the two allocators every execution recipe
// is written against, so that what a step carves at run time and what the
// planner reserves for it come from the same lines of code.
//
// A recipe is a function template over the allocator S. It asks S for
// scratch tensors and raw blocks, opens rewind scopes, and hands each GPU
// operation to S together with the operation's workspace sizer:
//   - ArenaScratch carves from the caller's DeviceArena and launches the
//     operations (run time; the operation carves its own workspace and
//     rewinds it);
//   - LayoutScratch replays the same requests on a WorkspaceLayout at the
//     largest column count of an interval and adds each operation's sizer
//     result inside a scratch scope, launching nothing (planning).
// The layout's peak is therefore never below what the arena carves for any
// column count of the interval, provided the arena offset is 256-aligned on
// entry (every carve here is 256-aligned, as are the layout's regions).
//
// Scratch tensors and blocks are 256-byte aligned; a block is never empty
// (0 bytes becomes 1). Single-threaded, like the arena it wraps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "core/arena.h"
#include "core/workspace_layout.h"

namespace drelix::models::qwen3_5::execution {

inline constexpr std::uint64_t kScratchAlignment = 256;

// Carves from an arena and launches. lo() == hi() == the call's columns.
class ArenaScratch {
 public:
  static constexpr bool kLaunches = true;

  ArenaScratch(DeviceArena& arena, std::int32_t columns) : arena_(&arena), columns_(columns) {}

  DeviceArena& arena() const { return *arena_; }
  std::int32_t lo() const { return columns_; }
  std::int32_t hi() const { return columns_; }

  Tensor tensor(DType dtype, std::initializer_list<std::int32_t> shape) {
    return arena_->allocate_tensor(dtype, shape, kScratchAlignment);
  }
  DeviceSpan block(std::uint64_t bytes) {
    return arena_->allocate(std::max<std::uint64_t>(bytes, 1), kScratchAlignment);
  }
  // Rewinds the arena when it goes out of scope.
  ArenaMark scope() { return arena_->mark(); }

  // An operation that carves `sizer(lo, hi)` bytes from the arena itself.
  template <typename Sizer, typename Launch>
  void operation(Sizer&&, Launch&& launch) {
    std::forward<Launch>(launch)(*arena_);
  }
  // An operation without workspace.
  template <typename Launch>
  void run(Launch&& launch) {
    std::forward<Launch>(launch)();
  }

 private:
  DeviceArena* arena_;
  std::int32_t columns_;
};

// Replays the requests on a layout; tensors come back with data 0.
class LayoutScratch {
 public:
  static constexpr bool kLaunches = false;

  LayoutScratch(WorkspaceLayout& layout, std::int32_t lo, std::int32_t hi)
      : layout_(&layout), lo_(lo), hi_(hi) {}

  WorkspaceLayout& layout() const { return *layout_; }
  std::int32_t lo() const { return lo_; }
  std::int32_t hi() const { return hi_; }

  Tensor tensor(DType dtype, std::initializer_list<std::int32_t> shape) {
    return layout_->add_tensor(dtype, shape, kScratchAlignment);
  }
  DeviceSpan block(std::uint64_t bytes) {
    return layout_->add_bytes(std::max<std::uint64_t>(bytes, 1), kScratchAlignment);
  }
  WorkspaceLayout::ScratchScope scope() { return WorkspaceLayout::ScratchScope(*layout_); }

  template <typename Sizer, typename Launch>
  void operation(Sizer&& sizer, Launch&&) {
    const WorkspaceLayout::ScratchScope scoped(*layout_);
    layout_->add_bytes(std::forward<Sizer>(sizer)(lo_, hi_), kScratchAlignment);
  }
  template <typename Launch>
  void run(Launch&&) {}

 private:
  WorkspaceLayout* layout_;
  std::int32_t lo_;
  std::int32_t hi_;
};

}  // namespace drelix::models::qwen3_5::execution
