#include "core/decode_graph.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/cuda_check.h"
#include "runtime/engine/public/trace.h"

namespace drelix {
namespace {

void destroy_graph(cudaGraph_t graph) noexcept {
  if (graph != nullptr) report_cuda_cleanup_failure("cudaGraphDestroy", cudaGraphDestroy(graph));
}

void destroy_exec(cudaGraphExec_t exec) noexcept {
  if (exec != nullptr) report_cuda_cleanup_failure("cudaGraphExecDestroy", cudaGraphExecDestroy(exec));
}

}  // namespace

CudaGraphDefinition::~CudaGraphDefinition() { reset(); }

CudaGraphDefinition::CudaGraphDefinition(CudaGraphDefinition&& other) noexcept
    : graph_(std::exchange(other.graph_, nullptr)) {}

CudaGraphDefinition& CudaGraphDefinition::operator=(CudaGraphDefinition&& other) noexcept {
  if (this != &other) adopt(std::exchange(other.graph_, nullptr));
  return *this;
}

void CudaGraphDefinition::reset() noexcept { destroy_graph(std::exchange(graph_, nullptr)); }

void CudaGraphDefinition::adopt(cudaGraph_t graph) noexcept {
  reset();
  graph_ = graph;
}

CudaGraphExecutable::~CudaGraphExecutable() { reset(); }

CudaGraphExecutable::CudaGraphExecutable(CudaGraphExecutable&& other) noexcept
    : exec_(std::exchange(other.exec_, nullptr)) {}

CudaGraphExecutable& CudaGraphExecutable::operator=(CudaGraphExecutable&& other) noexcept {
  if (this != &other) adopt(std::exchange(other.exec_, nullptr));
  return *this;
}

void CudaGraphExecutable::reset() noexcept { destroy_exec(std::exchange(exec_, nullptr)); }

void CudaGraphExecutable::adopt(cudaGraphExec_t exec) noexcept {
  reset();
  exec_ = exec;
}

void capture_decode_graph(CudaGraphDefinition& out, cudaStream_t stream,
                          const std::function<void()>& body) {
  const TraceRange range(TraceMessage::CudaGraphCapture, TraceCategory::CudaGraph);
  out.reset();
  CUDA_CHECK(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal));
  try {
    body();
  } catch (...) {
    cudaGraph_t discarded = nullptr;
    report_cuda_cleanup_failure("cudaStreamEndCapture(discard)", cudaStreamEndCapture(stream, &discarded));
    destroy_graph(discarded);
    // The failure was reported above; left as the thread's last error it
    // would fail the next kernel launch's check on this thread.
    static_cast<void>(cudaGetLastError());
    throw;
  }
  cudaGraph_t graph = nullptr;
  const cudaError_t err = cudaStreamEndCapture(stream, &graph);
  if (err != cudaSuccess) {
    destroy_graph(graph);
    CUDA_CHECK(err);
  }
  out.adopt(graph);
}

void instantiate_decode_graph(CudaGraphExecutable& out, const CudaGraphDefinition& definition) {
  const TraceRange range(TraceMessage::CudaGraphInstantiate, TraceCategory::CudaGraph);
  if (definition.empty()) {
    throw std::logic_error("cannot instantiate an empty CUDA Graph definition");
  }
  out.reset();
  cudaGraphExec_t exec = nullptr;
  const cudaError_t err = cudaGraphInstantiate(&exec, definition.get(), 0);
  if (err != cudaSuccess) {
    destroy_exec(exec);
    CUDA_CHECK(err);
  }
  out.adopt(exec);
}

void CudaGraphExecutable::update(const CudaGraphDefinition& definition) {
  const TraceRange range(TraceMessage::CudaGraphUpdate, TraceCategory::CudaGraph);
  if (exec_ == nullptr || definition.empty()) {
    throw std::logic_error("CUDA Graph update requires a definition and executable");
  }
  cudaGraphExecUpdateResultInfo info{};
  const cudaError_t err = cudaGraphExecUpdate(exec_, definition.get(), &info);
  if (err != cudaSuccess || info.result != cudaGraphExecUpdateSuccess) {
    // The caller recovers from a failed update (by instantiating again); the
    // refusal must not stay behind as the thread's last error, where the next
    // kernel launch's check would take it for a launch failure.
    static_cast<void>(cudaGetLastError());
    throw std::runtime_error(std::string("CUDA Graph executable update failed: ") +
                             cudaGetErrorName(err) + " (update result " +
                             std::to_string(static_cast<int>(info.result)) + ")");
  }
}

void CudaGraphExecutable::upload(cudaStream_t stream) {
  const TraceRange range(TraceMessage::CudaGraphUpload, TraceCategory::CudaGraph);
  if (exec_ == nullptr) throw std::logic_error("cannot upload an empty CUDA Graph executable");
  CUDA_CHECK(cudaGraphUpload(exec_, stream));
}

void CudaGraphExecutable::launch(cudaStream_t stream) {
  const TraceRange range(TraceMessage::CudaGraphLaunch, TraceCategory::CudaGraph);
  if (exec_ == nullptr) throw std::logic_error("cannot launch an empty CUDA Graph executable");
  CUDA_CHECK(cudaGraphLaunch(exec_, stream));
}

}  // namespace drelix
