// Stream capture into graphs, instantiation, update, upload and launch.
//
// A capture records the nodes (work, copies, memsets) submitted to the stream
// instead of queuing them. A launch replays the executable's nodes in stream
// order; copies from pinned memory read it again at every replay. Update keeps
// the executable's topology and takes the new graph's parameters: the node
// count, the node kinds and the copy directions must match; a work node may
// change its function, as a kernel node may on the device (a decode graph
// whose context segment selects another attention kernel updates so).
#include <map>

#include "backend/host/runtime_state.h"

namespace drelix::host::detail {
namespace {

struct GraphRegistry {
  std::map<CUgraph_st*, std::unique_ptr<CUgraph_st>> graphs;
  std::map<CUgraphExec_st*, std::unique_ptr<CUgraphExec_st>> execs;
};

GraphRegistry& graph_registry() {
  static GraphRegistry r;
  return r;
}

CUgraph_st* find_graph(cudaGraph_t handle) {
  auto it = graph_registry().graphs.find(handle);
  return it == graph_registry().graphs.end() ? nullptr : it->second.get();
}

CUgraphExec_st* find_exec(cudaGraphExec_t handle) {
  auto it = graph_registry().execs.find(handle);
  return it == graph_registry().execs.end() ? nullptr : it->second.get();
}

cudaGraphExecUpdateResult compare_topology(const std::vector<Node>& current, const std::vector<Node>& next) {
  if (current.size() != next.size()) return cudaGraphExecUpdateErrorTopologyChanged;
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (current[i].kind != next[i].kind) return cudaGraphExecUpdateErrorNodeTypeChanged;
    if (current[i].kind != NodeKind::kWork && current[i].name != next[i].name) {
      return cudaGraphExecUpdateErrorFunctionChanged;
    }
    if (current[i].signature != next[i].signature) return cudaGraphExecUpdateErrorParametersChanged;
  }
  return cudaGraphExecUpdateSuccess;
}

}  // namespace
}  // namespace drelix::host::detail

