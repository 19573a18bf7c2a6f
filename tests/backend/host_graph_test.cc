// Stream capture and graphs of the host device runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/host_control.h"
#include "device/runtime.h"

namespace {

using drelix::host::StreamMode;

// Each test gets two streams and 256-byte device and pinned buffers, with the runtime controls
// reset before and after. Work is recorded on stream_ through capture(), the graph is instantiated
// into an executable, and launching that replays the work. After the reset, work runs as it is
// enqueued; a test that needs queued work switches to deferred mode itself.
class HostGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&other_, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&device_, 256), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned_, 256), cudaSuccess);
  }
  void TearDown() override {
    // A failed ASSERT can leave stream_ in capture mode, so an open capture is ended before the
    // drain and the destroy calls.
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    cudaStreamIsCapturing(stream_, &status);
    if (status != cudaStreamCaptureStatusNone) {
      cudaGraph_t g = nullptr;
      cudaStreamEndCapture(stream_, &g);
      // An invalidated capture yields no graph, so g may still be null here.
      if (g != nullptr) cudaGraphDestroy(g);
    }
    // Queued copies and memsets hold the addresses of device_ and pinned_, so they must run before
    // the buffers are freed.
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaFreeHost(pinned_), cudaSuccess);
    EXPECT_EQ(cudaFree(device_), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(other_), cudaSuccess);
    // The last error is sticky; reading it clears it, so that a provoked error does not reach the
    // next test.
    cudaGetLastError();
  }

  // Captures `body` and returns the graph (null when the capture failed).
  template <class Body>
  cudaGraph_t capture(Body body, cudaError_t expected_end = cudaSuccess) {
    // EXPECT is used here because a fatal gtest assertion cannot return from a function with a
    // result. The capture belongs to the calling thread, so begin, body and end must run on the
    // same one.
    EXPECT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    body();
    cudaGraph_t graph = nullptr;
    EXPECT_EQ(cudaStreamEndCapture(stream_, &graph), expected_end);
    // The caller owns the graph and must destroy it.
    return graph;
  }

  cudaStream_t stream_ = nullptr;
  cudaStream_t other_ = nullptr;  // never captured
  char* device_ = nullptr;
  char* pinned_ = nullptr;
};

