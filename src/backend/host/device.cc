// The simulated device: count, selection, flags, properties, versions and
// memory information.
#include <cstring>

#include "backend/host/runtime_state.h"

namespace drelix::host::detail {

namespace {

thread_local int current_device = 0;

constexpr unsigned kDeviceFlagMask = cudaDeviceScheduleMask | cudaDeviceMapHost | cudaDeviceLmemResizeToMax;

bool valid_device(int device) {
  std::lock_guard lock(state_mutex());
  return device >= 0 && device < settings().device_count;
}

}  // namespace
}  // namespace drelix::host::detail

using namespace drelix::host::detail;

cudaError_t cudaGetDeviceCount(int* count) {
  cudaError_t status = injected_fault("cudaGetDeviceCount");
  int result = 0;
  if (status == cudaSuccess && count == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    result = settings().device_count;
    if (result == 0) status = cudaErrorNoDevice;
    *count = result;
  }
  return finish("cudaGetDeviceCount", {static_cast<std::uint64_t>(result)}, status);
}

cudaError_t cudaSetDevice(int device) {
  cudaError_t status = injected_fault("cudaSetDevice");
  if (status == cudaSuccess && !valid_device(device)) status = cudaErrorInvalidDevice;
  if (status == cudaSuccess) current_device = device;
  return finish("cudaSetDevice", {static_cast<std::uint64_t>(device)}, status);
}

cudaError_t cudaGetDevice(int* device) {
  cudaError_t status = injected_fault("cudaGetDevice");
  if (status == cudaSuccess && device == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) *device = current_device;
  return finish("cudaGetDevice", {static_cast<std::uint64_t>(current_device)}, status);
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  cudaError_t status = injected_fault("cudaSetDeviceFlags");
  const unsigned schedule = flags & cudaDeviceScheduleMask;
  if (status == cudaSuccess &&
      ((flags & ~kDeviceFlagMask) != 0 || schedule == 3 || schedule > cudaDeviceScheduleBlockingSync)) {
    status = cudaErrorInvalidValue;
  }
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    device_flags() = flags;
  }
  return finish("cudaSetDeviceFlags", {flags}, status);
}

cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
  cudaError_t status = injected_fault("cudaGetDeviceFlags");
  unsigned result = 0;
  if (status == cudaSuccess && flags == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    result = device_flags();
    *flags = result;
  }
  return finish("cudaGetDeviceFlags", {result}, status);
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  cudaError_t status = injected_fault("cudaGetDeviceProperties");
  if (status == cudaSuccess && prop == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess && !valid_device(device)) status = cudaErrorInvalidDevice;
  if (status == cudaSuccess) {
    cudaDeviceProp p;
    std::memset(&p, 0, sizeof p);
    std::strncpy(p.name, "Drelix host device", sizeof p.name - 1);
    for (int i = 0; i < 16; ++i) p.uuid.bytes[i] = static_cast<char>(0xd0 + i + device);
    {
      std::lock_guard lock(state_mutex());
      p.totalGlobalMem = settings().total_memory;
      p.multiProcessorCount = settings().multiprocessor_count;
    }
    p.sharedMemPerBlock = 48 * 1024;
    p.regsPerBlock = 64 * 1024;
    p.warpSize = 32;
    p.maxThreadsPerBlock = 1024;
    p.maxThreadsDim[0] = 1024;
    p.maxThreadsDim[1] = 1024;
    p.maxThreadsDim[2] = 64;
    p.maxGridSize[0] = 0x7fffffff;
    p.maxGridSize[1] = 65535;
    p.maxGridSize[2] = 65535;
    p.totalConstMem = 64 * 1024;
    p.major = 12;
    p.minor = 0;
    p.concurrentKernels = 1;
    p.pciBusID = 1;
    p.asyncEngineCount = 2;
    p.unifiedAddressing = 1;
    p.memoryBusWidth = 512;
    p.l2CacheSize = 96 * 1024 * 1024;
    p.maxThreadsPerMultiProcessor = 1536;
    p.sharedMemPerMultiprocessor = 100 * 1024;
    p.sharedMemPerBlockOptin = 99 * 1024;
    *prop = p;
  }
  return finish("cudaGetDeviceProperties", {arg(prop), static_cast<std::uint64_t>(device)}, status);
}

cudaError_t cudaRuntimeGetVersion(int* runtime_version) {
  cudaError_t status = injected_fault("cudaRuntimeGetVersion");
  if (status == cudaSuccess && runtime_version == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) *runtime_version = CUDART_VERSION;
  return finish("cudaRuntimeGetVersion", {CUDART_VERSION}, status);
}

cudaError_t cudaDriverGetVersion(int* driver_version) {
  cudaError_t status = injected_fault("cudaDriverGetVersion");
  if (status == cudaSuccess && driver_version == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) *driver_version = CUDART_VERSION;
  return finish("cudaDriverGetVersion", {CUDART_VERSION}, status);
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
  cudaError_t status = injected_fault("cudaMemGetInfo");
  std::size_t free_bytes = 0;
  std::size_t total_bytes = 0;
  if (status == cudaSuccess && (free == nullptr || total == nullptr)) {
    status = cudaErrorInvalidValue;
  }
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    total_bytes = settings().total_memory;
    const std::size_t used = device_bytes_in_use();
    free_bytes = used >= total_bytes ? 0 : total_bytes - used;
    *free = free_bytes;
    *total = total_bytes;
  }
  return finish("cudaMemGetInfo", {free_bytes, total_bytes}, status);
}

cudaError_t cudaDeviceSynchronize() {
  cudaError_t status = injected_fault("cudaDeviceSynchronize");
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    status = check_unsafe_call_locked();
  }
  if (status == cudaSuccess) drain_everything();
  return finish("cudaDeviceSynchronize", {}, status);
}
