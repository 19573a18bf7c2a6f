// Request lifecycle reports and the statistics thread of HttpServer.
#include <chrono>

#include "product/request_lines.h"
#include "product/throughput_record.h"
#include "serve/http/http_observation.h"
#include "serve/http/http_server.h"

namespace drelix::serve {
namespace {

using SteadyClock = std::chrono::steady_clock;

ThroughputSample make_sample(const EngineRuntimeStatistics& previous, const EngineRuntimeStatistics& current,
                             SteadyClock::time_point last, SteadyClock::time_point now) {
  ThroughputSample sample;
  // Kept fractional: 2500000000 ns becomes 2.5 seconds.
  sample.interval_seconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count()) / 1e9;
  sample.computed_prefill_tokens =
      saturating_delta(previous.computed_prefill_tokens, current.computed_prefill_tokens);
  sample.committed_decode_tokens =
      saturating_delta(previous.committed_decode_tokens, current.committed_decode_tokens);
  sample.decode_rounds = saturating_delta(previous.decode_rounds, current.decode_rounds);
  sample.decode_row_rounds = saturating_delta(previous.decode_row_rounds, current.decode_row_rounds);
  sample.previous = previous;
  sample.current = current;
  return sample;
}

}  // namespace

void HttpServer::RequestLifecycle::complete(const GenerationOutcome& outcome) {
  std::uint8_t open = 0;
  // Only the change from 0 succeeds, so one caller reports. The strong form matters: without a
  // retry loop, a spurious failure would lose the report.
  if (!state_.compare_exchange_strong(open, 1)) return;
  server_->request_log_.record_request_done(summary_, outcome);
  log_request_done(server_->console_, summary_, outcome);
}

void HttpServer::RequestLifecycle::fail(const RequestFailure& failure) {
  std::uint8_t open = 0;
  // Uses the same state as complete: if that already stored 1, this exchange fails and nothing is
  // logged.
  if (!state_.compare_exchange_strong(open, 2)) return;
  server_->request_log_.record_request_error(summary_, failure.message);
  log_request_failed(server_->console_, summary_, failure);
}

void HttpServer::RequestLifecycle::response_failed(const RequestFailure& failure) {
  // Goes to the console only and leaves state_ alone, so complete or fail can still report.
  log_response_failed(server_->console_, summary_.request_id, failure);
}

std::shared_ptr<HttpServer::RequestLifecycle> HttpServer::begin_request(RequestSummary summary) {
  // The lifecycle holds a plain pointer to this server, which must outlive it. The summary is
  // moved, so the lines below read it back from the lifecycle.
  auto lifecycle = std::make_shared<RequestLifecycle>(this, std::move(summary));
  request_log_.record_request_start(lifecycle->summary());
  log_request_started(console_, lifecycle->summary());
  return lifecycle;
}

void HttpServer::report_rejected(const RejectedRequestSummary& summary) {
  request_log_.record_request_rejected(summary);
  log_request_rejected(console_, summary);
}

void HttpServer::log_stats_loop(EngineRuntimeStatistics previous, SteadyClock::time_point last) {
  // Widened before multiplying: 5000 ms is 5000000000 ns, too large for 32 bits.
  const auto interval =
      std::chrono::nanoseconds(static_cast<std::int64_t>(options_.log_stats_interval_ms) * 1000000);
  SteadyClock::time_point deadline = last + interval;
  std::unique_lock<std::mutex> lock(stats_mutex_);
  while (!stats_stop_) {
    // Early and spurious wake-ups return to the loop test, which sees a stop at once.
    if (SteadyClock::now() < deadline) {
      stats_cv_.wait_until(lock, deadline);
      continue;
    }
    // Sampling and logging run unlocked so that they do not hold up stop_stats_thread.
    lock.unlock();
    const EngineRuntimeStatistics current = engine_->runtime_statistics();
    const SteadyClock::time_point now = SteadyClock::now();
    const ThroughputSample sample = make_sample(previous, current, last, now);
    if (throughput_changed(sample)) {
      request_log_.record_throughput(sample);
      log_throughput(console_, sample);
    }
    // Advances even when nothing was logged, so an idle interval does not stretch the next sample.
    previous = current;
    last = now;
    deadline += interval;
    const SteadyClock::time_point clock = SteadyClock::now();
    // Skips missed deadlines: with a 1 s interval, a deadline of 10.0 and work ending at 12.3, the
    // next is 13.3, not a burst of late samples.
    if (deadline <= clock) deadline = clock + interval;
    lock.lock();
  }
  lock.unlock();
  // The partial interval before the stop goes to the request log but not to the console.
  const EngineRuntimeStatistics current = engine_->runtime_statistics();
  const ThroughputSample sample = make_sample(previous, current, last, SteadyClock::now());
  if (throughput_changed(sample)) request_log_.record_throughput(sample);
}

void HttpServer::stop_stats_thread() {
  if (!stats_thread_.joinable()) return;
  {
    // Setting the flag under the mutex keeps the notification from falling between the loop's test
    // and its wait.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_stop_ = true;
  }
  stats_cv_.notify_all();
  // The lock must be released by now, since the loop takes it again before it can exit.
  stats_thread_.join();
}

}  // namespace drelix::serve
