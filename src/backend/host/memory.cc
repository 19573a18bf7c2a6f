// Device and pinned allocations and their registry.
#include <cstdlib>
#include <map>

#include "backend/host/runtime_state.h"
#include "device/device_allocations.h"

namespace drelix::host::detail {
namespace {

constexpr std::size_t kDeviceAlignment = 256;
constexpr std::size_t kPinnedAlignment = 4096;

struct Allocation {
  std::size_t bytes;
  MemoryKind kind;
};

std::map<std::uintptr_t, Allocation>& allocations() {
  static std::map<std::uintptr_t, Allocation> map;
  return map;
}

// Allocates `bytes` aligned to `alignment`, registered as `kind`. Requires the
// state mutex.
cudaError_t allocate_locked(void** out, std::size_t bytes, std::size_t alignment, MemoryKind kind) {
  if (bytes == 0) {
    *out = nullptr;
    return cudaSuccess;
  }
  if (kind == MemoryKind::kDevice) {
    const std::size_t total = settings().total_memory;
    if (bytes > total || device_bytes_in_use() > total - bytes) return cudaErrorMemoryAllocation;
  }
  if (bytes > SIZE_MAX - alignment) return cudaErrorMemoryAllocation;
  const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void* block = std::aligned_alloc(alignment, rounded);
  if (block == nullptr) return cudaErrorMemoryAllocation;
  allocations().emplace(reinterpret_cast<std::uintptr_t>(block), Allocation{bytes, kind});
  if (kind == MemoryKind::kDevice) device_bytes_in_use() += bytes;
  *out = block;
  return cudaSuccess;
}

// Releases an allocation of `kind` that starts at `pointer`. Requires the
// state mutex.
cudaError_t release_locked(void* pointer, MemoryKind kind) {
  auto it = allocations().find(reinterpret_cast<std::uintptr_t>(pointer));
  if (it == allocations().end() || it->second.kind != kind) return cudaErrorInvalidValue;
  if (kind == MemoryKind::kDevice) device_bytes_in_use() -= it->second.bytes;
  allocations().erase(it);
  std::free(pointer);
  return cudaSuccess;
}

cudaError_t checked_allocate(const char* function, void** out, std::size_t bytes, std::size_t alignment,
                             MemoryKind kind) {
  cudaError_t status = injected_fault(function);
  void* result = nullptr;
  if (status == cudaSuccess && out == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    status = check_unsafe_call_locked();
    if (status == cudaSuccess) status = allocate_locked(&result, bytes, alignment, kind);
    if (status == cudaSuccess) *out = result;
  }
  return finish(function, {arg(result), bytes}, status);
}

cudaError_t checked_release(const char* function, void* pointer, MemoryKind kind) {
  cudaError_t status = injected_fault(function);
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    status = check_unsafe_call_locked();
  }
  if (status == cudaSuccess && pointer != nullptr) {
    // Releasing memory waits for the device, so no queued work still uses it.
    drain_everything();
    std::lock_guard lock(state_mutex());
    status = release_locked(pointer, kind);
  }
  return finish(function, {arg(pointer)}, status);
}

}  // namespace

std::size_t& device_bytes_in_use() {
  static std::size_t bytes = 0;
  return bytes;
}

MemoryKind locate(const void* address, std::size_t bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  auto& map = allocations();
  auto it = map.upper_bound(start);
  if (it == map.begin()) return MemoryKind::kPageable;
  --it;
  const std::uintptr_t base = it->first;
  const std::size_t size = it->second.bytes;
  if (start - base >= size) return MemoryKind::kPageable;
  if (bytes > size - (start - base)) return MemoryKind::kOutOfBounds;
  return it->second.kind;
}

}  // namespace drelix::host::detail

namespace drelix::host {

std::vector<DeviceRange> device_allocations() {
  std::lock_guard lock(detail::state_mutex());
  std::vector<DeviceRange> ranges;
  for (const auto& [start, allocation] : detail::allocations()) {
    if (allocation.kind == detail::MemoryKind::kDevice) ranges.push_back({start, allocation.bytes});
  }
  return ranges;
}

}  // namespace drelix::host

using namespace drelix::host::detail;

cudaError_t cudaMalloc(void** dev_ptr, size_t size) {
  return checked_allocate("cudaMalloc", dev_ptr, size, kDeviceAlignment, MemoryKind::kDevice);
}

cudaError_t cudaFree(void* dev_ptr) { return checked_release("cudaFree", dev_ptr, MemoryKind::kDevice); }

cudaError_t cudaMallocHost(void** ptr, size_t size) {
  return checked_allocate("cudaMallocHost", ptr, size, kPinnedAlignment, MemoryKind::kPinned);
}

cudaError_t cudaMallocHost(void** ptr, size_t size, unsigned int flags) {
  if (flags != cudaHostAllocDefault) return finish("cudaMallocHost", {0, size}, cudaErrorInvalidValue);
  return cudaMallocHost(ptr, size);
}

cudaError_t cudaFreeHost(void* ptr) { return checked_release("cudaFreeHost", ptr, MemoryKind::kPinned); }

cudaError_t cudaMallocAsync(void** dev_ptr, size_t size, cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaMallocAsync");
  void* result = nullptr;
  if (status == cudaSuccess && dev_ptr == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    CUstream_st* target = find_stream(stream);
    if (target == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (target->capture) {
      status = cudaErrorNotSupported;  // graph allocation nodes are not simulated
    } else {
      // The block exists at once; stream order only matters for its release.
      status = allocate_locked(&result, size, kDeviceAlignment, MemoryKind::kDevice);
      if (status == cudaSuccess) *dev_ptr = result;
    }
  }
  return finish("cudaMallocAsync", {arg(result), size, arg(stream)}, status);
}

cudaError_t cudaFreeAsync(void* dev_ptr, cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaFreeAsync");
  CUstream_st* target = nullptr;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    target = find_stream(stream);
    if (target == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (target->capture) {
      status = cudaErrorNotSupported;
    } else if (dev_ptr != nullptr && locate(dev_ptr, 1) != MemoryKind::kDevice) {
      status = cudaErrorInvalidValue;
    }
  }
  finish("cudaFreeAsync", {arg(dev_ptr), arg(stream)}, status);
  if (status != cudaSuccess || dev_ptr == nullptr) return status;
  return submit(target, Node{NodeKind::kWork, intern("cudaFreeAsync"), 0, [dev_ptr] {
                               std::lock_guard lock(state_mutex());
                               release_locked(dev_ptr, MemoryKind::kDevice);
                             }});
}
