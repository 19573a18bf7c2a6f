// The host device runtime: stream ordering in both modes, copy semantics,
// events, device queries, errors, fault injection and the call log.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/host_control.h"
#include "device/runtime.h"

namespace {

using drelix::host::StreamMode;

// These tests check the runtime call by call on two streams, a 4096-byte device buffer and a
// pinned buffer of the same size. Controls are reset around each test, so a test starts in eager
// mode, where stream work runs inside the call that enqueues it. Tests of ordering switch to
// deferred mode, where work waits in its stream until a synchronising call runs it. TearDown
// drains the streams before freeing the buffers that queued work may address, then clears the
// sticky last error.
class HostRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&a_, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&b_, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&device_, 4096), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned_, 4096), cudaSuccess);
  }
  void TearDown() override {
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaFreeHost(pinned_), cudaSuccess);
    EXPECT_EQ(cudaFree(device_), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(b_), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(a_), cudaSuccess);
    cudaGetLastError();
  }
  cudaStream_t a_ = nullptr;
  cudaStream_t b_ = nullptr;
  char* device_ = nullptr;
  char* pinned_ = nullptr;
};

TEST_F(HostRuntimeTest, EagerRunsAtEnqueueAndDeferredWaitsForSynchronisation) {
  std::vector<int> order;
  drelix::host::enqueue(
      a_, [&] { order.push_back(1); }, "first");
  // Eager work has already run when enqueue returns, so no synchronise is needed.
  EXPECT_EQ(order, std::vector<int>{1});

  drelix::host::set_stream_mode(StreamMode::kDeferred);
  drelix::host::enqueue(
      a_, [&] { order.push_back(2); }, "second");
  drelix::host::enqueue(
      a_, [&] { order.push_back(3); }, "third");
  EXPECT_EQ(order.size(), 1u);
  EXPECT_EQ(drelix::host::pending_work(a_), 2u);
  // The query reports the two waiting items without running them; only the synchronise below does
  // that.
  EXPECT_EQ(cudaStreamQuery(a_), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamSynchronize(a_), cudaSuccess);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(cudaStreamQuery(a_), cudaSuccess);
}

TEST_F(HostRuntimeTest, PageableSourceIsTakenAtCallPinnedSourceWhenTheCopyRuns) {
  drelix::host::set_stream_mode(StreamMode::kDeferred);
  std::vector<char> pageable(16, 'p');
  std::memset(pinned_, 'q', 16);
  ASSERT_EQ(cudaMemcpyAsync(device_, pageable.data(), 16, cudaMemcpyHostToDevice, a_), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(device_ + 16, pinned_, 16, cudaMemcpyHostToDevice, a_), cudaSuccess);
  // Both sources are overwritten between the call and the synchronise. The pageable copy still
  // delivers 'p', as its bytes were taken at the call, while the pinned copy delivers the new 'y'.
  std::memset(pageable.data(), 'x', 16);
  std::memset(pinned_, 'y', 16);
  ASSERT_EQ(cudaStreamSynchronize(a_), cudaSuccess);
  EXPECT_EQ(std::string(device_, 16), std::string(16, 'p'));
  EXPECT_EQ(std::string(device_ + 16, 16), std::string(16, 'y'));

  // A copy into pageable memory has completed when the call returns.
  std::vector<char> back(32, 0);
  // The stream is still deferred, yet back is read straight after the call with no synchronise.
  ASSERT_EQ(cudaMemcpyAsync(back.data(), device_, 32, cudaMemcpyDeviceToHost, a_), cudaSuccess);
  EXPECT_EQ(std::string(back.data(), 16), std::string(16, 'p'));
}

