#pragma once
// CUDA graph capture of decode rounds: the two owning handles (a captured
// graph definition and its instantiated executable) and the five operations
// on them: capture a body of work from a stream, instantiate, update an
// executable from a new capture of the same topology, upload and launch. The
// program records each kind of decode round once and replays it. Every
// operation runs inside a "cuda_graph.*" tracing range.
//
// Called on the scheduler thread only; capture uses the thread-local mode, so
// the capturing thread must issue all captured work itself. The handles are
// not synchronised.

#include <functional>

#include "backend/runtime_handles.h"

namespace drelix {

class CudaGraphDefinition {
 public:
  CudaGraphDefinition() = default;
  ~CudaGraphDefinition();
  CudaGraphDefinition(CudaGraphDefinition&& other) noexcept;
  CudaGraphDefinition& operator=(CudaGraphDefinition&& other) noexcept;
  CudaGraphDefinition(const CudaGraphDefinition&) = delete;
  CudaGraphDefinition& operator=(const CudaGraphDefinition&) = delete;

  bool empty() const { return graph_ == nullptr; }
  cudaGraph_t get() const { return graph_; }
  // Destroys the held graph (failures are reported, never thrown).
  void reset() noexcept;
  // Takes ownership of `graph`, releasing the one held.
  void adopt(cudaGraph_t graph) noexcept;

 private:
  cudaGraph_t graph_ = nullptr;
};

class CudaGraphExecutable {
 public:
  CudaGraphExecutable() = default;
  ~CudaGraphExecutable();
  CudaGraphExecutable(CudaGraphExecutable&& other) noexcept;
  CudaGraphExecutable& operator=(CudaGraphExecutable&& other) noexcept;
  CudaGraphExecutable(const CudaGraphExecutable&) = delete;
  CudaGraphExecutable& operator=(const CudaGraphExecutable&) = delete;

  // Refreshes the parameters from a new capture of the same topology. Throws
  // std::logic_error when either handle is empty and std::runtime_error
  // "CUDA Graph executable update failed: ..." when the runtime refuses.
  void update(const CudaGraphDefinition& definition);
  // Throws std::logic_error on an empty executable; runtime failures abort.
  void upload(cudaStream_t stream);
  void launch(cudaStream_t stream);
  bool ready() const { return exec_ != nullptr; }

  void reset() noexcept;
  void adopt(cudaGraphExec_t exec) noexcept;

 private:
  cudaGraphExec_t exec_ = nullptr;
};

// Captures the work `body` enqueues on `stream` into `out` (releasing what
// `out` held first). A throwing body ends and discards the capture, leaves
// `out` empty and the stream out of capture mode, and rethrows.
void capture_decode_graph(CudaGraphDefinition& out, cudaStream_t stream,
                          const std::function<void()>& body);

// Instantiates `definition` into `out` (releasing what `out` held first).
// Throws std::logic_error for an empty definition.
void instantiate_decode_graph(CudaGraphExecutable& out, const CudaGraphDefinition& definition);

}  // namespace drelix
