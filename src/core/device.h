// The engine's handle to its one GPU: device selection, the host scheduling
// policy from DRELIX_CUDA_SYNC, the device properties, and the two streams all
// later work runs on (the compute stream and a transfer stream that lets
// copies overlap kernels). Owned by the engine for its whole lifetime;
// created on the engine's construction thread. Other threads that issue work
// call make_current first. Holds no locks; only read after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "backend/runtime_handles.h"

// Defined by the device runtime (device/runtime.h), which only the device's
// own source and the readers of the properties include.
struct cudaDeviceProp;

namespace drelix {

// What execution code and GPU operations receive instead of the device: the
// compute stream and the multiprocessor count that sizes persistent grids.
struct ExecutionDevice {
  cudaStream_t stream = nullptr;
  std::int32_t multiprocessor_count = 0;
};

class CudaDevice {
 public:
  // Opens the device. Throws std::invalid_argument for a bad DRELIX_CUDA_SYNC
  // (before any CUDA call) and std::runtime_error for a missing device, a bad
  // ordinal or a failed set-up call; nothing is left behind on failure.
  explicit CudaDevice(std::int32_t device_id);
  ~CudaDevice();
  CudaDevice(const CudaDevice&) = delete;
  CudaDevice& operator=(const CudaDevice&) = delete;

  std::int32_t device_id() const { return device_id_; }
  cudaStream_t stream() const { return stream_; }
  cudaStream_t transfer_stream() const { return transfer_stream_; }
  const cudaDeviceProp& properties() const { return *properties_; }

  // cudaSetDevice; throws std::runtime_error on failure.
  void make_current() const;
  // cudaSetDevice; a failure is only reported, never thrown.
  void make_current_for_cleanup() const noexcept;
  // major * 10 + minor.
  std::int32_t compute_capability() const;
  ExecutionDevice execution_device() const;
  // Name of the scheduling policy in force, read back from the device flags.
  std::string_view sync_schedule_name() const;
  // Waits for the compute stream (CUDA_CHECK).
  void synchronize() const;

 private:
  std::int32_t device_id_;
  cudaStream_t stream_ = nullptr;
  cudaStream_t transfer_stream_ = nullptr;
  std::unique_ptr<cudaDeviceProp> properties_;  // never null
};

}  // namespace drelix
