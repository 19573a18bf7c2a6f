// Device memory for activations, scratch and state is allocated in large
// blocks (at program construction and weight loading) and carved by the bump
// allocator DeviceArena; every GPU operation takes its scratch from the
// caller's arena under an ArenaMark that rewinds on return, so nothing is
// allocated while generating. PinnedHostBuffer is the page-locked host memory
// used for staging and host copies of state.
//
// Not synchronised: an arena is used by one thread at a time (the scheduler
// thread while generating, the loading thread during start-up).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/device_span.h"
#include "core/tensor.h"

namespace drelix {

class ArenaMark;

class DeviceArena {
 public:
  // Allocates and owns `capacity` bytes of device memory. Throws
  // std::invalid_argument for 0 and std::runtime_error when cudaMalloc fails.
  explicit DeviceArena(std::uint64_t capacity);
  // Carves a block owned by someone else; both fields must be non-zero.
  explicit DeviceArena(DeviceSpan storage);
  ~DeviceArena();
  DeviceArena(DeviceArena&& other) noexcept;
  DeviceArena& operator=(DeviceArena&& other) noexcept;
  DeviceArena(const DeviceArena&) = delete;
  DeviceArena& operator=(const DeviceArena&) = delete;

  // Carves `bytes` at the next absolute address aligned to `alignment` (a
  // power of two). Exhaustion is std::bad_alloc and leaves the arena as it was.
  DeviceSpan allocate(std::uint64_t bytes, std::uint64_t alignment = 256);
  // A packed tensor of the shape, carved like allocate.
  Tensor allocate_tensor(DType dtype, std::span<const std::int32_t> shape, std::uint64_t alignment = 256);
  Tensor allocate_tensor(DType dtype, std::initializer_list<std::int32_t> shape,
                         std::uint64_t alignment = 256) {
    return allocate_tensor(dtype, std::span<const std::int32_t>(shape.begin(), shape.size()), alignment);
  }

  // A rewind point at the current offset.
  ArenaMark mark();
  // Offset back to 0; the peak is kept.
  void reset() { offset_ = 0; }
  // Peak back to the current offset.
  void reset_peak() { peak_ = offset_; }

  std::uint64_t base() const { return base_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t offset() const { return offset_; }
  // Largest offset reached since construction or the last reset_peak.
  std::uint64_t peak() const { return peak_; }
  bool owning() const { return owning_; }

 private:
  friend class ArenaMark;
  void release() noexcept;

  std::uint64_t base_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t peak_ = 0;
  bool owning_ = false;
};

// Scoped rewind point: on destruction the arena's offset returns to the mark
// unless the arena is already below it (a mark never moves the cursor
// forward). The peak is not lowered.
class ArenaMark {
 public:
  // Marks the arena's current offset; a null arena makes an inert mark.
  explicit ArenaMark(DeviceArena* arena) : arena_(arena), offset_(arena ? arena->offset_ : 0) {}
  ~ArenaMark();
  ArenaMark(const ArenaMark&) = delete;
  ArenaMark& operator=(const ArenaMark&) = delete;

 private:
  DeviceArena* arena_;
  std::uint64_t offset_;
};

class PinnedHostBuffer {
 public:
  PinnedHostBuffer() = default;  // empty
  // Allocates `size` bytes of page-locked host memory. Throws
  // std::invalid_argument for 0 and std::runtime_error when cudaMallocHost
  // fails.
  explicit PinnedHostBuffer(std::uint64_t size);
  ~PinnedHostBuffer();
  PinnedHostBuffer(PinnedHostBuffer&& other) noexcept;
  PinnedHostBuffer& operator=(PinnedHostBuffer&& other) noexcept;
  PinnedHostBuffer(const PinnedHostBuffer&) = delete;
  PinnedHostBuffer& operator=(const PinnedHostBuffer&) = delete;

  void* data() const { return data_; }
  std::uint64_t size() const { return size_; }

 private:
  void release() noexcept;

  void* data_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace drelix
