// WorkspaceLayout plans structured device memory (state pools, caches, replay
// records, operation workspaces) before the memory exists: it hands out
// named, aligned regions as byte offsets from the start of a backing block
// that is allocated later, and the regions are then resolved against it.
// GPU operations size their scratch with the add_ forms and report
// total_bytes(256). Every failure message starts with the caller's region
// name. Plain value; not synchronised.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "core/device_span.h"
#include "core/tensor.h"

namespace drelix {

// (value + alignment - 1) rounded down to the alignment. std::invalid_argument
// "<name> alignment must be a power of two", std::overflow_error
// "<name> size overflow".
std::uint64_t align_layout_offset(std::uint64_t value, std::uint64_t alignment, std::string_view name);

struct LayoutRegion {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint64_t alignment = 1;

  // {backing.address + offset, bytes}; refuses a null backing, a backing
  // whose address does not satisfy the region's alignment and a region that
  // does not fit.
  DeviceSpan resolve(DeviceSpan backing) const;
};

struct TensorRegion {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint64_t alignment = 1;
  DType dtype = DType::BF16;
  std::int32_t ne[4] = {1, 1, 1, 1};

  // The packed tensor at backing.address + offset, with LayoutRegion's checks.
  Tensor resolve(DeviceSpan backing) const;
};

class WorkspaceLayout {
 public:
  // Rewinds the layout's size on destruction, so regions reserved inside the
  // scope may overlap what is reserved after it; the peak keeps the maximum.
  class ScratchScope {
   public:
    explicit ScratchScope(WorkspaceLayout& layout) : layout_(&layout), size_(layout.size_) {}
    ~ScratchScope() { layout_->size_ = size_; }
    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;

   private:
    WorkspaceLayout* layout_;
    std::uint64_t size_;
  };

  LayoutRegion reserve_bytes(std::string_view name, std::uint64_t bytes, std::uint64_t alignment);
  TensorRegion reserve_tensor(std::string_view name, DType dtype, std::span<const std::int32_t> shape,
                              std::uint64_t alignment);
  TensorRegion reserve_tensor(std::string_view name, DType dtype, std::initializer_list<std::int32_t> shape,
                              std::uint64_t alignment) {
    return reserve_tensor(name, dtype, std::span<const std::int32_t>(shape.begin(), shape.size()), alignment);
  }

  // Sizing forms without regions (messages named "workspace layout"). Bytes 0
  // adds nothing. Returns {0, bytes}.
  DeviceSpan add_bytes(std::uint64_t bytes, std::uint64_t alignment);
  // A null tensor (data 0) of the shape.
  Tensor add_tensor(DType dtype, std::span<const std::int32_t> shape, std::uint64_t alignment);
  Tensor add_tensor(DType dtype, std::initializer_list<std::int32_t> shape, std::uint64_t alignment) {
    return add_tensor(dtype, std::span<const std::int32_t>(shape.begin(), shape.size()), alignment);
  }

  // The peak rounded up to the alignment.
  std::uint64_t aligned_peak(std::uint64_t alignment, std::string_view name) const;
  std::uint64_t total_bytes(std::uint64_t alignment) const {
    return aligned_peak(alignment, "workspace layout");
  }

  std::uint64_t size() const { return size_; }
  std::uint64_t peak() const { return peak_; }

 private:
  // Places `bytes` at the next aligned offset; returns the offset.
  std::uint64_t place(std::string_view name, std::uint64_t bytes, std::uint64_t alignment);

  std::uint64_t size_ = 0;  // planning cursor
  std::uint64_t peak_ = 0;  // largest size reached
};

}  // namespace drelix
