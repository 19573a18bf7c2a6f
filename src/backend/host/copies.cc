// Asynchronous and synchronous copies and memsets.
//
// As on the GPU: a copy whose host source is ordinary (pageable) memory takes
// its bytes when it is called; a copy from pinned or device memory reads them
// when it runs in stream order; a copy into pageable memory returns only when
// it has run. Device-side ranges must lie inside one device allocation.
#include <cstdint>
#include <cstring>
#include <memory>

#include "backend/host/runtime_state.h"

namespace drelix::host::detail {
namespace {

struct Plan {
  cudaMemcpyKind direction = cudaMemcpyDefault;  // resolved, never Default
  bool source_pageable = false;
  bool destination_pageable = false;
};

bool is_host(MemoryKind kind) { return kind == MemoryKind::kPageable || kind == MemoryKind::kPinned; }

// Checks the ranges against the copy kind. Requires the state mutex.
cudaError_t plan_copy(void* dst, const void* src, std::size_t dst_span, std::size_t src_span,
                      cudaMemcpyKind kind, Plan* plan) {
  if (static_cast<unsigned>(kind) > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  const MemoryKind d = locate(dst, dst_span);
  const MemoryKind s = locate(src, src_span);
  if (d == MemoryKind::kOutOfBounds || s == MemoryKind::kOutOfBounds) return cudaErrorInvalidValue;
  if (kind == cudaMemcpyDefault) {
    const bool dd = d == MemoryKind::kDevice;
    const bool sd = s == MemoryKind::kDevice;
    kind = dd ? (sd ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice)
              : (sd ? cudaMemcpyDeviceToHost : cudaMemcpyHostToHost);
  }
  const bool dst_ok = (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice)
                          ? d == MemoryKind::kDevice
                          : is_host(d);
  const bool src_ok = (kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice)
                          ? s == MemoryKind::kDevice
                          : is_host(s);
  if (!dst_ok || !src_ok) return cudaErrorInvalidValue;
  plan->direction = kind;
  plan->source_pageable = s == MemoryKind::kPageable;
  plan->destination_pageable = d == MemoryKind::kPageable;
  return cudaSuccess;
}

// Bytes from the first byte of a pitched block to its last, plus one; false
// when that does not fit size_t (no allocation could hold such a block).
bool pitched_span(std::size_t pitch, std::size_t width, std::size_t height, std::size_t* span) {
  if (height == 0) {
    *span = 0;
    return true;
  }
  const std::size_t rows = height - 1;
  if (pitch != 0 && rows > (SIZE_MAX - width) / pitch) return false;
  *span = rows * pitch + width;
  return true;
}

struct Copy2D {
  char* dst;
  std::size_t dpitch;
  const char* src;
  std::size_t spitch;
  std::size_t width;
  std::size_t height;
};

// Enqueues a (possibly 2-D) copy after its ranges were checked.
cudaError_t enqueue_copy(const char* function, Copy2D copy, cudaMemcpyKind kind, cudaStream_t stream,
                         bool synchronous) {
  std::size_t dst_span = 0;
  std::size_t src_span = 0;
  const bool spans_fit = pitched_span(copy.dpitch, copy.width, copy.height, &dst_span) &&
                         pitched_span(copy.spitch, copy.width, copy.height, &src_span);
  Plan plan;
  CUstream_st* target = nullptr;
  cudaError_t status = cudaSuccess;
  {
    std::lock_guard lock(state_mutex());
    target = find_stream(stream);
    if (target == nullptr) return cudaErrorInvalidResourceHandle;
    if (synchronous) {
      status = check_unsafe_call_locked();
      if (status != cudaSuccess) return status;
    }
    if (copy.width > copy.dpitch || copy.width > copy.spitch) return cudaErrorInvalidPitchValue;
    if (copy.width == 0 || copy.height == 0) return cudaSuccess;
    if (!spans_fit) return cudaErrorInvalidValue;
    status = plan_copy(copy.dst, copy.src, dst_span, src_span, kind, &plan);
    if (status != cudaSuccess) return status;
    if (target->capture && (plan.source_pageable || plan.destination_pageable)) {
      // A graph cannot hold a copy that touches pageable memory.
      target->capture->invalidated = true;
      return cudaErrorStreamCaptureUnsupported;
    }
  }
  std::shared_ptr<std::vector<char>> snapshot;
  if (plan.source_pageable) {
    // Packed rows of the source, taken now.
    snapshot = std::make_shared<std::vector<char>>(copy.width * copy.height);
    for (std::size_t row = 0; row < copy.height; ++row) {
      std::memcpy(snapshot->data() + row * copy.width, copy.src + row * copy.spitch, copy.width);
    }
  }
  auto run = [copy, snapshot] {
    for (std::size_t row = 0; row < copy.height; ++row) {
      const char* from = snapshot ? snapshot->data() + row * copy.width : copy.src + row * copy.spitch;
      std::memmove(copy.dst + row * copy.dpitch, from, copy.width);
    }
  };
  status = submit(target, Node{NodeKind::kMemcpy, intern(function),
                               static_cast<std::uint64_t>(plan.direction), std::move(run)});
  if (status == cudaSuccess && (synchronous || plan.destination_pageable)) drain_stream(target);
  return status;
}

cudaError_t enqueue_memset(const char* function, char* dst, std::size_t pitch, int value, std::size_t width,
                           std::size_t height, cudaStream_t stream, bool synchronous) {
  CUstream_st* target = nullptr;
  {
    std::lock_guard lock(state_mutex());
    target = find_stream(stream);
    if (target == nullptr) return cudaErrorInvalidResourceHandle;
    if (synchronous) {
      const cudaError_t status = check_unsafe_call_locked();
      if (status != cudaSuccess) return status;
    }
    if (width > pitch) return cudaErrorInvalidPitchValue;
    if (width == 0 || height == 0) return cudaSuccess;
    std::size_t span = 0;
    if (dst == nullptr || !pitched_span(pitch, width, height, &span) ||
        locate(dst, span) != MemoryKind::kDevice) {
      return cudaErrorInvalidValue;
    }
  }
  const auto byte = static_cast<unsigned char>(value);
  cudaError_t status = submit(target, Node{NodeKind::kMemset, intern(function), 0, [=] {
                                             for (std::size_t row = 0; row < height; ++row) {
                                               std::memset(dst + row * pitch, byte, width);
                                             }
                                           }});
  if (status == cudaSuccess && synchronous) drain_stream(target);
  return status;
}

}  // namespace
}  // namespace drelix::host::detail

using namespace drelix::host::detail;

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaMemcpyAsync");
  const auto args = {arg(dst), arg(src), std::uint64_t{count}, std::uint64_t(kind), arg(stream)};
  if (status == cudaSuccess) {
    status = enqueue_copy("cudaMemcpyAsync",
                          {static_cast<char*>(dst), count, static_cast<const char*>(src), count, count, 1},
                          kind, stream, false);
  }
  return finish("cudaMemcpyAsync", args, status);
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                              size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaMemcpy2DAsync");
  const auto args = {arg(dst),
                     std::uint64_t{dpitch},
                     arg(src),
                     std::uint64_t{spitch},
                     std::uint64_t{width},
                     std::uint64_t{height},
                     std::uint64_t(kind),
                     arg(stream)};
  if (status == cudaSuccess) {
    status =
        enqueue_copy("cudaMemcpy2DAsync",
                     {static_cast<char*>(dst), dpitch, static_cast<const char*>(src), spitch, width, height},
                     kind, stream, false);
  }
  return finish("cudaMemcpy2DAsync", args, status);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  cudaError_t status = injected_fault("cudaMemcpy");
  const auto args = {arg(dst), arg(src), std::uint64_t{count}, std::uint64_t(kind)};
  if (status == cudaSuccess) {
    status = enqueue_copy("cudaMemcpy",
                          {static_cast<char*>(dst), count, static_cast<const char*>(src), count, count, 1},
                          kind, nullptr, true);
  }
  return finish("cudaMemcpy", args, status);
}

