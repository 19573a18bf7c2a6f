// DeviceArena, ArenaMark and PinnedHostBuffer on the host device runtime.
#include "core/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "device/host_control.h"

namespace drelix {
namespace {

// Stream mode, injected faults and the call log belong to the host runtime and outlive a single
// test, so the fixture resets the controls on both sides of each one.
class ArenaTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_controls(); }
  void TearDown() override {
    // Queued work is finished first, while the controls the test chose are still in force.
    host::drain_all();
    host::reset_controls();
    // Reading the last error also clears it, so a failure provoked here is not reported to a later
    // test.
    cudaGetLastError();
  }
};

// Passes only if f throws Exception, or a type derived from it, with exactly this message. Any
// other exception type propagates and fails the test.
template <class Exception, class F>
void expect_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected: " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST_F(ArenaTest, AlignsAbsoluteAddressesOfBorrowedBlocks) {
  // A borrowed address is only used for arithmetic here and never dereferenced, so invented
  // numbers will do.
  DeviceArena arena(DeviceSpan{0x10010, 1024});  // 16 mod 256
  const DeviceSpan first = arena.allocate(100, 256);
  EXPECT_EQ(first.address, 0x10100u);  // 240 bytes in
  EXPECT_EQ(arena.offset(), 240u + 100);
  // The cursor is at 340, address 0x10164, which is 4 past a multiple of 8. Four bytes of padding
  // bring the offset to 344.
  const DeviceSpan second = arena.allocate(8, 8);
  EXPECT_EQ(second.address, 0x10010u + 344);
  EXPECT_FALSE(arena.owning());
}

TEST_F(ArenaTest, ExhaustionLeavesTheArenaUnchanged) {
  DeviceArena arena(DeviceSpan{0x1000, 512});
  arena.allocate(256, 256);
  // One byte more than the 256 left. The refusal must come before the cursor moves, or the exact
  // fit below would fail.
  EXPECT_THROW(arena.allocate(257, 1), std::bad_alloc);
  EXPECT_EQ(arena.offset(), 256u);
  EXPECT_EQ(arena.allocate(256, 1).address, 0x1100u);  // ends exactly at capacity
  EXPECT_EQ(arena.offset(), 512u);
  EXPECT_EQ(arena.peak(), 512u);
}

TEST_F(ArenaTest, AllocationRefusalsInOrder) {
  DeviceArena arena(DeviceSpan{0x1000, 512});
  // Both arguments are bad; the message shows that alignment is checked before size.
  expect_error<std::invalid_argument>([&] { arena.allocate(0, 3); },
                                      "arena alignment must be a nonzero power of two");
  expect_error<std::invalid_argument>([&] { arena.allocate(1, 0); },
                                      "arena alignment must be a nonzero power of two");
  expect_error<std::invalid_argument>([&] { arena.allocate(0, 16); }, "arena allocation must be nonzero");
  // The base is 2^64 - 101, and the next multiple of 256 is 2^64 itself, which does not fit in the
  // address type.
  DeviceArena high(DeviceSpan{~std::uint64_t{0} - 100, 100});
  expect_error<std::overflow_error>([&] { high.allocate(1, 256); }, "arena address arithmetic overflow");
  DeviceArena top(DeviceSpan{~std::uint64_t{0} - 300, 300});
  top.allocate(10, 1);
  // The cursor is at 10 and the size is 2^64 - 6, so the end would wrap to 4 and seem to fit
  // within 300 bytes. The sum therefore has to be checked for overflow before it is compared with
  // the capacity.
  expect_error<std::overflow_error>([&] { top.allocate(~std::uint64_t{0} - 5, 1); },
                                    "arena allocation end offset overflows size_t");
  DeviceArena new_owner = std::move(arena);
  // Size and alignment are valid here, so the refusal comes from the missing storage of the
  // moved-from arena.
  expect_error<std::runtime_error>([&] { arena.allocate(1, 1); }, "DeviceArena has no backing allocation");
  expect_error<std::invalid_argument>(
      [] {
        DeviceArena(DeviceSpan{0, 16});
      },
      "borrowed DeviceArena storage must be non-empty");
  expect_error<std::invalid_argument>(
      [] {
        DeviceArena(DeviceSpan{16, 0});
      },
      "borrowed DeviceArena storage must be non-empty");
  expect_error<std::invalid_argument>([] { DeviceArena(std::uint64_t{0}); },
                                      "DeviceArena capacity must be nonzero");
}

