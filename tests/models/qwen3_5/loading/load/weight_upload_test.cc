/*
 * Exercises the path from an artifact file through the staging buffers to device memory, on a host
 * runtime that can defer streams, log calls and inject faults. Tests that change the runtime hold
 * a HostControls, choose the stream mode and logging before loading, and read the log afterwards.
 * The bad-payload cases instead copy a good file, overwrite a few bytes with patch_object and
 * compare the text returned by load_failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

#include "artifact/artifact_error.h"
#include "device/host_control.h"
#include "load_support.h"
#include "support/temp_dir.h"
#include "support/test_model_cache.h"
#include "test_models/test_model.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::load_model;

// Restores the host runtime's defaults when a test ends.
struct HostControls {
  // Resetting on entry as well keeps settings left by earlier code out of this test. Declare it
  // before the CudaDevice: locals are destroyed in reverse order, so the device goes first, while
  // the test's settings still hold.
  HostControls() { host::reset_controls(); }
  ~HostControls() {
    // Queued work is drained before the controls that govern it are reset.
    host::drain_all();
    host::reset_controls();
  }
};

// The numeric format is part of the file name, so models of different formats can share one
// directory.
std::filesystem::path tiny(const drelix::testing::TempDir& dir, QType format = QType::BF16) {
  tools::TestModelOptions options;
  options.matrix_format = format;
  const auto path = dir.path() / ("tiny-" + std::to_string(static_cast<int>(format)) + ".drelix");
  tools::write_test_model(path, options);
  return path;
}

std::map<std::string, std::int64_t> call_balance() {
  std::map<std::string, std::int64_t> calls;
  for (const host::CallRecord& r : host::call_log()) {
    // Failed calls are left out because they acquired nothing: an event creation that was made to
    // fail must not demand a matching destroy.
    if (r.result == cudaSuccess) ++calls[r.function];
  }
  return calls;
}

// Returns the error text, or "<loaded>" on success, so that one string comparison covers both
// outcomes. Events are handed over only after a successful load, and exceptions other than
// ArtifactError pass through to the caller.
std::string load_failure(const std::filesystem::path& path, std::vector<StartupEvent>* events = nullptr) {
  CudaDevice device(0);
  try {
    auto loaded = load_model(path, device);
    if (events) *events = loaded.events;
  } catch (const artifact::ArtifactError& e) {
    return e.what();
  }
  return "<loaded>";
}

// Overwrites bytes of the artifact file that holds logical payload offset
// `offset` of object `id` (relative to the object).
void patch_object(const std::filesystem::path& path, const std::string& id, std::uint64_t offset,
                  const std::vector<std::uint8_t>& bytes) {
  auto reader = artifact::open_artifact(path);
  const auto handle = reader->directory().object_index.at(id);
  const auto segments = reader->segments(reader->directory().object(handle).offset() + offset, bytes.size());
  // The bytes are written at one file offset, so a range split over several segments would be
  // patched wrongly. The next check matters too, because the stream opens `path` itself. A failed
  // ASSERT leaves this function only; the caller carries on.
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(segments[0].file_index, 0u);
  // Opening for both input and output keeps the existing contents; output alone would truncate the
  // file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(segments[0].file_offset));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The cases pin a buffer of at most 64 MiB and a count of at most four. 64 MiB + 4096 needs a
// second buffer, while 1024 MiB would fill sixteen but gets four, which are then reused. An empty
// payload gets no buffer at all.
TEST(WeightUpload, StagingGeometryIsBoundedByTheRoundedPayload) {
  const std::uint64_t mib = 1 << 20;
  struct Case {
    std::uint64_t total, size, count;
  } cases[] = {{0, 0, 0},
               {4096, 4096, 1},
               {10 * mib, 10 * mib, 1},
               {64 * mib, 64 * mib, 1},
               {64 * mib + 4096, 64 * mib, 2},
               {100 * mib, 64 * mib, 2},
               {1024 * mib, 64 * mib, 4}};
  for (const Case& c : cases) {
    const StagingGeometry g = staging_geometry(c.total);
    EXPECT_EQ(g.buffer_bytes, c.size) << c.total;
    EXPECT_EQ(g.buffer_count, c.count) << c.total;
  }
}

// With deferred streams a copy reads its staging buffer only when the stream
// runs, so a buffer refilled before its copy's event was waited for would put
// later bytes on the device. The real-geometry model needs more blocks than
// there are buffers.
TEST(WeightUpload, StagingBufferIsReusedOnlyAfterItsCopyCompleted) {
  DRELIX_REQUIRE_REAL_GEOMETRY_MODEL();
  HostControls controls;
  host::set_stream_mode(host::StreamMode::kDeferred);
  host::set_call_log_enabled(true);
  CudaDevice device(0);
  auto loaded = load_model(drelix::testing::real_geometry_model(), device);
  const LoadedModel& model = *loaded.model;
  EXPECT_EQ(model.statistics.peak_staging_bytes, 4 * kStagingBufferBytes);
  // Nothing may still be queued when the load returns, or the byte comparison below would read
  // memory that has not been written yet.
  EXPECT_EQ(host::pending_work(device.transfer_stream()), 0u);

  // Every buffer refill waits for that buffer's previous completion event.
  std::map<std::uint64_t, int> recorded;
  int waits = 0;
  for (const host::CallRecord& r : host::call_log()) {
    // The first argument identifies the event, so the map counts how often each one was recorded.
    if (r.function == "cudaEventRecord") ++recorded[r.args.at(0)];
    if (r.function == "cudaEventSynchronize") ++waits;
  }
  int blocks = 0;
  for (const auto& [event, count] : recorded) blocks += count;
  // Four events with more than four records mean that at least one was used again. Were there 6
  // blocks, the two reuses alone would explain 2 waits, but the check asks for 6, so the last
  // copies must be waited for too. These are totals and do not show order; the byte comparison
  // below covers that.
  EXPECT_EQ(recorded.size(), 4u);
  EXPECT_GT(blocks, 4);
  EXPECT_GE(waits, blocks);

  auto& reader = *loaded.reader;
  for (std::uint64_t handle = 0; handle < model.objects.size(); ++handle) {
    // Objects without a device copy have nothing to compare.
    if (!model.objects[handle].device) continue;
    const auto bytes = reader.read_object(handle);
    // The device address is read directly as a host pointer, which relies on the host runtime's
    // device memory being ordinary process memory.
    ASSERT_EQ(std::memcmp(reinterpret_cast<const void*>(model.objects[handle].device->device_address),
                          bytes.data(), bytes.size()),
              0)
        << reader.directory().object(handle).id;
  }
}

TEST(WeightUpload, RuntimeFailureBecomesArtifactErrorAndLeavesNothing) {
  drelix::testing::TempDir dir;
  const auto path = tiny(dir);
  struct Case {
    const char* function;
    int nth;
    const char* message;
    std::vector<StartupPhase> failed;  // innermost first
  } cases[] = {
      {"cudaMemcpyAsync",
       3,
       "upload weight bytes: cudaErrorInvalidValue: invalid argument",
       {StartupPhase::WeightLoading}},
      {"cudaEventCreateWithFlags",
       1,
       "create weight staging completion event: cudaErrorInvalidValue: invalid argument",
       {StartupPhase::StagingPinning, StartupPhase::WeightLoading}},
      {"cudaEventRecord",
       1,
       "record weight staging completion: cudaErrorInvalidValue: invalid argument",
       {StartupPhase::WeightLoading}},
      {"cudaStreamSynchronize",
       1,
       "complete weight upload: cudaErrorInvalidValue: invalid argument",
       {StartupPhase::WeightLoading}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    HostControls controls;
    host::set_stream_mode(host::StreamMode::kDeferred);
    CudaDevice device(0);
    // Logging and the fault are set up after the device exists, so the calls made by its
    // constructor neither enter the balance nor count towards nth.
    host::set_call_log_enabled(true);
    host::inject_fault(c.function, c.nth, cudaErrorInvalidValue);
    std::vector<StartupEvent> events;
    auto reader = artifact::open_artifact(path);
    // Planning and execution are called separately here so that the test can inspect the plan
    // after the failure and pass its own observer.
    auto plan = plan_model_load(*reader, {}, testing::load_test_frontend);
    const StartupObserver observer = [&](const StartupEvent& e) { events.push_back(e); };
    try {
      execute_load_plan(plan, device, &observer);
      ADD_FAILURE() << "loaded";
    } catch (const artifact::ArtifactError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A failed execution leaves the plan empty, so it cannot be run a second time.
    EXPECT_FALSE(plan);
    // A copy still queued here could read a staging buffer that has already been freed.
    EXPECT_EQ(host::pending_work(device.transfer_stream()), 0u);
    std::vector<StartupPhase> failed;
    for (const StartupEvent& e : events) {
      if (e.kind == StartupEventKind::Failed) failed.push_back(e.phase);
    }
    // A failure inside a nested phase is reported once per level: the event creation case yields
    // StagingPinning and then WeightLoading.
    EXPECT_EQ(failed, c.failed);
    auto calls = call_balance();
    // Read while the device is still alive, so its destructor has no part in these counts. A
    // function that was never called counts as zero.
    EXPECT_EQ(calls["cudaMalloc"], calls["cudaFree"]);
    EXPECT_EQ(calls["cudaMallocHost"], calls["cudaFreeHost"]);
    EXPECT_EQ(calls["cudaEventCreateWithFlags"], calls["cudaEventDestroy"]);
  }
}

TEST(WeightUpload, Nvfp4ObjectsCarryTheirDivisorAndRefuseBadScales) {
  drelix::testing::TempDir dir;
  const auto path = tiny(dir, QType::NVFP4);
  CudaDevice device(0);
  {
    auto loaded = load_model(path, device);
    const auto handle = loaded.reader->directory().object_index.at("text/layers/0/mlp/gate_up");
    ASSERT_EQ(loaded.model->objects[handle].device->encoding.qtype, QType::NVFP4);
    EXPECT_GT(loaded.model->objects[handle].device->weight_divisor, 0.0f);
  }
  auto encoding_of = [&](const std::string& id) {
    auto reader = artifact::open_artifact(path);
    return reader->encoding(reader->directory().object_index.at(id));
  };
  const WeightEncoding encoding = encoding_of("text/layers/0/mlp/gate_up");
  // Guards the subtraction below: with no scale bytes, the last-scale offset would point before
  // the scales.
  ASSERT_GT(encoding.scale_bytes, 0u);

  // Offsets are relative to the object, as patch_object expects. One scale case hits the very last
  // scale byte, so a check that stops short of the end would be noticed.
  struct Case {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
    const char* message;
  } cases[] = {
      {encoding.scale_offset + 5, {0x80}, "text/layers/0/mlp/gate_up: invalid NVFP4 weight scale"},
      {encoding.scale_offset + encoding.scale_bytes - 1,
       {0x7F},
       "text/layers/0/mlp/gate_up: invalid NVFP4 weight scale"},
      {encoding.divisor_offset, {0, 0, 0, 0}, "text/layers/0/mlp/gate_up: invalid NVFP4 weight divisor"},
      {encoding.divisor_offset,
       {0, 0, 0x80, 0xBF},
       "text/layers/0/mlp/gate_up: invalid NVFP4 weight divisor"},
  };
  for (const Case& c : cases) {
    const auto copy = dir.path() / "patched.drelix";
    // Starting from a fresh copy keeps the damage of one case out of the next, where an earlier
    // bad scale could be reported in place of the divisor.
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    patch_object(copy, "text/layers/0/mlp/gate_up", c.offset, c.bytes);
    EXPECT_EQ(load_failure(copy), c.message);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