cudaError_t cudaMemsetAsync(void* dev_ptr, int value, size_t count, cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaMemsetAsync");
  const auto args = {arg(dev_ptr), std::uint64_t(static_cast<unsigned>(value)), std::uint64_t{count},
                     arg(stream)};
  if (status == cudaSuccess) {
    status =
        enqueue_memset("cudaMemsetAsync", static_cast<char*>(dev_ptr), count, value, count, 1, stream, false);
  }
  return finish("cudaMemsetAsync", args, status);
}

cudaError_t cudaMemset2DAsync(void* dev_ptr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaMemset2DAsync");
  const auto args = {arg(dev_ptr),         std::uint64_t{pitch},  std::uint64_t(static_cast<unsigned>(value)),
                     std::uint64_t{width}, std::uint64_t{height}, arg(stream)};
  if (status == cudaSuccess) {
    status = enqueue_memset("cudaMemset2DAsync", static_cast<char*>(dev_ptr), pitch, value, width, height,
                            stream, false);
  }
  return finish("cudaMemset2DAsync", args, status);
}

cudaError_t cudaMemset(void* dev_ptr, int value, size_t count) {
  cudaError_t status = injected_fault("cudaMemset");
  const auto args = {arg(dev_ptr), std::uint64_t(static_cast<unsigned>(value)), std::uint64_t{count}};
  if (status == cudaSuccess) {
    status = enqueue_memset("cudaMemset", static_cast<char*>(dev_ptr), count, value, count, 1, nullptr, true);
  }
  return finish("cudaMemset", args, status);
}
