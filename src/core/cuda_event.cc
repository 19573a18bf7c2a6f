#include "core/cuda_event.h"

#include <stdexcept>
#include <utility>

#include "core/cuda_check.h"

namespace drelix {

CudaCompletionEvent::CudaCompletionEvent(const CudaDevice& device) : device_id_(device.device_id()) {
  device.make_current();
  cudaEvent_t event = nullptr;
  const cudaError_t status = cudaEventCreateWithFlags(&event, cudaEventDisableTiming);
  if (status != cudaSuccess) {
    throw std::runtime_error(format_cuda_error("cudaEventCreateWithFlags failed", status));
  }
  event_ = event;
}

CudaCompletionEvent::~CudaCompletionEvent() { release(); }

CudaCompletionEvent::CudaCompletionEvent(CudaCompletionEvent&& other) noexcept
    : device_id_(other.device_id_), event_(std::exchange(other.event_, nullptr)) {}

CudaCompletionEvent& CudaCompletionEvent::operator=(CudaCompletionEvent&& other) noexcept {
  if (this != &other) {
    release();
    device_id_ = other.device_id_;
    event_ = std::exchange(other.event_, nullptr);
  }
  return *this;
}

void CudaCompletionEvent::release() noexcept {
  if (event_ == nullptr) return;
  report_cuda_cleanup_failure("cudaEventDestroy", cudaEventDestroy(event_));
  event_ = nullptr;
}

void CudaCompletionEvent::record(cudaStream_t stream) {
  if (event_ == nullptr || stream == nullptr) {
    throw std::logic_error("CUDA completion event is not recordable");
  }
  CUDA_CHECK(cudaEventRecord(event_, stream));
}

void CudaCompletionEvent::wait_on(cudaStream_t stream) const {
  if (event_ == nullptr || stream == nullptr) {
    throw std::logic_error("CUDA completion event is not waitable");
  }
  CUDA_CHECK(cudaStreamWaitEvent(stream, event_, 0));
}

void CudaCompletionEvent::synchronize() const {
  if (event_ == nullptr) throw std::logic_error("CUDA completion event is empty");
  CUDA_CHECK(cudaEventSynchronize(event_));
}

bool CudaCompletionEvent::is_complete() const {
  if (event_ == nullptr) throw std::logic_error("CUDA completion event is empty");
  const cudaError_t status = cudaEventQuery(event_);
  if (status == cudaSuccess) return true;
  if (status == cudaErrorNotReady) return false;
  CUDA_CHECK(status);
  return false;
}

CudaTimer::CudaTimer(const CudaDevice& device) : CudaTimer(device, device.stream()) {}

CudaTimer::CudaTimer(const CudaDevice& device, cudaStream_t stream) {
  if (stream == nullptr) throw std::invalid_argument("CUDA timer stream is null");
  device.make_current();
  cudaEvent_t start = nullptr;
  cudaError_t status = cudaEventCreate(&start);
  if (status != cudaSuccess) {
    throw std::runtime_error(format_cuda_error("cudaEventCreate(start) failed", status));
  }
  cudaEvent_t stop = nullptr;
  status = cudaEventCreate(&stop);
  if (status != cudaSuccess) {
    report_cuda_cleanup_failure("cudaEventDestroy", cudaEventDestroy(start));
    throw std::runtime_error(format_cuda_error("cudaEventCreate(stop) failed", status));
  }
  stream_ = stream;
  start_ = start;
  stop_ = stop;
}

CudaTimer::~CudaTimer() { release(); }

CudaTimer::CudaTimer(CudaTimer&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)),
      start_(std::exchange(other.start_, nullptr)),
      stop_(std::exchange(other.stop_, nullptr)) {}

CudaTimer& CudaTimer::operator=(CudaTimer&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::exchange(other.stream_, nullptr);
    start_ = std::exchange(other.start_, nullptr);
    stop_ = std::exchange(other.stop_, nullptr);
  }
  return *this;
}

void CudaTimer::release() noexcept {
  if (stop_ != nullptr) {
    report_cuda_cleanup_failure("cudaEventDestroy", cudaEventDestroy(stop_));
    stop_ = nullptr;
  }
  if (start_ != nullptr) {
    report_cuda_cleanup_failure("cudaEventDestroy", cudaEventDestroy(start_));
    start_ = nullptr;
  }
}

void CudaTimer::record_start() { CUDA_CHECK(cudaEventRecord(start_, stream_)); }

void CudaTimer::record_stop() { CUDA_CHECK(cudaEventRecord(stop_, stream_)); }

float CudaTimer::elapsed_ms() const {
  float ms = 0.0f;
  CUDA_CHECK(cudaEventElapsedTime(&ms, start_, stop_));
  return ms;
}

}  // namespace drelix