using namespace drelix::host::detail;

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
  cudaError_t status = injected_fault("cudaStreamBeginCapture");
  if (status == cudaSuccess && static_cast<unsigned>(mode) > cudaStreamCaptureModeRelaxed) {
    status = cudaErrorInvalidValue;
  }
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    CUstream_st* target = find_stream(stream);
    if (target == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (stream == nullptr) {
      status = cudaErrorStreamCaptureUnsupported;  // the legacy stream cannot be captured
    } else if (target->capture) {
      status = cudaErrorIllegalState;
    } else {
      auto capture = std::make_shared<Capture>();
      capture->owner = std::this_thread::get_id();
      capture->mode = mode;
      target->capture = capture;
      register_capture(capture);
    }
  }
  return finish("cudaStreamBeginCapture", {arg(stream), std::uint64_t(mode)}, status);
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph) {
  cudaError_t status = injected_fault("cudaStreamEndCapture");
  cudaGraph_t created = nullptr;
  if (status == cudaSuccess && graph == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    CUstream_st* target = find_stream(stream);
    if (target == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (!target->capture) {
      status = cudaErrorIllegalState;
    } else if (target->capture->mode != cudaStreamCaptureModeRelaxed &&
               target->capture->owner != std::this_thread::get_id()) {
      status = cudaErrorStreamCaptureWrongThread;
    } else {
      std::shared_ptr<Capture> capture = std::move(target->capture);
      target->capture.reset();
      unregister_capture(capture);
      if (capture->invalidated) {
        status = cudaErrorStreamCaptureInvalidated;
      } else {
        auto object = std::make_unique<CUgraph_st>();
        object->nodes = std::move(capture->nodes);
        created = object.get();
        graph_registry().graphs.emplace(created, std::move(object));
      }
    }
    if (graph != nullptr && status != cudaErrorStreamCaptureWrongThread) *graph = created;
  }
  return finish("cudaStreamEndCapture", {arg(stream), arg(created)}, status);
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* capture_status) {
  cudaError_t status = injected_fault("cudaStreamIsCapturing");
  cudaStreamCaptureStatus result = cudaStreamCaptureStatusNone;
  if (status == cudaSuccess && capture_status == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    CUstream_st* target = find_stream(stream);
    if (target == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else {
      if (target->capture) {
        result =
            target->capture->invalidated ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive;
      }
      *capture_status = result;
    }
  }
  return finish("cudaStreamIsCapturing", {arg(stream), std::uint64_t(result)}, status);
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  cudaError_t status = injected_fault("cudaGraphDestroy");
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    if (graph_registry().graphs.erase(graph) == 0) status = cudaErrorInvalidResourceHandle;
  }
  return finish("cudaGraphDestroy", {arg(graph)}, status);
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* graph_exec, cudaGraph_t graph, unsigned long long flags) {
  cudaError_t status = injected_fault("cudaGraphInstantiate");
  cudaGraphExec_t created = nullptr;
  constexpr unsigned long long kKnownFlags = 0x0f;  // auto-free, upload, device launch, priority
  if (status == cudaSuccess && (graph_exec == nullptr || (flags & ~kKnownFlags) != 0)) {
    status = cudaErrorInvalidValue;
  }
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    CUgraph_st* source = find_graph(graph);
    if (source == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else {
      auto object = std::make_unique<CUgraphExec_st>();
      object->nodes = std::make_shared<const std::vector<Node>>(source->nodes);
      created = object.get();
      graph_registry().execs.emplace(created, std::move(object));
      *graph_exec = created;
    }
  }
  return finish("cudaGraphInstantiate", {arg(created), arg(graph), flags}, status);
}

cudaError_t cudaGraphExecUpdate(cudaGraphExec_t graph_exec, cudaGraph_t graph,
                                cudaGraphExecUpdateResultInfo* result_info) {
  cudaError_t status = injected_fault("cudaGraphExecUpdate");
  cudaGraphExecUpdateResult result = cudaGraphExecUpdateError;
  if (status == cudaSuccess && result_info == nullptr) status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    CUgraphExec_st* exec = find_exec(graph_exec);
    CUgraph_st* source = find_graph(graph);
    if (exec == nullptr || source == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else {
      result = compare_topology(*exec->nodes, source->nodes);
      if (result == cudaGraphExecUpdateSuccess) {
        // Launches already queued keep the nodes they were launched with.
        exec->nodes = std::make_shared<const std::vector<Node>>(source->nodes);
      } else {
        status = cudaErrorGraphExecUpdateFailure;
      }
    }
  }
  if (result_info != nullptr) *result_info = cudaGraphExecUpdateResultInfo{result, nullptr, nullptr};
  return finish("cudaGraphExecUpdate", {arg(graph_exec), arg(graph), std::uint64_t(result)}, status);
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t graph_exec) {
  cudaError_t status = injected_fault("cudaGraphExecDestroy");
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    if (graph_registry().execs.erase(graph_exec) == 0) status = cudaErrorInvalidResourceHandle;
  }
  return finish("cudaGraphExecDestroy", {arg(graph_exec)}, status);
}

cudaError_t cudaGraphUpload(cudaGraphExec_t graph_exec, cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaGraphUpload");
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    if (find_exec(graph_exec) == nullptr || find_stream(stream) == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    }
  }
  return finish("cudaGraphUpload", {arg(graph_exec), arg(stream)}, status);
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t graph_exec, cudaStream_t stream) {
  cudaError_t status = injected_fault("cudaGraphLaunch");
  CUstream_st* target = nullptr;
  std::shared_ptr<const std::vector<Node>> nodes;
  if (status == cudaSuccess) {
    std::lock_guard lock(state_mutex());
    CUgraphExec_st* exec = find_exec(graph_exec);
    target = find_stream(stream);
    if (exec == nullptr || target == nullptr) {
      status = cudaErrorInvalidResourceHandle;
    } else if (target->capture) {
      // Launching into a capture embeds the executable's nodes.
      if (target->capture->invalidated) {
        status = cudaErrorStreamCaptureInvalidated;
      } else {
        for (const Node& node : *exec->nodes) target->capture->nodes.push_back(node);
      }
      target = nullptr;
    } else {
      nodes = exec->nodes;
    }
  }
  finish("cudaGraphLaunch", {arg(graph_exec), arg(stream)}, status);
  if (status != cudaSuccess || target == nullptr) return status;
  status = submit(target, Node{NodeKind::kWork, intern("cudaGraphLaunch"), 0, [nodes] {
                                 for (const Node& node : *nodes) {
                                   if (node.run) node.run();
                                 }
                               }});
  if (status != cudaSuccess) set_last_error(status);
  return status;
}
