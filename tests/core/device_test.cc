// CudaDevice, completion events, timers and the CUDA failure paths on the host
// device runtime.
#include "core/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/cuda_check.h"
#include "core/cuda_event.h"
#include "device/host_control.h"

namespace drelix {
namespace {

using host::CallRecord;
using ::testing::HasSubstr;

// Checks which CUDA calls a device, completion event or timer makes, in what order, and whether a
// failure is thrown, printed or fatal. Tests steer the runtime through the host controls:
// inject_fault makes the nth following call of a named function fail, call_log shows the calls
// made, and deferred stream mode holds work back until something synchronizes. These controls and
// DRELIX_CUDA_SYNC outlive a single test, so the fixture resets them before and after. Clear the
// log or arm a fault right before the step under test, because constructing a device makes calls
// too.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    host::reset_controls();
    // A value inherited from the shell would otherwise change the schedule that tests get by
    // default.
    unsetenv("DRELIX_CUDA_SYNC");
  }
  void TearDown() override {
    host::drain_all();
    host::reset_controls();
    unsetenv("DRELIX_CUDA_SYNC");
    // Reading the last error also clears it, so an injected failure does not carry over into the
    // next test.
    cudaGetLastError();
  }
};

std::vector<std::string> functions(const std::vector<CallRecord>& log) {
  std::vector<std::string> names;
  for (const auto& record : log) names.push_back(record.function);
  return names;
}

