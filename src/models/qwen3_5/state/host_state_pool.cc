/*
 * Manages a fixed set of equally sized image slots inside one pinned buffer. acquire pops a free
 * slot and returns its index with the current generation, resolve turns that handle into an
 * address, and release retires the handle and pushes the slot back. All state changes go through
 * the free stack, the live flag and the live count, which have to move together.
 */
#include "models/qwen3_5/state/host_state_pool.h"

#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

// The layout is checked (and the backing size computed) before any member
// that allocates is built.
std::uint64_t backing_bytes(const StateImageHostLayout& layout, std::uint32_t slot_count) {
  bool valid = false;
  try {
    // Rebuilding the layout from its geometry proves that image_bytes and the offsets belong
    // together. A geometry that throws, even for overflow, is reported as an invalid layout.
    valid = make_state_image_host_layout(layout.geometry) == layout;
  } catch (const std::exception&) {
    valid = false;
  }
  if (!valid) throw std::invalid_argument("HostStatePool image layout is invalid");
  if (slot_count != 0 && layout.image_bytes > std::numeric_limits<std::uint64_t>::max() / slot_count) {
    throw std::overflow_error("HostStatePool backing size overflow");
  }
  return std::uint64_t{slot_count} * layout.image_bytes;
}

std::optional<PinnedHostBuffer> allocate(std::uint64_t bytes) {
  if (bytes == 0) return std::nullopt;
  return PinnedHostBuffer(bytes);
}

}  // namespace

HostStatePool::HostStatePool(const StateImageHostLayout& layout, std::uint32_t slot_count)
    : layout_(layout),
      buffer_(allocate(backing_bytes(layout, slot_count))),
      slots_(slot_count),
      free_(slot_count) {}

std::optional<HostStateHandle> HostStatePool::acquire() {
  if (free_.count() == 0) return std::nullopt;
  const std::uint32_t slot = free_.pop();
  slots_[slot].live = true;
  ++live_count_;
  return HostStateHandle{slot, slots_[slot].generation};
}

bool HostStatePool::is_live(HostStateHandle handle) const {
  return handle.slot < slots_.size() && slots_[handle.slot].live &&
         slots_[handle.slot].generation == handle.generation;
}

bool HostStatePool::release(HostStateHandle handle) noexcept {
  // Also stops a double release, which would push the slot twice and hand it to two owners.
  if (!is_live(handle)) return false;
  Slot& slot = slots_[handle.slot];
  slot.live = false;
  slot.generation = next_generation(slot.generation);
  free_.push(handle.slot);
  --live_count_;
  return true;
}

HostStateImage HostStatePool::resolve(HostStateHandle handle) const {
  if (!is_live(handle)) throw std::invalid_argument("HostStatePool handle is stale");
  // A live handle implies at least one slot, so buffer_ holds a value. With 512-byte images, slot
  // 2 starts at byte 1024. The result points at layout_, so the pool must outlive it.
  auto* base = static_cast<std::uint8_t*>(buffer_->data());
  return {base + std::uint64_t{handle.slot} * layout_.image_bytes, &layout_};
}

}  // namespace drelix::models::qwen3_5
