// Controls of the host device runtime that only tests and the host backend
// use: the stream execution mode, draining, fault injection, the call log,
// the simulated device's settable properties, and `enqueue`, through which the
// host reference implementations of GPU operations put their work on a stream.
//
// All functions are thread-safe. Settings are process-wide; tests that change
// them restore the defaults with `reset_controls`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/runtime.h"

namespace drelix::host {

// Eager: work runs on the calling thread as soon as it is enqueued (after the
// stream's earlier work). Deferred: work waits in its stream until a stream or
// event synchronisation, a pageable device-to-host copy or `drain`; an event
// query never runs work. Deferred mode makes ordering contracts observable.
enum class StreamMode { kEager, kDeferred };

void set_stream_mode(StreamMode mode);
StreamMode stream_mode();

// Runs the pending work of one stream (null: the legacy default stream), or of
// every stream. Work that throws propagates out of the call that runs it; the
// throwing item is removed from its stream first.
void drain(cudaStream_t stream);
void drain_all();
// Number of work items waiting in a stream.
std::size_t pending_work(cudaStream_t stream);

// Puts work on a stream in stream order: run now (eager), queued (deferred) or
// recorded as a graph node while the stream is capturing. `name` identifies
// the work in the call log and in graph topology comparison; graph update
// treats nodes with the same name as the same function. Returns the status a
// kernel launch would report (e.g. a capture that was invalidated); callers
// check it as they check a launch.
cudaError_t enqueue(cudaStream_t stream, std::function<void()> work, const char* name);

// Fault injection: the `nth` call (1-based, counted from now) of the runtime
// function `function` (its CUDA name, e.g. "cudaStreamCreateWithFlags")
// returns `code` without any effect. Several injections may be armed at once;
// each fires once.
void inject_fault(const std::string& function, int nth, cudaError_t code);
void clear_faults();

// One logged runtime call. `args` holds the arguments in signature order:
// pointers and handles as addresses, sizes, flags and enums as integers;
// output parameters are logged as the value written (0 when the call failed).
// `enqueue` logs its name with the stream as its only argument.
struct CallRecord {
  std::string function;
  std::vector<std::uint64_t> args;
  cudaError_t result = cudaSuccess;
};

// The log holds the latest calls only: at most this many, and when it is
// full its older half is dropped, so a long-running process keeps it small.
inline constexpr std::size_t kCallLogCapacity = 4096;

std::vector<CallRecord> call_log();
void clear_call_log();
void set_call_log_enabled(bool enabled);

// Simulated device properties.
void set_multiprocessor_count(int count);  // default 170
void set_device_count(int count);          // default 1
void set_total_memory(std::size_t bytes);  // default 32 GiB

// Restores every setting above to its default, clears faults and the log.
// Requires that no stream holds pending work.
void reset_controls();

}  // namespace drelix::host
