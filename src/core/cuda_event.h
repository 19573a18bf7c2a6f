// Small owning event objects built on a CudaDevice:
// - CudaCompletionEvent marks a point in a stream that another stream or the
//   host can wait for (timing disabled);
// - CudaTimer measures the time between two points of one stream.
// Created after the device and destroyed before it; destructors never throw.
// Not synchronised: one thread uses an object at a time.
#pragma once

#include <cstdint>

#include "core/device.h"

namespace drelix {

class CudaCompletionEvent {
 public:
  CudaCompletionEvent() = default;  // empty
  // Makes the device current and creates the event; throws std::runtime_error
  // when the creation fails.
  explicit CudaCompletionEvent(const CudaDevice& device);
  ~CudaCompletionEvent();
  CudaCompletionEvent(CudaCompletionEvent&& other) noexcept;
  CudaCompletionEvent& operator=(CudaCompletionEvent&& other) noexcept;
  CudaCompletionEvent(const CudaCompletionEvent&) = delete;
  CudaCompletionEvent& operator=(const CudaCompletionEvent&) = delete;

  // Records the event on the stream (std::logic_error when the event or the
  // stream is null).
  void record(cudaStream_t stream);
  // Makes the stream wait for the last record (std::logic_error when null).
  void wait_on(cudaStream_t stream) const;
  // Blocks the host until the last record has completed.
  void synchronize() const;
  // True when the last record has completed; never blocks.
  bool is_complete() const;

 private:
  void release() noexcept;

  std::int32_t device_id_ = 0;
  cudaEvent_t event_ = nullptr;
};

class CudaTimer {
 public:
  // Times the device's compute stream, or the given stream (which must not be
  // null: std::invalid_argument). Creation failures are std::runtime_error.
  explicit CudaTimer(const CudaDevice& device);
  CudaTimer(const CudaDevice& device, cudaStream_t stream);
  ~CudaTimer();
  CudaTimer(CudaTimer&& other) noexcept;
  CudaTimer& operator=(CudaTimer&& other) noexcept;
  CudaTimer(const CudaTimer&) = delete;
  CudaTimer& operator=(const CudaTimer&) = delete;

  void record_start();
  void record_stop();
  // Milliseconds between the two records. Does not wait: the stop record must
  // have completed (synchronise first), else the CUDA check fails.
  float elapsed_ms() const;

 private:
  void release() noexcept;

  cudaStream_t stream_ = nullptr;
  cudaEvent_t start_ = nullptr;
  cudaEvent_t stop_ = nullptr;
};

}  // namespace drelix