TEST_F(HostRuntimeTest, TwoDimensionalCopiesAndMemsets) {
  // Clearing the area first makes any byte written into the gaps between rows visible.
  ASSERT_EQ(cudaMemsetAsync(device_, 0, 64, a_), cudaSuccess);
  const char rows[] = "abcdEFGHijkl";  // three rows of 4 bytes
  // Rows are 4 bytes apart in the source and 8 on the device, with 3 bytes copied from each. So
  // "abc" lands at 0, "EFG" at 8 and "ijk" at 16, and 'd', 'H' and 'l' are skipped.
  ASSERT_EQ(cudaMemcpy2DAsync(device_, 8, rows, 4, 3, 3, cudaMemcpyHostToDevice, a_), cudaSuccess);
  // Two rows of two bytes at pitch 8 set bytes 32, 33, 40 and 41.
  ASSERT_EQ(cudaMemset2DAsync(device_ + 32, 8, 'z', 2, 2, a_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(a_), cudaSuccess);
  // The explicit length is needed because the text contains zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(std::string(device_, 24), std::string("abc\0\0\0\0\0EFG\0\0\0\0\0ijk\0\0\0\0\0", 24));
  EXPECT_EQ(std::string(device_ + 32, 10), std::string("zz\0\0\0\0\0\0zz", 10));
  // A destination pitch of 2 cannot hold rows of 3 bytes, so the pitch itself is refused.
  EXPECT_EQ(cudaMemcpy2DAsync(device_, 2, rows, 4, 3, 1, cudaMemcpyHostToDevice, a_),
            cudaErrorInvalidPitchValue);
}

TEST_F(HostRuntimeTest, CopiesOutsideTheirAllocationOrDirectionAreRefused) {
  char host[8] = {};
  struct Case {
    void* dst;
    const void* src;
    std::size_t bytes;
    cudaMemcpyKind kind;
  };
  // The first case ends at 4090 + 8 = 4098, two bytes beyond the 4096-byte buffer. The others fit
  // in size but contradict the stated direction.
  const Case cases[] = {
      {device_ + 4090, host, 8, cudaMemcpyHostToDevice},  // runs past the allocation
      {host, host, 8, cudaMemcpyHostToDevice},            // destination is not device memory
      {device_, device_ + 8, 8, cudaMemcpyHostToDevice},  // source is device memory
      {host, pinned_, 8, cudaMemcpyDeviceToHost},         // source is not device memory
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cudaMemcpyAsync(c.dst, c.src, c.bytes, c.kind, a_), cudaErrorInvalidValue);
  }
  // Pinned memory is host memory, so a device memset refuses it.
  EXPECT_EQ(cudaMemsetAsync(pinned_, 0, 8, a_), cudaErrorInvalidValue);
  // A pitched block whose extent wraps around the address space is refused,
  // not taken for a small block inside the allocation.
  const std::size_t half = (SIZE_MAX >> 1) + 1;
  // With a 64-bit size, half is 2^63. The extent, pitch * (height - 1) + width, is 2^63 + 2^63,
  // which wraps to 0 and would look like an empty block.
  EXPECT_EQ(cudaMemcpy2DAsync(device_, half, host, half, half, 2, cudaMemcpyHostToDevice, a_),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset2DAsync(device_, half, 0, half, 2, a_), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // The previous read returned the error and cleared it.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(HostRuntimeTest, EventQueryNeverRunsWorkAndWaitOrdersStreams) {
  drelix::host::set_stream_mode(StreamMode::kDeferred);
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&event, cudaEventDisableTiming), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(event), cudaSuccess);  // never recorded

  std::vector<char> order;
  drelix::host::enqueue(
      a_, [&] { order.push_back('a'); }, "producer");
  ASSERT_EQ(cudaEventRecord(event, a_), cudaSuccess);
  // Makes later work on b_ wait for the point in a_ where the event was recorded. The record must
  // come first, since an unrecorded event counts as complete.
  ASSERT_EQ(cudaStreamWaitEvent(b_, event, 0), cudaSuccess);
  drelix::host::enqueue(
      b_, [&] { order.push_back('b'); }, "consumer");

  // The event sits behind "producer" in a_, which has not run, and the query must not run it.
  EXPECT_EQ(cudaEventQuery(event), cudaErrorNotReady);
  EXPECT_EQ(static_cast<int>(cudaErrorNotReady), 600);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // not-ready is not an error
  EXPECT_TRUE(order.empty());

  // Synchronising b runs a's work up to the event first.
  ASSERT_EQ(cudaStreamSynchronize(b_), cudaSuccess);
  EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
  EXPECT_EQ(cudaEventQuery(event), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  // A destroyed event is refused by its handle.
  EXPECT_EQ(cudaEventQuery(event), cudaErrorInvalidResourceHandle);
}