TEST_F(ArenaTest, MarksRewindButNeverAdvanceAndKeepThePeak) {
  DeviceArena arena(DeviceSpan{0x1000, 4096});
  arena.allocate(100, 1);
  {
    // The mark rewinds the cursor to 100 when its scope ends. The peak keeps the highest offset
    // reached, 100 + 1000.
    ArenaMark mark = arena.mark();
    arena.allocate(1000, 1);
  }
  EXPECT_EQ(arena.offset(), 100u);
  EXPECT_EQ(arena.peak(), 1100u);

  arena.allocate(412, 1);  // offset 512
  {
    ArenaMark mark = arena.mark();
    arena.reset();
  }
  EXPECT_EQ(arena.offset(), 0u);  // the mark at 512 does not move the cursor forward
  arena.reset_peak();
  EXPECT_EQ(arena.peak(), 0u);
  { ArenaMark inert(nullptr); }
}

TEST_F(ArenaTest, MarkRewindsOnException) {
  DeviceArena arena(DeviceSpan{0x1000, 4096});
  try {
    // Stack unwinding destroys the mark before the handler runs, so the 64 bytes are already given
    // back at the check below.
    ArenaMark mark = arena.mark();
    arena.allocate(64, 1);
    throw std::runtime_error("op failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(arena.offset(), 0u);
}

TEST_F(ArenaTest, AllocateTensorUsesTensorChecks) {
  DeviceArena arena(DeviceSpan{0x1000, 4096});
  const Tensor t = arena.allocate_tensor(DType::FP32, {3, 5}, 256);
  EXPECT_EQ(t.data, 0x1000u);
  // Four bytes per element times 3 gives a row stride of 12; five rows make the 60 bytes by which
  // the cursor moves.
  EXPECT_EQ(t.nb[1], 12);
  EXPECT_EQ(arena.offset(), 60u);
  // The shape is refused before anything is taken from the arena, so the offset remains 60.
  expect_error<std::invalid_argument>([&] { arena.allocate_tensor(DType::FP32, {0}, 256); },
                                      "tensor dimensions must be positive");
  EXPECT_EQ(arena.offset(), 60u);
}

TEST_F(ArenaTest, OwningArenaAllocatesAndFreesDeviceMemory) {
  // Clearing the log first means that the frees counted below come from this test.
  host::clear_call_log();
  std::uint64_t base = 0;
  {
    DeviceArena arena(4096);
    // The address is kept outside the block because it is compared with the logged free after both
    // arenas are gone.
    base = arena.base();
    EXPECT_TRUE(arena.owning());
    EXPECT_EQ(base % 256, 0u);
    // The move hands over ownership and leaves a base of 0 behind. Both objects are destroyed at
    // the end of the block, yet only one cudaFree may be logged.
    DeviceArena moved = std::move(arena);
    EXPECT_EQ(arena.base(), 0u);
    const Tensor t = moved.allocate_tensor(DType::I32, {4});
    ASSERT_EQ(cudaMemsetAsync(reinterpret_cast<void*>(t.data), 0, t.bytes(), nullptr), cudaSuccess);
  }
  std::size_t frees = 0;
  for (const auto& r : host::call_log()) {
    if (r.function == "cudaFree") {
      ++frees;
      EXPECT_EQ(r.args[0], base);
    }
  }
  EXPECT_EQ(frees, 1u);

  // The constructor must turn a failed allocation into an exception that names the call and the
  // error.
  host::inject_fault("cudaMalloc", 1, cudaErrorMemoryAllocation);
  expect_error<std::runtime_error>([] { DeviceArena arena(4096); },
                                   "cudaMalloc failed: cudaErrorMemoryAllocation: out of memory");
}

TEST_F(ArenaTest, ReleaseFailuresArePrinted) {
  void* device = nullptr;
  void* pinned = nullptr;
  ::testing::internal::CaptureStderr();
  {
    DeviceArena arena(256);
    PinnedHostBuffer buffer(16);
    // The raw pointers are saved because the owners are gone once their release has failed, and
    // the test must then free the memory itself.
    device = reinterpret_cast<void*>(arena.base());
    pinned = buffer.data();
    // The faults are set after both allocations and take effect when the block ends. Locals are
    // destroyed in reverse order, so the buffer is released before the arena. The failures are
    // expected as text on stderr, since a destructor should not throw.
    host::inject_fault("cudaFree", 1, cudaErrorIllegalAddress);
    host::inject_fault("cudaFreeHost", 1, cudaErrorIllegalAddress);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cudaFree(device), cudaSuccess);  // the simulated failure released nothing
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_NE(err.find("CUDA cleanup failed during cudaFreeHost: cudaErrorIllegalAddress: "),
            std::string::npos);
  EXPECT_NE(err.find("CUDA cleanup failed during cudaFree: cudaErrorIllegalAddress: "), std::string::npos);
}

TEST_F(ArenaTest, PinnedBufferOwnershipAndFailures) {
  expect_error<std::invalid_argument>([] { PinnedHostBuffer buffer(0); },
                                      "PinnedHostBuffer size must be nonzero");
  host::inject_fault("cudaMallocHost", 1, cudaErrorMemoryAllocation);
  expect_error<std::runtime_error>([] { PinnedHostBuffer buffer(64); },
                                   "cudaMallocHost failed: cudaErrorMemoryAllocation: out of memory");
  PinnedHostBuffer buffer(5000);
  // The buffer must start on a 4096-byte boundary even though its size is no multiple of that.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096, 0u);
  PinnedHostBuffer moved = std::move(buffer);
  // The source gives up both pointer and size, so only the new owner has memory to release.
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(moved.size(), 5000u);
}

// A copy from pinned memory reads it when the copy runs, so staging must keep
// the buffer unchanged until the stream has passed the copy.
TEST_F(ArenaTest, PinnedStagingIsReadWhenTheCopyRuns) {
  // In deferred mode work stays queued until something waits for it, which leaves time to change
  // the staging bytes after the copy is issued.
  host::set_stream_mode(host::StreamMode::kDeferred);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  DeviceArena arena(1024);
  PinnedHostBuffer staging(64);
  const DeviceSpan dst = arena.allocate(64, 256);
  std::memset(staging.data(), 1, 64);
  ASSERT_EQ(cudaMemcpyAsync(reinterpret_cast<void*>(dst.address), staging.data(), 64, cudaMemcpyHostToDevice,
                            stream),
            cudaSuccess);
  std::memset(staging.data(), 2, 64);  // reuse before the stream reached the copy
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  // The device block can be read directly because the host runtime backs it with ordinary memory.
  // A 2 shows that the copy ran at the synchronize call; a copy made when it was issued would have
  // left a 1.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(dst.address)[0], 2);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Releasing an owning arena waits for the device, so work still queued on a
// stream never writes into freed memory.
TEST_F(ArenaTest, ReleasingAnArenaCompletesQueuedWorkFirst) {
  host::set_stream_mode(host::StreamMode::kDeferred);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  // Declared outside the block because the queued lambda sets it by reference while the arena is
  // being destroyed.
  bool wrote = false;
  {
    DeviceArena arena(256);
    const Tensor t = arena.allocate_tensor(DType::I32, {4});
    ASSERT_EQ(cudaMemsetAsync(reinterpret_cast<void*>(t.data), 0, t.bytes(), stream), cudaSuccess);
    // The tensor is captured by value, so the lambda does not depend on the local that goes out of
    // scope. It writes the last of the four elements, which is valid only while the arena's memory
    // still exists.
    host::enqueue(
        stream,
        [&wrote, t] {
          reinterpret_cast<std::int32_t*>(t.data)[3] = 7;
          wrote = true;
        },
        "write");
    // Both the memset and the lambda are still waiting, so nothing has run before the arena is
    // released.
    EXPECT_EQ(host::pending_work(stream), 2u);
  }
  // Nothing but the end of the block lies between the two checks, so the release itself must have
  // drained the stream.
  EXPECT_TRUE(wrote);
  EXPECT_EQ(host::pending_work(stream), 0u);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
}  // namespace drelix
