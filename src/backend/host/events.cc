// Events: record, query, synchronize, cross-stream waits and elapsed time.
#include <map>

#include "backend/host/runtime_state.h"

namespace drelix::host::detail {
namespace {

std::map<CUevent_st*, std::shared_ptr<CUevent_st>>& events() {
  static std::map<CUevent_st*, std::shared_ptr<CUevent_st>> map;
  return map;
}

constexpr unsigned kEventFlagMask = 0x07;  // blocking sync, disable timing, interprocess

}  // namespace

std::shared_ptr<CUevent_st> find_event(cudaEvent_t handle) {
  auto it = events().find(handle);
  return it == events().end() ? nullptr : it->second;
}

}  // namespace drelix::host::detail

using namespace drelix::host::detail;

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  cudaError_t status = injected_fault("cudaEventCreateWithFlags");
  cudaEvent_t created = nullptr;
  if (status == cudaSuccess && (event == nullptr || (flags & ~kEventFlagMask) != 0)) {
    status = cudaErrorInvalidValue;
  }
  if (status == cudaSuccess) {
    auto object = std::make_shared<CUevent_st>();
    object->flags = flags;
    created = object.get();
    std::lock_guard lock(state_mutex());
    events().emplace(created, std::move(object));
    *event = created;
  }
  return finish("cudaEventCreateWithFlags", {arg(created), flags}, status);
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
  cudaError_t status = injected_fault("cudaEventCreate");
  cudaEvent_t created = nullptr;
  if (status == cudaSuccess && event == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    auto object = std::make_shared<CUevent_st>();
    created = object.get();
    std::lock_guard lock(state_mutex());
    events().emplace(created, std::move(object));
    *event = created;
  }
  return finish("cudaEventCreate", {arg(created)}, status);
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  cudaError_t status = injected_fault("cudaEventDestroy");
  if (status == cudaSuccess) {
    // A record still pending keeps the object alive through its node.
    std::lock_guard lock(state_mutex());
    if (events().erase(event) == 0) status = cudaErrorInvalidResourceHandle;
  }
  return finish("cudaEventDestroy", {arg(event)}, status);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaEventRecord");
  std::shared_ptr<CUevent_st> object;
  CUstream_st* target = nullptr;
  std::uint64_t generation = 0;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    object = find_event(event);
    target = find_stream(stream);
    if (object == nullptr || target == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (target->capture) {
      // Inside a capture the record only orders captured work; it is not a
      // node and completes nothing at replay.
      if (target->capture->invalidated) {
        status = cudaErrorStreamCaptureInvalidated;
      } else {
        object->captured = true;
        object->stream = target;
      }
      target = nullptr;
    } else {
      generation = ++object->recorded;
      object->stream = target;
      object->captured = false;
    }
  }
  if (status == cudaSuccess && target != nullptr) {
    Node node{NodeKind::kWork, intern("cudaEventRecord"), 0, [object, generation] {
                std::lock_guard lock(state_mutex());
                if (object->completed < generation) {
                  object->completed = generation;
                  object->time = std::chrono::steady_clock::now();
                }
              }};
    finish("cudaEventRecord", {arg(event), arg(stream)}, status);
    return submit(target, std::move(node));
  }
  return finish("cudaEventRecord", {arg(event), arg(stream)}, status);
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  cudaError_t status = injected_fault("cudaEventQuery");
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    auto object = find_event(event);
    if (object == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (object->captured) {
      status = cudaErrorCapturedEvent;
    } else if (object->completed < object->recorded) {
      status = cudaErrorNotReady;
    }
  }
  return finish("cudaEventQuery", {arg(event)}, status);
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  cudaError_t status = injected_fault("cudaEventSynchronize");
  std::shared_ptr<CUevent_st> object;
  std::uint64_t generation = 0;
  CUstream_st* source = nullptr;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    object = find_event(event);
    if (object == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (object->captured) {
      status = cudaErrorCapturedEvent;
    } else if ((status = check_unsafe_call_locked()) == cudaSuccess) {
      generation = object->recorded;
      source = object->stream;
    }
  }
  if (status == cudaSuccess && generation > 0) complete_event(object, generation, source);
  return finish("cudaEventSynchronize", {arg(event)}, status);
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  cudaError_t status = injected_fault("cudaStreamWaitEvent");
  std::shared_ptr<CUevent_st> object;
  CUstream_st* target = nullptr;
  CUstream_st* source = nullptr;
  std::uint64_t generation = 0;
  if (status == cudaSuccess && flags > 1) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    object = find_event(event);
    target = find_stream(stream);
    if (object == nullptr || target == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (target->capture) {
      // Only waits inside the same capture sequence are ordered by capture;
      // a dependency on uncaptured work cannot be part of the graph.
      if (target->capture->invalidated) {
        status = cudaErrorStreamCaptureInvalidated;
      } else if (!(object->captured && object->stream == target) && object->recorded != 0) {
        target->capture->invalidated = true;
        status = cudaErrorStreamCaptureIsolation;
      }
      target = nullptr;
    } else if (object->captured) {
      // Joining another stream into a capture is not supported here.
      status = cudaErrorNotSupported;
    } else {
      generation = object->recorded;
      source = object->stream;
    }
  }
  if (status == cudaSuccess && target != nullptr && generation > 0) {
    finish("cudaStreamWaitEvent", {arg(stream), arg(event), flags}, status);
    Node node{NodeKind::kWork, intern("cudaStreamWaitEvent"), 0,
              [object, generation, source] { complete_event(object, generation, source); }};
    return submit(target, std::move(node));
  }
  return finish("cudaStreamWaitEvent", {arg(stream), arg(event), flags}, status);
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  cudaError_t status = injected_fault("cudaEventElapsedTime");
  float result = 0.0f;
  if (status == cudaSuccess && ms == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    auto first = find_event(start);
    auto second = find_event(end);
    if (first == nullptr || second == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (first->captured || second->captured) {
      status = cudaErrorCapturedEvent;
    } else if (((first->flags | second->flags) & cudaEventDisableTiming) != 0 || first->recorded == 0 ||
               second->recorded == 0) {
      status = cudaErrorInvalidResourceHandle;
    } else if (first->completed < first->recorded || second->completed < second->recorded) {
      status = cudaErrorNotReady;
    } else {
      result = std::chrono::duration<float, std::milli>(second->time - first->time).count();
      *ms = result;
    }
  }
  return finish("cudaEventElapsedTime", {arg(start), arg(end)}, status);
}