TEST_F(HostRuntimeTest, ElapsedTimeNeedsTimingEventsThatCompleted) {
  drelix::host::set_stream_mode(StreamMode::kDeferred);
  cudaEvent_t start = nullptr, stop = nullptr, untimed = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  float ms = -1.0f;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);  // unrecorded
  ASSERT_EQ(cudaEventRecord(start, a_), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(stop, a_), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(untimed, a_), cudaSuccess);
  // The events are now recorded, but in deferred mode the stream has not reached them.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
  // The untimed event was recorded last on a_, so waiting for it completes start and stop as well.
  ASSERT_EQ(cudaEventSynchronize(untimed), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GE(ms, 0.0f);
  // The untimed event has completed, so this failure comes from its missing timing support.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, untimed), cudaErrorInvalidResourceHandle);
  for (cudaEvent_t e : {start, stop, untimed}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
}

TEST_F(HostRuntimeTest, DeviceQueriesAndFlags) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  // With one device, 0 is the only valid index.
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  cudaDeviceProp prop;
  drelix::host::set_multiprocessor_count(4);
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.major * 10 + prop.minor, 120);
  EXPECT_EQ(prop.multiProcessorCount, 4);
  EXPECT_GT(prop.totalGlobalMem, 0u);
  EXPECT_GT(std::strlen(prop.name), 0u);

  // Starts at a value that is not expected back, so a getter that wrote nothing would be caught.
  unsigned flags = 99;
  ASSERT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync), cudaSuccess);
  ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
  EXPECT_EQ(flags, static_cast<unsigned>(cudaDeviceScheduleBlockingSync));
  // The value 3 joins the spin (1) and yield (2) policies, of which only one may be chosen.
  EXPECT_EQ(cudaSetDeviceFlags(3), cudaErrorInvalidValue);

  size_t free_before = 0, total = 0, free_after = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 1 << 20), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free_after, &total), cudaSuccess);
  // Free memory falls by exactly the 1048576 bytes requested.
  EXPECT_EQ(free_before - free_after, 1u << 20);
  EXPECT_EQ(cudaFree(block), cudaSuccess);
  // The total is now 65536 bytes, so a request for 1 MiB cannot fit.
  drelix::host::set_total_memory(1 << 16);
  EXPECT_EQ(cudaMalloc(&block, 1 << 20), cudaErrorMemoryAllocation);
}

TEST_F(HostRuntimeTest, AllocationsAreAligned) {
  // The sizes fall on both sides of the 256-byte device alignment, and 5000 exceeds the 4096-byte
  // host alignment.
  for (std::size_t bytes : {1u, 255u, 257u, 5000u}) {
    void* d = nullptr;
    void* h = nullptr;
    ASSERT_EQ(cudaMalloc(&d, bytes), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&h, bytes), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % 256, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h) % 4096, 0u);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
  }
  // This is neither device memory nor the start of an allocation, and the refusal leaves pinned_
  // intact for TearDown to free.
  EXPECT_EQ(cudaFree(pinned_ + 1), cudaErrorInvalidValue);
}

TEST_F(HostRuntimeTest, ErrorNamesAndTexts) {
  EXPECT_STREQ(cudaGetErrorName(cudaErrorNotReady), "cudaErrorNotReady");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidValue), "cudaErrorInvalidValue");
  // Both functions answer an unknown code with the same text instead of a null pointer.
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
  EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

TEST_F(HostRuntimeTest, InjectedFaultFiresOnTheNthCallOnly) {
  // The count starts at 1 and covers calls made after this line, so the second creation below
  // fails and the third succeeds again.
  drelix::host::inject_fault("cudaEventCreateWithFlags", 2, cudaErrorMemoryAllocation);
  cudaEvent_t first = nullptr, second = nullptr, third = nullptr;
  EXPECT_EQ(cudaEventCreateWithFlags(&first, 0), cudaSuccess);
  EXPECT_EQ(cudaEventCreateWithFlags(&second, 0), cudaErrorMemoryAllocation);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(cudaEventCreateWithFlags(&third, 0), cudaSuccess);
  // The third call's success did not clear the error. Peeking leaves it in place, while
  // cudaGetLastError returns and resets it.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // The failed creation left second null, so there are only two events to destroy.
  cudaEventDestroy(first);
  cudaEventDestroy(third);
}

TEST_F(HostRuntimeTest, CallLogRecordsArgumentsInOrder) {
  // Drops anything logged earlier, so that the two calls below are entries 0 and 1.
  drelix::host::clear_call_log();
  ASSERT_EQ(cudaMemcpyAsync(device_, pinned_, 64, cudaMemcpyHostToDevice, a_), cudaSuccess);
  std::string name = "kernel_x";
  drelix::host::enqueue(
      b_, [] {}, name.c_str());
  name = "overwritten";  // the log keeps the text the call was made with
  const auto log = drelix::host::call_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].function, "cudaMemcpyAsync");
  // Arguments are kept as 64-bit integers in parameter order, with pointers and the stream handle
  // as their addresses.
  EXPECT_EQ(log[0].args,
            (std::vector<std::uint64_t>{reinterpret_cast<std::uintptr_t>(device_),
                                        reinterpret_cast<std::uintptr_t>(pinned_), 64, cudaMemcpyHostToDevice,
                                        reinterpret_cast<std::uintptr_t>(a_)}));
  // Enqueued work is logged under the name it was given, with its stream as the only argument.
  EXPECT_EQ(log[1].function, "kernel_x");
  EXPECT_EQ(log[1].args, (std::vector<std::uint64_t>{reinterpret_cast<std::uintptr_t>(b_)}));
}