// Returns the constructor's message, or an empty string if the device opened. An opened device is
// destroyed before the return, so cases do not overlap.
std::string open_failure(int device_id) {
  try {
    CudaDevice device(device_id);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(DeviceTest, SyncScheduleFromEnvironment) {
  struct Case {
    // nullopt means the variable is unset, which selects spin. That differs from a variable set to
    // an empty value, which is refused in the next test.
    std::optional<std::string> value;
    unsigned flag;
    const char* name;
  };
  const Case cases[] = {
      {std::nullopt, cudaDeviceScheduleSpin, "spin"},
      {"spin", cudaDeviceScheduleSpin, "spin"},
      {"blocking", cudaDeviceScheduleBlockingSync, "blocking"},
      {"yield", cudaDeviceScheduleYield, "yield"},
      {"auto", cudaDeviceScheduleAuto, "auto"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("DRELIX_CUDA_SYNC", c.value->c_str(), 1);
    } else {
      unsetenv("DRELIX_CUDA_SYNC");
    }
    CudaDevice device(0);
    unsigned flags = 0;
    // Reads the flags back from the runtime, so the case fails if the name was parsed but never
    // applied.
    ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
    EXPECT_EQ(flags, c.flag) << c.name;
    EXPECT_EQ(device.sync_schedule_name(), c.name);
  }
}

TEST_F(DeviceTest, BadSyncScheduleIsRefusedBeforeAnyCudaCall) {
  // The wrong capital and the trailing space show that matching is exact, without case folding or
  // trimming.
  for (const char* value : {"Spin", "spin ", "", "busy"}) {
    setenv("DRELIX_CUDA_SYNC", value, 1);
    host::clear_call_log();
    try {
      CudaDevice device(0);
      ADD_FAILURE() << "accepted '" << value << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "DRELIX_CUDA_SYNC must be spin, blocking, yield, or auto");
    }
    // An empty log shows that the variable is validated before even the device count is queried.
    EXPECT_TRUE(host::call_log().empty()) << value;
  }
}

TEST_F(DeviceTest, OpensWithPropertiesAndTwoNonBlockingStreams) {
  host::set_multiprocessor_count(7);
  host::clear_call_log();
  CudaDevice device(0);
  EXPECT_EQ(device.compute_capability(), 120);
  EXPECT_EQ(device.execution_device().multiprocessor_count, 7);
  // Work submitted through execution_device() goes to the compute stream, not the transfer stream.
  EXPECT_EQ(device.execution_device().stream, device.stream());
  EXPECT_NE(device.stream(), nullptr);
  EXPECT_NE(device.transfer_stream(), nullptr);
  EXPECT_NE(device.stream(), device.transfer_stream());
  // The order matters: the count is needed to validate the id, and the flags and new streams apply
  // to whichever device is current, so cudaSetDevice has to precede them.
  EXPECT_THAT(functions(host::call_log()),
              ::testing::ElementsAre("cudaGetDeviceCount", "cudaSetDevice", "cudaSetDeviceFlags",
                                     "cudaGetDeviceProperties", "cudaStreamCreateWithFlags",
                                     "cudaStreamCreateWithFlags"));
  for (const CallRecord& r : host::call_log()) {
    if (r.function == "cudaStreamCreateWithFlags") {
      // For this call args[1] holds the flags. A stream created without the non-blocking flag
      // would synchronize implicitly with the default stream.
      EXPECT_EQ(r.args[1], unsigned{cudaStreamNonBlocking});
    }
  }
}

TEST_F(DeviceTest, InvalidDeviceIds) {
  EXPECT_EQ(open_failure(-1), "invalid CUDA device id");
  // With one device the valid range is just 0. Raising the count to 2 below makes the same id
  // open.
  EXPECT_EQ(open_failure(1), "invalid CUDA device id");
  host::set_device_count(2);
  EXPECT_EQ(open_failure(1), "");
}

TEST_F(DeviceTest, SetUpFailuresNameTheFailedCall) {
  struct Case {
    const char* function;
    // Counts calls of the same function, which is how the two stream creations are told apart.
    int nth;
    const char* message;
  };
  const Case cases[] = {
      {"cudaGetDeviceCount", 1, "cudaGetDeviceCount failed"},
      {"cudaSetDevice", 1, "cudaSetDevice failed"},
      {"cudaSetDeviceFlags", 1, "cudaSetDeviceFlags failed"},
      {"cudaGetDeviceProperties", 1, "cudaGetDeviceProperties failed"},
      {"cudaStreamCreateWithFlags", 1, "cudaStreamCreateWithFlags(stream) failed"},
      {"cudaStreamCreateWithFlags", 2, "cudaStreamCreateWithFlags(transfer_stream) failed"},
  };
  for (const Case& c : cases) {
    // Removes the previous case's fault so that one failure is armed per attempt.
    host::clear_faults();
    host::inject_fault(c.function, c.nth, cudaErrorMemoryAllocation);
    EXPECT_EQ(open_failure(0), std::string(c.message) + ": cudaErrorMemoryAllocation: out of memory");
  }
}

TEST_F(DeviceTest, FailedTransferStreamLeavesNoStreamBehind) {
  host::inject_fault("cudaStreamCreateWithFlags", 2, cudaErrorMemoryAllocation);
  host::clear_call_log();
  // A constructor that throws never gets its destructor run, so the compute stream created first
  // must be released some other way.
  EXPECT_THROW(CudaDevice(0), std::runtime_error);
  const auto log = host::call_log();
  std::vector<std::uint64_t> created, destroyed;
  for (const CallRecord& r : log) {
    // args[0] is the stream handle in both calls. The result filter drops the injected failure,
    // which produced no stream.
    if (r.function == "cudaStreamCreateWithFlags" && r.result == cudaSuccess) created.push_back(r.args[0]);
    if (r.function == "cudaStreamDestroy" && r.result == cudaSuccess) destroyed.push_back(r.args[0]);
  }
  ASSERT_EQ(created.size(), 1u);
  // Equal lists mean that the one created stream was destroyed exactly once.
  EXPECT_EQ(destroyed, created);
}

TEST_F(DeviceTest, DestructionReleasesTransferStreamThenStream) {
  std::uint64_t stream = 0, transfer = 0;
  {
    CudaDevice device(0);
    // Saved as integers because the log stores arguments that way and the device is gone when they
    // are compared.
    stream = reinterpret_cast<std::uintptr_t>(device.stream());
    transfer = reinterpret_cast<std::uintptr_t>(device.transfer_stream());
    host::clear_call_log();
  }
  const auto log = host::call_log();
  ASSERT_EQ(log.size(), 3u);
  // The device is made current before its streams are destroyed, in the reverse order of their
  // creation.
  EXPECT_EQ(log[0].function, "cudaSetDevice");
  EXPECT_EQ(log[1].function, "cudaStreamDestroy");
  EXPECT_EQ(log[1].args[0], transfer);
  EXPECT_EQ(log[2].args[0], stream);
}

TEST_F(DeviceTest, CleanupFailuresArePrintedNotThrown) {
  ::testing::internal::CaptureStderr();
  {
    CudaDevice device(0);
    // Armed after construction, so both faults hit the destructor. Seeing both messages shows that
    // a failed cudaSetDevice does not stop the stream cleanup.
    host::inject_fault("cudaSetDevice", 1, cudaErrorInvalidDevice);
    host::inject_fault("cudaStreamDestroy", 1, cudaErrorInvalidResourceHandle);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("CUDA cleanup failed during cudaSetDevice: cudaErrorInvalidDevice: "
                             "invalid device ordinal\n"));
  EXPECT_THAT(err, HasSubstr("CUDA cleanup failed during cudaStreamDestroy: "
                             "cudaErrorInvalidResourceHandle: invalid resource handle\n"));
}

TEST_F(DeviceTest, SynchronizeRunsTheComputeStream) {
  CudaDevice device(0);
  // Deferred mode holds the work back, so the change in ran can be credited to synchronize().
  host::set_stream_mode(host::StreamMode::kDeferred);
  bool ran = false;
  host::enqueue(
      device.stream(), [&] { ran = true; }, "work");
  EXPECT_FALSE(ran);
  device.synchronize();
  EXPECT_TRUE(ran);
}

TEST_F(DeviceTest, FormatCudaError) {
  EXPECT_EQ(format_cuda_error("cudaMalloc failed", cudaErrorMemoryAllocation),
            "cudaMalloc failed: cudaErrorMemoryAllocation: out of memory");
}

TEST_F(DeviceTest, CudaCheckPrintsTheCallAndAborts) {
  cudaStream_t stream = nullptr;
  // A zero-byte memset on null succeeds and execution continues; the same call with 16 bytes fails
  // and aborts.
  CUDA_CHECK(cudaMemsetAsync(nullptr, 0, 0, stream));  // success returns
  EXPECT_DEATH(CUDA_CHECK(cudaMemsetAsync(nullptr, 0, 16, stream)),
               "^[^\n]*device_test\\.cc:[0-9]+: CUDA_CHECK\\(cudaMemsetAsync\\(nullptr, 0, 16, "
               "stream\\)\\) failed: cudaErrorInvalidValue: invalid argument\n");
}

TEST_F(DeviceTest, CompletionEventOrdersStreamsAndReportsPending) {
  CudaDevice device(0);
  host::set_stream_mode(host::StreamMode::kDeferred);
  CudaCompletionEvent event(device);
  std::vector<int> order;
  host::enqueue(
      device.transfer_stream(), [&] { order.push_back(1); }, "copy");
  event.record(device.transfer_stream());
  // The wait must be queued before the work that depends on it. Without it nothing would tie the
  // compute stream to the copy.
  event.wait_on(device.stream());
  host::enqueue(
      device.stream(), [&] { order.push_back(2); }, "use");
  EXPECT_FALSE(event.is_complete());
  // Synchronizes the compute stream alone; the copy on the transfer stream has to run first
  // because of the queued wait.
  device.synchronize();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(event.is_complete());
  // The same event can be recorded again, here on the other stream.
  event.record(device.stream());
  event.synchronize();
  EXPECT_TRUE(event.is_complete());
}

TEST_F(DeviceTest, EmptyCompletionEventsRefuseUse) {
  CudaDevice device(0);
  CudaCompletionEvent source(device);
  CudaCompletionEvent moved = std::move(source);
  CudaCompletionEvent empty;
  // Moved-from and default-constructed events must behave alike.
  for (CudaCompletionEvent* e : {&source, &empty}) {
    EXPECT_THROW(
        {
          try {
            e->record(device.stream());
          } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "CUDA completion event is not recordable");
            // Rethrown so that the surrounding EXPECT_THROW can check the type after the text was
            // compared.
            throw;
          }
        },
        std::logic_error);
    try {
      e->wait_on(device.stream());
      ADD_FAILURE();
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), "CUDA completion event is not waitable");
    }
    // The unary plus turns both lambdas into the same function pointer type, which the braced list
    // needs to deduce one element type.
    for (auto call : {+[](CudaCompletionEvent& x) { x.synchronize(); },
                      +[](CudaCompletionEvent& x) { (void)x.is_complete(); }}) {
      try {
        call(*e);
        ADD_FAILURE();
      } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "CUDA completion event is empty");
      }
    }
  }
  // A live event still refuses a null stream, and the refusal leaves it usable for the next
  // record.
  EXPECT_THROW(moved.record(nullptr), std::logic_error);
  EXPECT_NO_THROW(moved.record(device.stream()));
}

