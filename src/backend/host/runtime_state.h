// Internal state of the host device runtime: the objects behind the opaque
// handles, the process-wide registries and the helpers every runtime entry
// point uses (fault injection, call log, last error, stream execution).
//
// Locking: `state_mutex()` guards every field below unless stated otherwise
// and is never held while work runs. `exec_mutex()` (recursive) is held by the
// thread that runs stream work, so work items execute one at a time, in the
// order of their streams, like kernels on one device. Lock order: exec, then
// state.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/host_control.h"
#include "device/runtime.h"

namespace drelix::host::detail {

// A name kept for the life of the process, one copy per distinct text: names
// compare by address, and a node or log record that holds one allocates
// nothing for it.
using InternedName = const std::string*;
InternedName intern(const char* text);

// What a graph node does; graph update compares kinds (and the names of
// copies and memsets).
enum class NodeKind { kWork, kMemcpy, kMemset };

struct Node {
  NodeKind kind = NodeKind::kWork;
  InternedName name = nullptr;
  std::uint64_t signature = 0;  // e.g. the copy direction; must match for update
  std::function<void()> run;
};

// One stream capture in progress.
struct Capture {
  std::thread::id owner;
  cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
  bool invalidated = false;
  std::vector<Node> nodes;
};

}  // namespace drelix::host::detail

struct CUstream_st {
  unsigned flags = 0;
  std::deque<drelix::host::detail::Node> queue;
  bool busy = false;  // one of its items is executing
  std::shared_ptr<drelix::host::detail::Capture> capture;
};

struct CUevent_st {
  unsigned flags = 0;
  std::uint64_t recorded = 0;                  // generation of the latest record, 0 = never
  std::uint64_t completed = 0;                 // latest generation whose record has run
  CUstream_st* stream = nullptr;               // stream of the latest record
  bool captured = false;                       // latest record was made in a capture
  std::chrono::steady_clock::time_point time;  // when `completed` ran
};

struct CUgraph_st {
  std::vector<drelix::host::detail::Node> nodes;
};

struct CUgraphExec_st {
  // Replaced as a whole by an update, so a launch already queued keeps the
  // nodes it was launched with.
  std::shared_ptr<const std::vector<drelix::host::detail::Node>> nodes;
};

namespace drelix::host::detail {

std::mutex& state_mutex();
std::recursive_mutex& exec_mutex();

// --- entry-point helpers -------------------------------------------------

// The code an armed fault gives this call of `function`, or cudaSuccess.
cudaError_t injected_fault(const char* function);
// Logs the call, records a failure as the thread's last error, returns status.
cudaError_t finish(const char* function, std::initializer_list<std::uint64_t> args, cudaError_t status);
cudaError_t finish(InternedName function, std::initializer_list<std::uint64_t> args, cudaError_t status);
// finish's log record alone (no last error). Requires the state mutex.
void log_call_locked(InternedName function, std::initializer_list<std::uint64_t> args, cudaError_t status);
// The calling thread's last error; `reset` clears it.
cudaError_t take_last_error(bool reset);
void set_last_error(cudaError_t error);
template <class T>
std::uint64_t arg(T* pointer) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// --- settings (state mutex) ----------------------------------------------

struct Settings {
  StreamMode mode = StreamMode::kEager;
  int device_count = 1;
  int multiprocessor_count = 170;
  std::size_t total_memory = std::size_t{32} << 30;
  bool log_enabled = true;
};
Settings& settings();
// The flags set by cudaSetDeviceFlags (0 until set).
unsigned& device_flags();

// --- streams and events ----------------------------------------------------

// The stream object of a handle (null handle: the legacy default stream), or
// null when the handle is not a live stream. Requires the state mutex.
CUstream_st* find_stream(cudaStream_t handle);
// The live event of a handle or null. Requires the state mutex.
std::shared_ptr<CUevent_st> find_event(cudaEvent_t handle);
std::vector<CUstream_st*> all_streams();  // requires the state mutex

// Puts a node on a stream: appended to its capture when capturing, else queued
// and, in eager mode, run at once. Returns cudaErrorStreamCaptureInvalidated
// when the capture was invalidated.
cudaError_t submit(CUstream_st* stream, Node node);
// submit's part under the state mutex (required): appends or queues the
// node; `eager` says whether the caller must drain the stream once the mutex
// is released.
cudaError_t submit_locked(CUstream_st* stream, Node node, bool& eager);

// Runs the stream's queued work (takes the exec mutex).
void drain_stream(CUstream_st* stream);
// Runs work until the event's generation `generation`, recorded on `stream`,
// has completed.
void complete_event(const std::shared_ptr<CUevent_st>& event, std::uint64_t generation, CUstream_st* stream);
void drain_everything();

// --- capture ---------------------------------------------------------------

// When the calling thread may not make a potentially unsafe call because of
// a capture in progress, invalidates the captures concerned and returns
// cudaErrorStreamCaptureUnsupported; else cudaSuccess. Requires the state
// mutex.
cudaError_t check_unsafe_call_locked();
void register_capture(const std::shared_ptr<Capture>& capture);    // state mutex
void unregister_capture(const std::shared_ptr<Capture>& capture);  // state mutex

// --- memory ------------------------------------------------------------------

enum class MemoryKind { kPageable, kDevice, kPinned, kOutOfBounds };
// Where [address, address + bytes) lies: inside one device or pinned
// allocation, in ordinary host memory, or starting inside an allocation and
// running past its end. Requires the state mutex.
MemoryKind locate(const void* address, std::size_t bytes);
std::size_t& device_bytes_in_use();  // requires the state mutex

}  // namespace drelix::host::detail
