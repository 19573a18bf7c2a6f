// Streams as in-order work queues, their execution, and the stream controls
// of host_control.h.
#include <map>
#include <stdexcept>

#include "backend/host/runtime_state.h"

namespace drelix::host::detail {
namespace {

struct Registry {
  CUstream_st legacy;
  std::map<CUstream_st*, std::unique_ptr<CUstream_st>> streams;
  std::vector<std::shared_ptr<Capture>> captures;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Runs the first queued node of the stream; false when the queue is empty.
bool run_one(CUstream_st* stream) {
  Node node;
  {
    std::lock_guard lock(state_mutex());
    if (stream->queue.empty()) return false;
    if (stream->busy) {
      throw std::logic_error("host device runtime: stream work waits on its own stream");
    }
    node = std::move(stream->queue.front());
    stream->queue.pop_front();
    stream->busy = true;
  }
  struct Release {
    CUstream_st* stream;
    ~Release() {
      std::lock_guard lock(state_mutex());
      stream->busy = false;
    }
  } release{stream};
  if (node.run) node.run();
  return true;
}

}  // namespace

CUstream_st* find_stream(cudaStream_t handle) {
  Registry& r = registry();
  if (handle == nullptr) return &r.legacy;
  auto it = r.streams.find(handle);
  return it == r.streams.end() ? nullptr : it->second.get();
}

std::vector<CUstream_st*> all_streams() {
  Registry& r = registry();
  std::vector<CUstream_st*> result{&r.legacy};
  for (auto& entry : r.streams) result.push_back(entry.second.get());
  return result;
}

cudaError_t submit_locked(CUstream_st* stream, Node node, bool& eager) {
  eager = false;
  if (stream->capture) {
    if (stream->capture->invalidated) return cudaErrorStreamCaptureInvalidated;
    stream->capture->nodes.push_back(std::move(node));
    return cudaSuccess;
  }
  stream->queue.push_back(std::move(node));
  eager = settings().mode == StreamMode::kEager;
  return cudaSuccess;
}

cudaError_t submit(CUstream_st* stream, Node node) {
  bool eager = false;
  {
    std::lock_guard lock(state_mutex());
    const cudaError_t status = submit_locked(stream, std::move(node), eager);
    if (status != cudaSuccess) return status;
  }
  if (eager) drain_stream(stream);
  return cudaSuccess;
}

void drain_stream(CUstream_st* stream) {
  std::lock_guard exec(exec_mutex());
  {
    // Work enqueued by the stream's own running item runs after it returns.
    std::lock_guard lock(state_mutex());
    if (stream->busy) return;
  }
  while (run_one(stream)) {
  }
}

void complete_event(const std::shared_ptr<CUevent_st>& event, std::uint64_t generation, CUstream_st* stream) {
  std::lock_guard exec(exec_mutex());
  for (;;) {
    {
      std::lock_guard lock(state_mutex());
      if (event->completed >= generation) return;
    }
    if (!run_one(stream)) {
      throw std::logic_error("host device runtime: event record missing from its stream");
    }
  }
}

void drain_everything() {
  std::lock_guard exec(exec_mutex());
  for (;;) {
    std::vector<CUstream_st*> pending;
    {
      std::lock_guard lock(state_mutex());
      for (CUstream_st* s : all_streams()) {
        if (!s->queue.empty() && !s->busy) pending.push_back(s);
      }
    }
    if (pending.empty()) return;
    for (CUstream_st* s : pending) drain_stream(s);
  }
}

cudaError_t check_unsafe_call_locked() {
  cudaError_t status = cudaSuccess;
  const auto self = std::this_thread::get_id();
  for (auto& capture : registry().captures) {
    const bool own = capture->owner == self && capture->mode != cudaStreamCaptureModeRelaxed;
    const bool global = capture->owner != self && capture->mode == cudaStreamCaptureModeGlobal;
    if (own || global) {
      capture->invalidated = true;
      status = cudaErrorStreamCaptureUnsupported;
    }
  }
  return status;
}

void register_capture(const std::shared_ptr<Capture>& capture) { registry().captures.push_back(capture); }

void unregister_capture(const std::shared_ptr<Capture>& capture) {
  auto& list = registry().captures;
  std::erase(list, capture);
}

}  // namespace drelix::host::detail

using namespace drelix::host::detail;

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  cudaError_t status = injected_fault("cudaStreamCreateWithFlags");
  cudaStream_t created = nullptr;
  if (status == cudaSuccess && (stream == nullptr || (flags & ~1u) != 0)) {
    status = cudaErrorInvalidValue;
  }
  if (status == cudaSuccess) {
    auto object = std::make_unique<CUstream_st>();
    object->flags = flags;
    created = object.get();
    std::lock_guard lock(state_mutex());
    registry().streams.emplace(created, std::move(object));
  }
  if (status == cudaSuccess) *stream = created;
  return finish("cudaStreamCreateWithFlags", {arg(created), flags}, status);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  cudaError_t status = injected_fault("cudaStreamCreate");
  if (status != cudaSuccess) return finish("cudaStreamCreate", {0}, status);
  return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaStreamDestroy");
  CUstream_st* object = nullptr;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    object = stream == nullptr ? nullptr : find_stream(stream);
    if (object == nullptr) status = cudaErrorInvalidResourceHandle;
  }
  if (status == cudaSuccess) {
    // Work already enqueued completes before the stream's resources go.
    drain_stream(object);
    std::lock_guard lock(state_mutex());
    if (object->capture) unregister_capture(object->capture);
    registry().streams.erase(object);
  }
  return finish("cudaStreamDestroy", {arg(stream)}, status);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaStreamSynchronize");
  CUstream_st* object = nullptr;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    object = find_stream(stream);
    if (object == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (object->capture) {
      object->capture->invalidated = true;
      status = cudaErrorStreamCaptureUnsupported;
    } else {
      // Waiting on another stream is no safer while this thread captures.
      status = check_unsafe_call_locked();
    }
  }
  if (status == cudaSuccess) drain_stream(object);
  return finish("cudaStreamSynchronize", {arg(stream)}, status);
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaStreamQuery");
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    CUstream_st* object = find_stream(stream);
    if (object == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (object->capture) {
      object->capture->invalidated = true;
      status = cudaErrorStreamCaptureUnsupported;
    } else if (!object->queue.empty() || object->busy) {
      status = cudaErrorNotReady;
    }
  }
  return finish("cudaStreamQuery", {arg(stream)}, status);
}

