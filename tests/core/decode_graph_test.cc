// Graph capture wrappers over the host device runtime: capture records work
// instead of running it, replay equals eager execution (re-reading pinned
// sources), update and its failure, misuse messages and the tracing ranges.
#include "core/decode_graph.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/host_control.h"
#include "device/runtime.h"
#include "runtime/engine/public/trace.h"

namespace drelix {
namespace {

// Runs a small round, one pinned-to-device copy followed by one queued add, both directly and
// through graph capture, and compares the results. The tests share the fixture's stream and two
// buffers: set pinned_[0], capture or run round_body, launch, sync, then read the running sum in
// device_[1]. That sum accumulates across rounds, so a test either clears it or counts the earlier
// rounds in its expected value. The last test watches the tracing callbacks through file-level
// globals instead.
class DecodeGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&device_, 64), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned_, 64), cudaSuccess);
    // The add in round_body needs a zero to start from, and cudaMalloc does not promise cleared
    // memory. The pinned buffer is not cleared, so tests that check a sum set pinned_[0] first.
    std::memset(device_, 0, 64);
  }
  void TearDown() override {
    // Queued work holds raw pointers into both buffers, so it has to finish before they are freed.
    host::drain_all();
    host::reset_controls();
    EXPECT_EQ(cudaFreeHost(pinned_), cudaSuccess);
    EXPECT_EQ(cudaFree(device_), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }

  // A decode-round stand-in: upload a pinned input, then accumulate it.
  void round_body(int factor) {
    // Copies one element, so device_[0] is replaced while the sum in device_[1] survives from
    // round to round.
    ASSERT_EQ(cudaMemcpyAsync(device_, pinned_, sizeof(std::int32_t), cudaMemcpyHostToDevice,
                              stream_),
              cudaSuccess);
    // The lambda takes the pointer and factor by value because a recorded graph runs it after this
    // call has returned. Capture therefore freezes factor, while d[0] is read afresh when the work
    // runs.
    std::int32_t* d = device_;
    ASSERT_EQ(host::enqueue(stream_, [d, factor] { d[1] += d[0] * factor; }, "accumulate"),
              cudaSuccess);
  }
  void sync() { ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess); }

  cudaStream_t stream_ = nullptr;
  std::int32_t* device_ = nullptr;
  std::int32_t* pinned_ = nullptr;
};

TEST_F(DecodeGraphTest, CaptureRecordsAndReplayEqualsEager) {
  pinned_[0] = 3;
  round_body(2);
  sync();
  const std::int32_t eager = device_[1];
  EXPECT_EQ(eager, 6);

  // With the sum back at zero, a body that ran during capture would show up as 6 at the next
  // check.
  device_[1] = 0;
  CudaGraphDefinition definition;
  capture_decode_graph(definition, stream_, [&] { round_body(2); });
  ASSERT_FALSE(definition.empty());
  sync();
  EXPECT_EQ(device_[1], 0) << "captured work must not run";

  CudaGraphExecutable exec;
  EXPECT_FALSE(exec.ready());
  instantiate_decode_graph(exec, definition);
  ASSERT_TRUE(exec.ready());
  exec.upload(stream_);
  exec.launch(stream_);
  sync();
  EXPECT_EQ(device_[1], eager);

  // Replay re-reads the pinned source.
  pinned_[0] = 5;
  exec.launch(stream_);
  sync();
  // The sum was not cleared between launches: 6 from the first replay plus 5 * 2 gives 16.
  EXPECT_EQ(device_[1], eager + 10);
}

TEST_F(DecodeGraphTest, UpdateReplacesParametersOrFailsOnChangedTopology) {
  pinned_[0] = 1;
  CudaGraphDefinition first;
  capture_decode_graph(first, stream_, [&] { round_body(2); });
  CudaGraphExecutable exec;
  instantiate_decode_graph(exec, first);

  // Same copy and add, with a different factor. With pinned_[0] at 1 the launch must give 7; the
  // old parameters would give 2.
  CudaGraphDefinition same_topology;
  capture_decode_graph(same_topology, stream_, [&] { round_body(7); });
  exec.update(same_topology);
  exec.launch(stream_);
  sync();
  EXPECT_EQ(device_[1], 7);

  // Two rounds record four operations where the executable holds two, so its parameters cannot
  // simply be replaced.
  CudaGraphDefinition longer;
  capture_decode_graph(longer, stream_, [&] {
    round_body(1);
    round_body(1);
  });
  try {
    exec.update(longer);
    FAIL() << "update accepted a changed topology";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    // rfind with position 0 tests for a prefix: it can match at the start of the message and
    // nowhere else.
    EXPECT_EQ(message.rfind("CUDA Graph executable update failed: ", 0), 0u) << message;
    EXPECT_NE(message.find(" (update result "), std::string::npos) << message;
    // Zero is the success value of CUDA's update result, so the message has to carry a real
    // refusal reason.
    EXPECT_EQ(message.find("(update result 0)"), std::string::npos) << message;
  }
  // The refusal was thrown; it must not stay behind to fail the next launch check.
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  // A fresh instantiation recovers.
  instantiate_decode_graph(exec, longer);
  device_[1] = 0;
  exec.launch(stream_);
  sync();
  EXPECT_EQ(device_[1], 2);
}

