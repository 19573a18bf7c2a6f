/*
 * Carves device memory by advancing an offset through one CUDA block, owned or borrowed, and holds
 * page-locked host memory. Regions are not freed one by one: a mark rewinds the offset, and
 * release() gives back an owned block. Both owning types move by emptying their source, so each
 * block is freed once.
 */
#include "core/arena.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/cuda_check.h"

namespace drelix {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t address_of(const void* pointer) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

void* pointer_of(std::uint64_t address) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

}  // namespace

DeviceArena::DeviceArena(std::uint64_t capacity) {
  if (capacity == 0) throw std::invalid_argument("DeviceArena capacity must be nonzero");
  void* block = nullptr;
  const cudaError_t status = cudaMalloc(&block, capacity);
  if (status != cudaSuccess) {
    throw std::runtime_error(format_cuda_error("cudaMalloc failed", status));
  }
  base_ = address_of(block);
  capacity_ = capacity;
  owning_ = true;
}

// owning_ stays false, so release() forgets this block without freeing it; the lender must keep it
// alive while the arena is used.
DeviceArena::DeviceArena(DeviceSpan storage) {
  if (storage.address == 0 || storage.bytes == 0) {
    throw std::invalid_argument("borrowed DeviceArena storage must be non-empty");
  }
  base_ = storage.address;
  capacity_ = storage.bytes;
}

DeviceArena::~DeviceArena() { release(); }

// The source is left with base 0, so its allocate() throws. Marks hold the arena's address and do
// not follow a move.
DeviceArena::DeviceArena(DeviceArena&& other) noexcept
    : base_(std::exchange(other.base_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      offset_(std::exchange(other.offset_, 0)),
      peak_(std::exchange(other.peak_, 0)),
      owning_(std::exchange(other.owning_, false)) {}

DeviceArena& DeviceArena::operator=(DeviceArena&& other) noexcept {
  if (this != &other) {
    // Frees the current block first; overwriting base_ would lose it.
    release();
    base_ = std::exchange(other.base_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    offset_ = std::exchange(other.offset_, 0);
    peak_ = std::exchange(other.peak_, 0);
    owning_ = std::exchange(other.owning_, false);
  }
  return *this;
}

void DeviceArena::release() noexcept {
  if (owning_ && base_ != 0) report_cuda_cleanup_failure("cudaFree", cudaFree(pointer_of(base_)));
  base_ = 0;
  capacity_ = 0;
  offset_ = 0;
  peak_ = 0;
  owning_ = false;
}

DeviceSpan DeviceArena::allocate(std::uint64_t bytes, std::uint64_t alignment) {
  if (base_ == 0) throw std::runtime_error("DeviceArena has no backing allocation");
  // A power of two shares no bit with the number below it: 256 & 255 is 0, while 96 & 95 is 64.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    throw std::invalid_argument("arena alignment must be a nonzero power of two");
  }
  if (bytes == 0) throw std::invalid_argument("arena allocation must be nonzero");
  // Compares by subtraction, since the sums themselves could wrap.
  if (offset_ > kMaxU64 - base_ || alignment - 1 > kMaxU64 - (base_ + offset_)) {
    throw std::overflow_error("arena address arithmetic overflow");
  }
  // Alignment applies to the absolute address, so a borrowed block that is
  // not itself aligned still yields aligned regions.
  const std::uint64_t start = (base_ + offset_ + alignment - 1) & ~(alignment - 1);
  // With base 1000, offset 10 and alignment 256, start is 1024; 100 bytes then end at offset 124,
  // so padding uses up capacity too.
  if (bytes > kMaxU64 - (start - base_)) {
    throw std::overflow_error("arena allocation end offset overflows size_t");
  }
  const std::uint64_t end = start - base_ + bytes;
  // Thrown before offset_ and peak_ change.
  if (end > capacity_) throw std::bad_alloc();
  offset_ = end;
  peak_ = std::max(peak_, end);
  return DeviceSpan{start, bytes};
}

Tensor DeviceArena::allocate_tensor(DType dtype, std::span<const std::int32_t> shape,
                                    std::uint64_t alignment) {
  // Built with a null address first, because its byte size is needed for the carving.
  Tensor tensor(0, dtype, shape);
  tensor.data = allocate(tensor.bytes(), alignment).address;
  return tensor;
}

ArenaMark DeviceArena::mark() { return ArenaMark(this); }

// After a reset() the offset may already be lower than the mark, and it is then left there. Nested
// marks must end innermost first, as scopes do.
ArenaMark::~ArenaMark() {
  if (arena_ != nullptr && offset_ <= arena_->offset_) arena_->offset_ = offset_;
}

PinnedHostBuffer::PinnedHostBuffer(std::uint64_t size) {
  if (size == 0) throw std::invalid_argument("PinnedHostBuffer size must be nonzero");
  void* block = nullptr;
  const cudaError_t status = cudaMallocHost(&block, size);
  if (status != cudaSuccess) {
    throw std::runtime_error(format_cuda_error("cudaMallocHost failed", status));
  }
  data_ = block;
  size_ = size;
}

PinnedHostBuffer::~PinnedHostBuffer() { release(); }

PinnedHostBuffer::PinnedHostBuffer(PinnedHostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PinnedHostBuffer& PinnedHostBuffer::operator=(PinnedHostBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// Clearing the pointer makes a repeated call harmless.
void PinnedHostBuffer::release() noexcept {
  if (data_ != nullptr) report_cuda_cleanup_failure("cudaFreeHost", cudaFreeHost(data_));
  data_ = nullptr;
  size_ = 0;
}

}  // namespace drelix