namespace drelix::host {

void drain(cudaStream_t stream) {
  CUstream_st* object = nullptr;
  {
    std::lock_guard lock(detail::state_mutex());
    object = detail::find_stream(stream);
  }
  if (object == nullptr) throw std::invalid_argument("drain: unknown stream");
  detail::drain_stream(object);
}

void drain_all() { detail::drain_everything(); }

std::size_t pending_work(cudaStream_t stream) {
  std::lock_guard lock(detail::state_mutex());
  CUstream_st* object = detail::find_stream(stream);
  if (object == nullptr) throw std::invalid_argument("pending_work: unknown stream");
  return object->queue.size();
}

cudaError_t enqueue(cudaStream_t stream, std::function<void()> work, const char* name) {
  cudaError_t status = detail::injected_fault(name);
  if (status != cudaSuccess) return detail::finish(name, {detail::arg(stream)}, status);
  // Every operation's launch comes here: the stream lookup, the log record
  // and the queueing share one hold of the state mutex.
  const detail::InternedName interned = detail::intern(name);
  CUstream_st* object = nullptr;
  bool eager = false;
  {
    std::lock_guard lock(detail::state_mutex());
    object = detail::find_stream(stream);
    if (object == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (object->capture && object->capture->invalidated) {
      status = cudaErrorStreamCaptureInvalidated;
    } else {
      // Logged before it runs, so the log keeps enqueue order in eager mode.
      detail::log_call_locked(interned, {detail::arg(stream)}, cudaSuccess);
      status = detail::submit_locked(
          object, detail::Node{detail::NodeKind::kWork, interned, 0, std::move(work)}, eager);
    }
  }
  if (status != cudaSuccess) return detail::finish(interned, {detail::arg(stream)}, status);
  if (eager) detail::drain_stream(object);
  return cudaSuccess;
}

}  // namespace drelix::host