TEST_F(HostRuntimeTest, CallLogKeepsTheLatestCallsWithinItsCapacity) {
  // Each memset is told apart by its value; the log never holds more than
  // its capacity and what it holds is the latest calls, in order, each with
  // its own arguments.
  drelix::host::clear_call_log();
  // Enough calls to overrun the capacity repeatedly; the extra 5 keeps the total off an exact
  // multiple of it.
  const int calls = 3 * static_cast<int>(drelix::host::kCallLogCapacity) + 5;
  for (int i = 0; i < calls; ++i) {
    // The memset stores only the low byte of i, but the log keeps the whole argument, so entries
    // stay distinct past 255.
    ASSERT_EQ(cudaMemsetAsync(device_, i, 1, a_), cudaSuccess);
    if (i % 1000 == 0) ASSERT_LE(drelix::host::call_log().size(), drelix::host::kCallLogCapacity);
  }
  const auto log = drelix::host::call_log();
  // Half the capacity is the least the log must keep, which allows it to drop old entries in
  // blocks.
  ASSERT_GE(log.size(), drelix::host::kCallLogCapacity / 2);
  ASSERT_LE(log.size(), drelix::host::kCallLogCapacity);
  for (std::size_t k = 0; k < log.size(); ++k) {
    // The oldest entry kept is number calls - log.size(). If 305 calls left 100 entries, k = 0
    // would be 205 and k = 99 would be 304, the last call.
    const std::uint64_t value = static_cast<std::uint64_t>(calls) - log.size() + k;
    ASSERT_EQ(log[k].function, "cudaMemsetAsync");
    ASSERT_EQ(log[k].args, (std::vector<std::uint64_t>{reinterpret_cast<std::uintptr_t>(device_), value, 1,
                                                       reinterpret_cast<std::uintptr_t>(a_)}));
  }
}

TEST_F(HostRuntimeTest, DestroyingAStreamCompletesItsWork) {
  drelix::host::set_stream_mode(StreamMode::kDeferred);
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  bool ran = false;
  drelix::host::enqueue(
      s, [&] { ran = true; }, "pending");
  // Destroying the stream must run what is queued, since ran is read next without a synchronise.
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_TRUE(ran);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
}

TEST_F(HostRuntimeTest, StreamOrderedAllocationIsReleasedInStreamOrder) {
  drelix::host::set_stream_mode(StreamMode::kDeferred);
  size_t free_before = 0, free_now = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
  char* block = nullptr;
  // The address is usable at once for queuing further work, although the stream has run nothing
  // yet.
  ASSERT_EQ(cudaMallocAsync(&block, 512, a_), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 256, 0u);
  ASSERT_EQ(cudaMemsetAsync(block, 9, 512, a_), cudaSuccess);
  // This copy is queued ahead of the free, so the block must still hold its 9s when the copy runs.
  ASSERT_EQ(cudaMemcpyAsync(device_, block, 16, cudaMemcpyDeviceToDevice, a_), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(block, a_), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free_now, &total), cudaSuccess);
  EXPECT_EQ(free_before - free_now, 512u);  // not released before the stream gets there
  ASSERT_EQ(cudaStreamSynchronize(a_), cudaSuccess);
  // Byte 15 is the last of the 16 copied.
  EXPECT_EQ(device_[15], 9);
  ASSERT_EQ(cudaMemGetInfo(&free_now, &total), cudaSuccess);
  EXPECT_EQ(free_now, free_before);
}

TEST_F(HostRuntimeTest, WorkFromSeveralThreadsKeepsEachThreadsOrder) {
  drelix::host::set_stream_mode(StreamMode::kDeferred);
  std::vector<int> seen;  // only touched by stream work, which runs one item at a time
  // The work items copy base and i, because both are gone or changed by the time the items run.
  auto producer = [&](int base) {
    for (int i = 0; i < 200; ++i)
      drelix::host::enqueue(
          a_, [&seen, base, i] { seen.push_back(base + i); }, "w");
  };
  std::thread first(producer, 0);
  // The producers use 0 to 199 and 1000 to 1199, so each value tells which thread queued it.
  std::thread second(producer, 1000);
  first.join();
  second.join();
  // Must follow both joins, or items could still be arriving after the synchronise.
  ASSERT_EQ(cudaStreamSynchronize(a_), cudaSuccess);
  ASSERT_EQ(seen.size(), 400u);
  // Each tracker starts one below its producer's first value.
  int last_first = -1, last_second = 999;
  for (int v : seen) {
    int& last = v < 1000 ? last_first : last_second;
    // The threads may interleave freely, as in 0, 1000, 1, 1001, but each one's own values must
    // rise by exactly 1, which also rules out lost or repeated items.
    EXPECT_EQ(v, last + 1);
    last = v;
  }
}

}  // namespace