TEST_F(HostGraphTest, CaptureRecordsWithoutRunningAndLaunchReplays) {
  int runs = 0;
  std::memset(pinned_, 'a', 8);
  // An ASSERT inside the lambda returns only from the lambda, so capture() still ends the capture.
  cudaGraph_t graph = capture([&] {
    ASSERT_EQ(drelix::host::enqueue(
                  stream_, [&] { ++runs; }, "count"),
              cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(device_, 0, 16, stream_), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(device_, pinned_, 8, cudaMemcpyHostToDevice, stream_), cudaSuccess);
  });
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(runs, 0);
  // Captured work goes into the graph and not into the stream's queue, so nothing is pending
  // either.
  EXPECT_EQ(drelix::host::pending_work(stream_), 0u);

  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  // The graph is destroyed before the first launch, so the executable must keep its own copy of
  // the nodes.
  ASSERT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  ASSERT_EQ(cudaGraphUpload(exec, stream_), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
  EXPECT_EQ(runs, 1);
  // Nodes replay in capture order: the memset clears 16 bytes, then the copy writes 'a' over the
  // first 8. The reverse order would leave zeros here.
  EXPECT_EQ(std::string(device_, 8), std::string(8, 'a'));

  // Pinned sources are read again at every replay.
  std::memset(pinned_, 'b', 8);
  ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(std::string(device_, 8), std::string(8, 'b'));
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  // A destroyed executable is recognised by its handle and refused.
  EXPECT_EQ(cudaGraphLaunch(exec, stream_), cudaErrorInvalidResourceHandle);
}

TEST_F(HostGraphTest, DeferredLaunchRunsInStreamOrder) {
  drelix::host::set_stream_mode(StreamMode::kDeferred);
  std::vector<int> order;
  cudaGraph_t graph = capture([&] {
    // The lambda holds a reference to order, which must therefore outlive each launch, not just
    // the capture.
    drelix::host::enqueue(
        stream_, [&] { order.push_back(2); }, "g");
  });
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
  drelix::host::enqueue(
      stream_, [&] { order.push_back(1); }, "before");
  // The launch takes its place in the queue between "before" and "after", so its node pushes 2
  // between 1 and 3.
  ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
  drelix::host::enqueue(
      stream_, [&] { order.push_back(3); }, "after");
  EXPECT_TRUE(order.empty());
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
}

TEST_F(HostGraphTest, UnsafeCallsFailAndInvalidateTheCapture) {
  std::vector<char> pageable(8, 'p');
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&event, cudaEventDisableTiming), cudaSuccess);
  cudaEvent_t other_event = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&other_event, cudaEventDisableTiming), cudaSuccess);
  // Recorded before any capture and on the uncaptured stream, so that the "event sync" case waits
  // on an ordinary event.
  ASSERT_EQ(cudaEventRecord(other_event, other_), cudaSuccess);
  struct Case {
    const char* what;
    std::function<cudaError_t()> call;
    cudaError_t code;
    // Tells calls that spoil the whole capture from one that fails but leaves it active.
    bool invalidates;
  };
  void* block = nullptr;
  const Case cases[] = {
      {"sync", [&] { return cudaStreamSynchronize(stream_); }, cudaErrorStreamCaptureUnsupported, true},
      {"query", [&] { return cudaStreamQuery(stream_); }, cudaErrorStreamCaptureUnsupported, true},
      {"other stream sync", [&] { return cudaStreamSynchronize(other_); }, cudaErrorStreamCaptureUnsupported,
       true},
      {"event sync", [&] { return cudaEventSynchronize(other_event); }, cudaErrorStreamCaptureUnsupported,
       true},
      {"malloc", [&] { return cudaMalloc(&block, 64); }, cudaErrorStreamCaptureUnsupported, true},
      {"host alloc", [&] { return cudaMallocHost(&block, 64); }, cudaErrorStreamCaptureUnsupported, true},
      {"device sync", [] { return cudaDeviceSynchronize(); }, cudaErrorStreamCaptureUnsupported, true},
      {"pageable copy",
       [&] { return cudaMemcpyAsync(device_, pageable.data(), 8, cudaMemcpyHostToDevice, stream_); },
       cudaErrorStreamCaptureUnsupported, true},
      {"captured event query",
       [&] {
         // Recording inside the capture makes this a captured event. Querying it fails, yet the
         // capture stays active and still ends with a graph.
         cudaEventRecord(event, stream_);
         return cudaEventQuery(event);
       },
       cudaErrorCapturedEvent, false},
  };
  for (const Case& c : cases) {
    // Beginning again on the same stream also shows that the previous case's end cleared the
    // invalidated state.
    ASSERT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    EXPECT_EQ(c.call(), c.code) << c.what;
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    ASSERT_EQ(cudaStreamIsCapturing(stream_, &status), cudaSuccess);
    EXPECT_EQ(status, c.invalidates ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive)
        << c.what;
    if (c.invalidates) {
      // Once invalidated, the capture refuses even work that it would otherwise record.
      EXPECT_EQ(drelix::host::enqueue(
                    stream_, [] {}, "late"),
                cudaErrorStreamCaptureInvalidated);
    }
    // Starts as a non-null dummy, so the null check below proves that the failing end call wrote
    // the pointer.
    cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(1);
    EXPECT_EQ(cudaStreamEndCapture(stream_, &graph),
              c.invalidates ? cudaErrorStreamCaptureInvalidated : cudaSuccess)
        << c.what;
    if (c.invalidates) {
      EXPECT_EQ(graph, nullptr);
    } else {
      cudaGraphDestroy(graph);
    }
    cudaGetLastError();
  }
  // The stream left capture mode and runs ordinary work again.
  bool ran = false;
  EXPECT_EQ(drelix::host::enqueue(
                stream_, [&] { ran = true; }, "after"),
            cudaSuccess);
  // Checked without synchronising, as the stream is in eager mode.
  EXPECT_TRUE(ran);
  cudaEventDestroy(event);
  cudaEventDestroy(other_event);
}