TEST_F(DeviceTest, CompletionEventCreationFailureAndFailedQuery) {
  CudaDevice device(0);
  host::inject_fault("cudaEventCreateWithFlags", 1, cudaErrorMemoryAllocation);
  try {
    CudaCompletionEvent event(device);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cudaEventCreateWithFlags failed: cudaErrorMemoryAllocation: out of memory");
  }
  // The injected fault was used up by the first attempt, so the same construction now succeeds.
  CudaCompletionEvent event(device);
  host::inject_fault("cudaEventQuery", 1, cudaErrorIllegalAddress);
  // Not-ready is an ordinary false from is_complete(), but any real error from the query is fatal.
  EXPECT_DEATH((void)event.is_complete(),
               "CUDA_CHECK\\(status\\) failed: cudaErrorIllegalAddress: an illegal memory access "
               "was encountered");
}

TEST_F(DeviceTest, TimerMeasuresCompletedRecords) {
  CudaDevice device(0);
  host::set_stream_mode(host::StreamMode::kDeferred);
  CudaTimer timer(device);
  timer.record_start();
  timer.record_stop();
  // Nothing has run yet in deferred mode. Unlike is_complete(), reading a pending timer aborts.
  EXPECT_DEATH((void)timer.elapsed_ms(), "cudaErrorNotReady");
  device.synchronize();
  // The actual duration varies from run to run, so just the sign is checked.
  EXPECT_GE(timer.elapsed_ms(), 0.0f);
  CudaTimer moved = std::move(timer);
  EXPECT_GE(moved.elapsed_ms(), 0.0f);
}

TEST_F(DeviceTest, TimerSetUpFailures) {
  CudaDevice device(0);
  host::clear_call_log();
  try {
    CudaTimer timer(device, nullptr);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CUDA timer stream is null");
  }
  // The null stream is rejected before any CUDA call, so there is nothing to clean up.
  EXPECT_TRUE(host::call_log().empty());

  // The start event is created first, so failing the second creation hits the stop event while the
  // start event is already live.
  host::inject_fault("cudaEventCreate", 2, cudaErrorMemoryAllocation);
  host::clear_call_log();
  try {
    CudaTimer timer(device);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cudaEventCreate(stop) failed: cudaErrorMemoryAllocation: out of memory");
  }
  const auto log = host::call_log();
  ASSERT_EQ(functions(log), (std::vector<std::string>{"cudaSetDevice", "cudaEventCreate", "cudaEventCreate",
                                                      "cudaEventDestroy"}));
  EXPECT_EQ(log[3].args[0], log[1].args[0]);  // the start event goes

  host::inject_fault("cudaEventCreate", 1, cudaErrorMemoryAllocation);
  EXPECT_THROW(
      {
        try {
          CudaTimer timer(device);
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("cudaEventCreate(start) failed: "));
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace drelix
