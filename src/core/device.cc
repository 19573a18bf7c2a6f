#include "core/device.h"

#include <cstdlib>
#include <stdexcept>

#include "core/cuda_check.h"
#include "device/runtime.h"

namespace drelix {
namespace {

// One row of the DRELIX_CUDA_SYNC table.
struct CudaSyncSchedule {
  std::string_view name;
  unsigned flag;
};

// In lookup order: the reverse lookup by flag takes the first matching row.
constexpr CudaSyncSchedule kCudaSyncSchedules[] = {
    {"spin", cudaDeviceScheduleSpin},
    {"blocking", cudaDeviceScheduleBlockingSync},
    {"yield", cudaDeviceScheduleYield},
    {"auto", cudaDeviceScheduleAuto},
};

// The scheduling flag DRELIX_CUDA_SYNC asks for (spin when unset).
unsigned sync_flag_from_environment() {
  const char* value = std::getenv("DRELIX_CUDA_SYNC");
  if (value == nullptr) return cudaDeviceScheduleSpin;
  const std::string_view text(value);
  for (const CudaSyncSchedule& row : kCudaSyncSchedules) {
    if (row.name == text) return row.flag;
  }
  throw std::invalid_argument("DRELIX_CUDA_SYNC must be spin, blocking, yield, or auto");
}

void throw_on_failure(cudaError_t status, const char* what) {
  if (status != cudaSuccess) throw std::runtime_error(format_cuda_error(what, status));
}

}  // namespace

CudaDevice::CudaDevice(std::int32_t device_id)
    : device_id_(device_id), properties_(std::make_unique<cudaDeviceProp>()) {
  const unsigned flag = sync_flag_from_environment();

  int count = 0;
  throw_on_failure(cudaGetDeviceCount(&count), "cudaGetDeviceCount failed");
  if (count < 1) throw std::runtime_error("no CUDA devices available");
  if (device_id < 0 || device_id >= count) throw std::runtime_error("invalid CUDA device id");
  make_current();
  throw_on_failure(cudaSetDeviceFlags(flag), "cudaSetDeviceFlags failed");
  throw_on_failure(cudaGetDeviceProperties(properties_.get(), device_id), "cudaGetDeviceProperties failed");

  cudaStream_t stream = nullptr;
  throw_on_failure(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking),
                   "cudaStreamCreateWithFlags(stream) failed");
  cudaStream_t transfer_stream = nullptr;
  const cudaError_t status = cudaStreamCreateWithFlags(&transfer_stream, cudaStreamNonBlocking);
  if (status != cudaSuccess) {
    report_cuda_cleanup_failure("cudaStreamDestroy", cudaStreamDestroy(stream));
    throw std::runtime_error(format_cuda_error("cudaStreamCreateWithFlags(transfer_stream) failed", status));
  }
  stream_ = stream;
  transfer_stream_ = transfer_stream;
}

CudaDevice::~CudaDevice() {
  if (stream_ == nullptr && transfer_stream_ == nullptr) return;
  make_current_for_cleanup();
  if (transfer_stream_ != nullptr) {
    report_cuda_cleanup_failure("cudaStreamDestroy", cudaStreamDestroy(transfer_stream_));
    transfer_stream_ = nullptr;
  }
  if (stream_ != nullptr) {
    report_cuda_cleanup_failure("cudaStreamDestroy", cudaStreamDestroy(stream_));
    stream_ = nullptr;
  }
}

void CudaDevice::make_current() const { throw_on_failure(cudaSetDevice(device_id_), "cudaSetDevice failed"); }

void CudaDevice::make_current_for_cleanup() const noexcept {
  report_cuda_cleanup_failure("cudaSetDevice", cudaSetDevice(device_id_));
}

std::int32_t CudaDevice::compute_capability() const { return properties_->major * 10 + properties_->minor; }

ExecutionDevice CudaDevice::execution_device() const {
  return ExecutionDevice{stream_, properties_->multiProcessorCount};
}

std::string_view CudaDevice::sync_schedule_name() const {
  make_current();
  unsigned flags = 0;
  throw_on_failure(cudaGetDeviceFlags(&flags), "cudaGetDeviceFlags failed");
  const unsigned schedule = flags & cudaDeviceScheduleMask;
  for (const CudaSyncSchedule& row : kCudaSyncSchedules) {
    if (row.flag == schedule) return row.name;
  }
  throw std::runtime_error("unknown CUDA synchronization schedule");
}

void CudaDevice::synchronize() const { CUDA_CHECK(cudaStreamSynchronize(stream_)); }

}  // namespace drelix