TEST_F(DecodeGraphTest, ThrowingBodyLeavesStreamUsableAndDefinitionEmpty) {
  CudaGraphDefinition definition;
  capture_decode_graph(definition, stream_, [&] { round_body(1); });
  // Proves the definition held a graph, so the later empty() check cannot pass merely because
  // nothing was ever captured.
  ASSERT_FALSE(definition.empty());
  // Capturing again releases the old graph first; the throwing body leaves it empty.
  EXPECT_THROW(capture_decode_graph(definition, stream_,
                                    [&] {
                                      round_body(1);
                                      throw std::runtime_error("body failed");
                                    }),
               std::runtime_error);
  EXPECT_TRUE(definition.empty());
  // Starts as active so that a query which wrote nothing could not satisfy the check below.
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
  ASSERT_EQ(cudaStreamIsCapturing(stream_, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  pinned_[0] = 4;
  round_body(1);
  sync();
  EXPECT_EQ(device_[1], 4);

  // A body that broke the capture before throwing: the failed end of the
  // capture is reported, not left as the error of the next launch check.
  EXPECT_THROW(capture_decode_graph(definition, stream_,
                                    [&] {
                                      // Querying a stream during capture is an error in CUDA and
                                      // invalidates the capture, so ending it fails as well.
                                      EXPECT_NE(cudaStreamQuery(stream_), cudaSuccess);
                                      throw std::runtime_error("body failed");
                                    }),
               std::runtime_error);
  EXPECT_TRUE(definition.empty());
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  round_body(1);
  sync();
  // The sum still holds 4 from the earlier eager round, and this one adds another 4. Nothing from
  // the abandoned captures was added.
  EXPECT_EQ(device_[1], 8);
}

TEST_F(DecodeGraphTest, MisuseOfEmptyHandles) {
  // Compares the whole message. Another exception type is not caught here and fails the test by
  // itself.
  auto expect_logic = [](auto&& call, const char* message) {
    try {
      call();
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  CudaGraphDefinition empty;
  CudaGraphExecutable exec;
  expect_logic([&] { instantiate_decode_graph(exec, empty); },
               "cannot instantiate an empty CUDA Graph definition");

  CudaGraphDefinition definition;
  capture_decode_graph(definition, stream_, [&] { round_body(1); });
  instantiate_decode_graph(exec, definition);
  CudaGraphExecutable moved = std::move(exec);
  EXPECT_TRUE(moved.ready());
  EXPECT_FALSE(exec.ready());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  expect_logic([&] { exec.launch(stream_); }, "cannot launch an empty CUDA Graph executable");
  expect_logic([&] { exec.upload(stream_); }, "cannot upload an empty CUDA Graph executable");
  // Update needs both sides: this call lacks the executable, the next one lacks the definition.
  expect_logic([&] { exec.update(definition); },
               "CUDA Graph update requires a definition and executable");
  expect_logic([&] { moved.update(empty); },
               "CUDA Graph update requires a definition and executable");
}

// Recording tracing tool: the names of pushed ranges and their categories.
std::vector<std::string>* g_ranges = nullptr;
// Its address serves as the domain handle; the value is not read.
int g_domain = 0;
std::vector<std::string> g_strings;

TEST_F(DecodeGraphTest, EveryOperationOpensItsCudaGraphRange) {
  std::vector<std::string> ranges;
  g_ranges = &ranges;
  g_strings.clear();
  // The callbacks are plain function pointers and cannot capture, which is why they reach the
  // test's state through globals.
  static const TraceTool tool{
      [](const char*) -> TraceDomainHandle { return &g_domain; },
      nullptr,
      [](TraceDomainHandle, const char* text) -> TraceStringHandle {
        g_strings.emplace_back(text);
        // The handle is the one-based position, so the first string gets 1 rather than a null
        // handle; the push callback subtracts 1 to find index 0.
        return reinterpret_cast<TraceStringHandle>(g_strings.size());
      },
      [](TraceDomainHandle, const TraceEventAttributes* a) {
        const auto index = reinterpret_cast<std::uintptr_t>(a->message) - 1;
        g_ranges->push_back(g_strings.at(index) + "/" + std::to_string(a->category));
        return 0;
      },
      [](TraceDomainHandle) {
        g_ranges->push_back("pop");
        return 0;
      },
      nullptr,
      nullptr,
  };
  install_trace_tool(&tool);
  CudaGraphDefinition definition;
  capture_decode_graph(definition, stream_, [&] { round_body(1); });
  CudaGraphExecutable exec;
  instantiate_decode_graph(exec, definition);
  exec.update(definition);
  exec.upload(stream_);
  exec.launch(stream_);
  // A refused launch still opens and closes its range, which accounts for the second launch pair
  // in the expected list.
  EXPECT_THROW(CudaGraphExecutable().launch(stream_), std::logic_error);
  sync();
  // Uninstall before clearing g_ranges, since a callback arriving in between would dereference a
  // null pointer.
  install_trace_tool(nullptr);
  g_ranges = nullptr;
  EXPECT_EQ(ranges, (std::vector<std::string>{
                        "cuda_graph.capture/11", "pop", "cuda_graph.instantiate/11", "pop",
                        "cuda_graph.update/11", "pop", "cuda_graph.upload/11", "pop",
                        "cuda_graph.launch/11", "pop", "cuda_graph.launch/11", "pop"}));
}

}  // namespace
}  // namespace drelix