TEST_F(HostGraphTest, ThreadLocalCaptureLeavesOtherThreadsAlone) {
  ASSERT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  // Both results start as an error that neither check expects, so a call that never ran cannot
  // pass.
  cudaError_t other_malloc = cudaErrorUnknown;
  cudaError_t other_end = cudaErrorUnknown;
  std::thread other([&] {
    void* block = nullptr;
    // Thread-local mode restricts the capturing thread alone: the same allocation there would fail
    // and invalidate the capture.
    other_malloc = cudaMalloc(&block, 64);
    cudaFree(block);
    cudaGraph_t graph = nullptr;
    other_end = cudaStreamEndCapture(stream_, &graph);
  });
  other.join();
  EXPECT_EQ(other_malloc, cudaSuccess);
  EXPECT_EQ(other_end, cudaErrorStreamCaptureWrongThread);
  // A second begin is refused without harming the open capture, which ends normally below.
  EXPECT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaErrorIllegalState);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);
  // A capture with no work still gives a graph, just an empty one.
  EXPECT_NE(graph, nullptr);
  cudaGraphDestroy(graph);
  EXPECT_EQ(cudaStreamEndCapture(stream_, &graph), cudaErrorIllegalState);
}

TEST_F(HostGraphTest, UpdateTakesParametersOfTheSameTopology) {
  int target = 0;
  // Equal names in distinct buffers name the same function.
  const std::string first_name = "set";
  const std::string second_name = "set";
  auto body = [&](int value, const std::string& name) {
    // The value is copied into the work item because it runs long after body() has returned;
    // target is held by reference and lives in the test.
    return capture([&, value] {
      drelix::host::enqueue(
          stream_, [&target, value] { target = value; }, name.c_str());
    });
  };
  cudaGraph_t first = body(1, first_name);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, first), cudaSuccess);

  drelix::host::set_stream_mode(StreamMode::kDeferred);
  ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);  // queued with the old parameters
  cudaGraph_t second = body(2, second_name);
  cudaGraphExecUpdateResultInfo info{};
  // The update replaces the executable's parameters for later launches only. The launch already
  // queued keeps value 1, so target becomes 1 at the first synchronise and 2 after the next
  // launch.
  ASSERT_EQ(cudaGraphExecUpdate(exec, second, &info), cudaSuccess);
  EXPECT_EQ(info.result, cudaGraphExecUpdateSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(target, 1);
  ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(target, 2);

  struct Case {
    const char* what;
    std::function<void()> body;
    cudaGraphExecUpdateResult result;
  };
  // The executable has one work node. Two nodes change the topology; a single memset keeps the
  // count but changes the node's type.
  const Case cases[] = {
      {"extra node",
       [&] {
         drelix::host::enqueue(
             stream_, [] {}, "set");
         drelix::host::enqueue(
             stream_, [] {}, "set");
       },
       cudaGraphExecUpdateErrorTopologyChanged},
      {"other node type", [&] { cudaMemsetAsync(device_, 0, 4, stream_); },
       cudaGraphExecUpdateErrorNodeTypeChanged},
  };
  for (const Case& c : cases) {
    cudaGraph_t changed = capture(c.body);
    EXPECT_EQ(cudaGraphExecUpdate(exec, changed, &info), cudaErrorGraphExecUpdateFailure) << c.what;
    EXPECT_EQ(info.result, c.result) << c.what;
    cudaGraphDestroy(changed);
  }
  // The refused updates left this sticky error; reading it also clears it.
  EXPECT_EQ(cudaGetLastError(), cudaErrorGraphExecUpdateFailure);

  // A work node may change its function, as a kernel node may on the device
  // (a decode graph's context segment can select another attention kernel);
  // the executable then runs the new one.
  cudaGraph_t other = capture([&] {
    drelix::host::enqueue(
        stream_, [&target] { target = 3; }, "other");
  });
  // The earlier refused updates left the executable usable, and this one succeeds although the
  // node's name changes from "set" to "other".
  ASSERT_EQ(cudaGraphExecUpdate(exec, other, &info), cudaSuccess);
  EXPECT_EQ(info.result, cudaGraphExecUpdateSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(target, 3);
  cudaGraphDestroy(other);
  cudaGraphDestroy(first);
  cudaGraphDestroy(second);
  cudaGraphExecDestroy(exec);
}

}  // namespace
