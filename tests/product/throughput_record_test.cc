/*
 * Checks how a ThroughputSample becomes a JSON record and a console line. A sample holds running
 * totals as previous and current statistics; the record reports their differences and derives
 * rates and averages with the interval and round counts. Momentary values such as running are
 * taken from current alone. The last test passes written records to the external Python checker.
 */
#include "product/throughput_record.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <unistd.h>

#include "product/request_log.h"
#include "test_paths.h"

namespace drelix::serve {
namespace {

using nlohmann::json;

ThroughputSample busy_sample() {
  ThroughputSample s;
  s.interval_seconds = 2.0;
  s.computed_prefill_tokens = 3000;
  s.committed_decode_tokens = 200;
  s.decode_rounds = 100;
  s.decode_row_rounds = 250;
  s.previous.decode_host_ns = 1'000'000;
  // 5,000,000 ns more than before, which is 50 us for each of 100 rounds and 20 us for each of 250
  // row rounds.
  s.current.decode_host_ns = 6'000'000;
  s.previous.engine_boundary_ns = 10;
  s.current.engine_boundary_ns = 500'000'010;
  s.current.program_submit_ns = 100'000'000;
  s.current.admission_policy_ns = 4000;
  s.current.admission_policy_invocations = 2;
  s.previous.searches = 9;  // went backwards: interval value 0
  s.current.searches = 4;
  s.previous.state_transfer_seconds = {1.0, 0.0, 0.0};
  // The NAN has to come out as 0.0 seconds, since JSON has no number for it.
  s.current.state_transfer_seconds = {1.5, NAN, 0.0};
  s.current.state_transfer_bytes = {4096, 0, 8};
  s.current.selections = {1, 2, 3, 4, 5, 6};
  s.current.running = 3;
  s.current.decode_ready = 2;
  s.current.waiting = 1;
  s.current.last_selection_frontier_tokens = 77;
  s.previous.last_selection_frontier_tokens = 99;
  return s;
}

TEST(ThroughputRecord, IntervalValuesNullsAndCurrentValues) {
  const json r = build_throughput_record("serve-1-2", 42, busy_sample());
  EXPECT_EQ(r["event"], "throughput");
  // 3000 tokens in 2.0 s; likewise 200 / 2.0 is 100 for decode, and 250 row rounds over 100 rounds
  // give a batch of 2.5.
  EXPECT_EQ(r["throughput_tokens_per_second"]["prefill"], 1500.0);
  EXPECT_EQ(r["throughput_tokens_per_second"]["decode"], 100.0);
  EXPECT_EQ(r["decode_batch"]["average_size"], 2.5);
  EXPECT_EQ(r["host_work"]["decode_host_microseconds_per_round"], 50.0);
  EXPECT_EQ(r["host_work"]["decode_host_microseconds_per_row_round"], 20.0);
  EXPECT_EQ(r["host_work"]["detail_microseconds_per_invocation"]["admission_policy"], 2.0);
  // Without invocations there is no average, so the value is null and not 0.
  EXPECT_TRUE(r["host_work"]["detail_microseconds_per_invocation"]["context_progress"].is_null());
  // Boundary time 0.5 s plus submit time 0.1 s; the 5 ms of decode host time are not part of the
  // total.
  EXPECT_DOUBLE_EQ(r["host_work"]["elapsed_seconds"]["total"].get<double>(), 0.6);
  EXPECT_EQ(r["context_cache"]["pressure"]["searches"], 0u);
  EXPECT_EQ(r["context_cache"]["state_transfers"]["d2h"], json({{"bytes", 4096}, {"count", 0}, {"seconds", 0.5}}));
  EXPECT_EQ(r["context_cache"]["state_transfers"]["h2d"]["seconds"], 0.0);
  EXPECT_EQ(r["context_cache"]["state_transfers"]["d2d"]["bytes"], 8u);
  EXPECT_EQ(r["context_cache"]["selections"]["root"], 1u);
  EXPECT_EQ(r["context_cache"]["selections"]["shared_stable_prefix"], 6u);
  EXPECT_EQ(r["context_cache"]["selections"]["private_turn_closure"], 3u);
  // A current value: 77 stands although the previous one was 99, where a difference would have
  // been clamped to 0.
  EXPECT_EQ(r["context_cache"]["last_selection"]["frontier_tokens"], 77u);
  EXPECT_EQ(r["scheduler"]["running"], 3u);
  const std::string text = serialize_record(r);
  EXPECT_EQ(text.rfind("{\"artifact_type\":\"drelix_serve_request_log\",\"context_cache\":", 0), 0u);
  EXPECT_NE(text.find("\"tokens\":{\"committed_decode\":200,\"computed_prefill\":3000}}"), std::string::npos);
}

TEST(ThroughputRecord, IdleIntervalHasNullAveragesAndZeroRates) {
  ThroughputSample s;
  // Rates over an empty interval are 0 despite the 10 tokens, while averages over zero rounds are
  // null.
  s.interval_seconds = 0.0;
  s.computed_prefill_tokens = 10;
  const json r = build_throughput_record("id", 1, s);
  EXPECT_TRUE(r["decode_batch"]["average_size"].is_null());
  EXPECT_EQ(r["decode_batch"]["rounds"], 0u);
  EXPECT_TRUE(r["host_work"]["decode_device_wait_microseconds_per_round"].is_null());
  EXPECT_EQ(r["throughput_tokens_per_second"]["prefill"], 0.0);
}

TEST(ThroughputRecord, ConsoleLine) {
  ThroughputSample idle;
  idle.interval_seconds = 5.0;
  idle.current.running = 1;
  // Parts without activity, here prefill, decode, waiting and batch, are left out; host is printed
  // even at zero.
  EXPECT_EQ(throughput_event(idle).message, "throughput | 5.0s | running 1 | host 0.0% (0 us)");
  // Host 30.0% is 600 ms out of the 2.0 s interval.
  EXPECT_EQ(throughput_event(busy_sample()).message,
            "throughput | 2.0s | prefill 1.50k tok/s (3,000 tok) | decode 100.0 tok/s (200 tok) | running 3 "
            "(decode-ready 2) | waiting 1 | batch 2.50 | host 30.0% (600 ms)");
}

TEST(ThroughputRecord, WrittenLogPassesTheIndependentReader) {
  const std::string path = ::testing::TempDir() + "throughput-" + std::to_string(::getpid()) + ".jsonl";
  std::filesystem::remove(path);
  {
    RequestLog log(path, "", nullptr);
    log.record_throughput(busy_sample());
    // A sample with nothing filled in must still give a record that the checker accepts.
    log.record_throughput(ThroughputSample{});
  }
  const std::string command =
      std::string(DRELIX_VENV_PYTHON) + " " + DRELIX_SOURCE_DIR + "/tests/product/tools/check_request_log.py " + path;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace drelix::serve
