/*
 * Offsets are handed out by a cursor that only moves forward through place, which aligns it,
 * advances it and raises the peak; the reserve and add methods that book space go through it. A
 * ScratchScope may pull the cursor back but leaves the peak alone, so the final block must be
 * sized from the peak. Once that block exists, the resolve methods turn stored offsets into
 * addresses and repeat the checks, because regions are plain structs whose fields can be changed
 * in between.
 */
#include "core/workspace_layout.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace drelix {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kSizingName = "workspace layout";

std::string with_name(std::string_view name, const char* suffix) {
  std::string message(name);
  message += suffix;
  return message;
}

}  // namespace

// Adding alignment - 1 and clearing the low bits rounds up, which works only for powers of two:
// 300 at alignment 256 gives 555, then 512. A value that is already aligned comes back unchanged.
std::uint64_t align_layout_offset(std::uint64_t value, std::uint64_t alignment, std::string_view name) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    throw std::invalid_argument(with_name(name, " alignment must be a power of two"));
  }
  // Compared by subtraction, since the sum itself could wrap and yield a small offset.
  if (value > kMaxU64 - (alignment - 1)) {
    throw std::overflow_error(with_name(name, " size overflow"));
  }
  return (value + alignment - 1) & ~(alignment - 1);
}

DeviceSpan LayoutRegion::resolve(DeviceSpan backing) const {
  if (backing.address == 0) throw std::invalid_argument("layout backing is null");
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    throw std::logic_error("layout region has an invalid alignment");
  }
  // The final address is tested, not the offset: an offset of 256 is aligned to 256, yet over a
  // backing at address 128 it lands on 384 and is refused.
  if ((backing.address + offset) % alignment != 0) {
    throw std::invalid_argument("layout backing does not satisfy region alignment");
  }
  // The first test guarantees that the unsigned subtraction in the second cannot wrap.
  if (offset > backing.bytes || backing.bytes - offset < bytes) {
    throw std::out_of_range("layout region exceeds its backing allocation");
  }
  return DeviceSpan{backing.address + offset, bytes};
}

Tensor TensorRegion::resolve(DeviceSpan backing) const {
  Tensor tensor(0, dtype, std::span<const std::int32_t>(ne, 4));
  // The size is recomputed from dtype and ne, so a region whose fields no longer agree is refused
  // before it gets an address.
  if (tensor.bytes() != bytes) {
    throw std::logic_error("tensor layout has an inconsistent byte size");
  }
  tensor.data = LayoutRegion{offset, bytes, alignment}.resolve(backing).address;
  return tensor;
}

// With size_ at 100, placing 50 bytes at alignment 64 returns 128 and moves size_ to 178; the 28
// bytes skipped count towards the peak. Both overflow checks throw before size_ or peak_ changes,
// so a failed call leaves the plan as it was.
std::uint64_t WorkspaceLayout::place(std::string_view name, std::uint64_t bytes, std::uint64_t alignment) {
  const std::uint64_t offset = align_layout_offset(size_, alignment, name);
  if (bytes > kMaxU64 - offset) throw std::overflow_error(with_name(name, " size overflow"));
  size_ = offset + bytes;
  peak_ = std::max(peak_, size_);
  return offset;
}

LayoutRegion WorkspaceLayout::reserve_bytes(std::string_view name, std::uint64_t bytes,
                                            std::uint64_t alignment) {
  if (bytes == 0) throw std::invalid_argument(with_name(name, " must not be empty"));
  return LayoutRegion{place(name, bytes, alignment), bytes, alignment};
}

TensorRegion WorkspaceLayout::reserve_tensor(std::string_view name, DType dtype,
                                             std::span<const std::int32_t> shape, std::uint64_t alignment) {
  // A tensor without data serves to compute the byte size and the four ne entries that the region
  // keeps for resolve.
  const Tensor tensor(0, dtype, shape);
  const LayoutRegion region = reserve_bytes(name, tensor.bytes(), alignment);
  TensorRegion result;
  result.offset = region.offset;
  result.bytes = region.bytes;
  result.alignment = alignment;
  result.dtype = dtype;
  std::copy(std::begin(tensor.ne), std::end(tensor.ne), result.ne);
  return result;
}

DeviceSpan WorkspaceLayout::add_bytes(std::uint64_t bytes, std::uint64_t alignment) {
  // Returns before place, so an empty request neither aligns the cursor nor has its alignment
  // checked, whereas reserve_bytes throws on zero.
  if (bytes == 0) return DeviceSpan{0, 0};
  place(kSizingName, bytes, alignment);
  return DeviceSpan{0, bytes};
}

Tensor WorkspaceLayout::add_tensor(DType dtype, std::span<const std::int32_t> shape,
                                   std::uint64_t alignment) {
  const Tensor tensor(0, dtype, shape);
  place(kSizingName, tensor.bytes(), alignment);
  return tensor;
}

// Uses peak_ because scratch space given back by a ScratchScope still has to fit: 100 bytes kept
// plus a scope that reached 1000 gives 1024 at alignment 256.
std::uint64_t WorkspaceLayout::aligned_peak(std::uint64_t alignment, std::string_view name) const {
  return align_layout_offset(peak_, alignment, name);
}

}  // namespace drelix
