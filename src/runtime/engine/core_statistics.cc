// Time accounting and statistics publication of the generation core.
#include <algorithm>
#include <chrono>
#include <limits>

#include "runtime/engine/core_scopes.h"

namespace drelix::runtime {
namespace {

// Measures spans of scheduler work, charges them to the engine and to the requests on its lanes,
// and publishes a copy for other threads. Scopes nest through one running total, accounted_ns_: a
// snapshot notes it at the start, and at the end whatever inner scopes have added since is
// subtracted from the elapsed time. PhaseScope charges through account_phase_time and
// RoundTimeScope through account_request_time; both advance the total. publish_statistics gathers
// resource and lane figures, charges its own cost, and then replaces the published block under its
// mutex.
std::uint64_t elapsed_since(std::int64_t start_ns) {
  const std::int64_t now = steady_now_ns();
  return now > start_ns ? static_cast<std::uint64_t>(now - start_ns) : 0;
}

// Looks only at the first count entries of the array; with a count of zero the result is false.
bool is_decode_member(const std::array<std::uint32_t, kMaxLanes>& lanes, std::uint64_t count,
                      std::uint32_t lane) {
  return std::find(lanes.begin(), lanes.begin() + static_cast<std::ptrdiff_t>(count), lane) !=
         lanes.begin() + static_cast<std::ptrdiff_t>(count);
}

}  // namespace

// Nanoseconds on the monotonic clock. Only differences have a meaning, and deadline_ns and
// admitted_ns are compared with this value, so they have to come from the same clock.
std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Copies the shared pointers, so a request that leaves its lane during the span is still charged
// for it and its record stays alive until then. The lane number is kept beside it for the later
// test of decode membership.
LaneSnapshot LaneSnapshot::take(const EngineCore& core) {
  LaneSnapshot snapshot;
  snapshot.start_ns = steady_now_ns();
  snapshot.watermark_ns = core.accounted_ns_;
  for (std::uint32_t lane = 0; lane < core.lane_count_; ++lane) {
    if (core.lanes_[lane]) snapshot.entries.push_back({core.lanes_[lane], lane});
  }
  return snapshot;
}

PhaseScope::PhaseScope(EngineCore& core, std::uint8_t kind)
    : core_(core), kind_(kind), snapshot_(LaneSnapshot::take(core)) {
  // Indexed by kind, so the order must follow PhaseKind, and a kind above 2 would read past the
  // end.
  static constexpr TraceMessage kNames[] = {TraceMessage::EngineBoundary, TraceMessage::EngineCommitOutput,
                                            TraceMessage::EngineMaintenance};
  range_.begin(kNames[kind], TraceCategory::Runtime);
}

// Can be called early and again by the destructor: the flag is cleared first, so the span is
// charged once.
void PhaseScope::end() {
  if (!active_) return;
  active_ = false;
  range_.end();
  core_.account_phase_time(snapshot_, kind_);
}

// Still active only if account() was not reached, as when the program call threw. The accumulator
// then supplies the times, so the round is not lost from the totals.
RoundTimeScope::~RoundTimeScope() {
  if (active_) core_.account_request_time(snapshot_, accumulator_);
}

// Charges the times the program returned instead of the accumulator's, and disarms the destructor
// so that the same round is not added twice.
void RoundTimeScope::account(const ProgramTimes& times) {
  if (!active_) return;
  active_ = false;
  core_.account_request_time(snapshot_, times);
}

ScopedCounterTimer::ScopedCounterTimer(TraceMessage message, std::uint64_t& time_ns,
                                       std::uint64_t& invocations)
    : time_ns_(time_ns), invocations_(invocations), start_ns_(steady_now_ns()) {
  range_.begin(message, TraceCategory::Control);
}

// Adds to the caller's two counters without advancing accounted_ns_, so this time is a closer look
// at a span that an enclosing scope also charges. The counters must outlive the timer, which holds
// references to them.
void ScopedCounterTimer::end() {
  if (!open_) return;
  open_ = false;
  range_.end();
  time_ns_ += elapsed_since(start_ns_);
  invocations_ += 1;
}

// Charges the part of the span that inner scopes have not: with 100 ns elapsed and 70 ns added to
// accounted_ns_ since the snapshot, delta is 30. If the inner charges reach or exceed the elapsed
// time, delta is zero rather than a wrapped unsigned value.
void EngineCore::account_phase_time(const LaneSnapshot& snapshot, std::uint8_t kind) {
  const std::uint64_t elapsed = elapsed_since(snapshot.start_ns);
  const std::uint64_t already = accounted_ns_ - snapshot.watermark_ns;
  const std::uint64_t delta = elapsed > already ? elapsed - already : 0;
  EngineRuntimeStatistics& c = counters_;
  (kind == kBoundaryPhase       ? c.engine_boundary_ns
   : kind == kCommitOutputPhase ? c.engine_commit_output_ns
                                : c.engine_maintenance_ns) += delta;
  (phase_ == 0 ? c.decode_host_ns : phase_ == 1 ? c.prefill_host_ns : c.control_host_ns) += delta;
  // Each request receives the whole delta, not a share: 30 ns with two lanes occupied adds 30 to
  // both. Summing over requests therefore gives more than the engine's own counter.
  for (const LaneSnapshot::Entry& entry : snapshot.entries) {
    RequestTimes& t = entry.record->times;
    (kind == kBoundaryPhase       ? t.engine_boundary_ns
     : kind == kCommitOutputPhase ? t.commit_output_ns
                                  : t.maintenance_ns) += delta;
    // Only lanes in the current decode round get the member time; other occupied lanes merely
    // waited through it.
    if (phase_ == 0 && is_decode_member(decode_lanes_, decode_lane_count_, entry.lane)) {
      t.decode_member_host_ns += delta;
    }
  }
  // Tells any enclosing scope that this part has been charged.
  accounted_ns_ += delta;
}

// Takes the times by value because it adjusts them: whatever part of the span nobody reported is
// added to the submit time, so the round adds up to the wall time.
void EngineCore::account_request_time(const LaneSnapshot& snapshot, ProgramTimes times) {
  const std::uint64_t elapsed = elapsed_since(snapshot.start_ns);
  const std::uint64_t charged =
      (accounted_ns_ - snapshot.watermark_ns) + times.submit_ns + times.device_wait_ns + times.post_ns;
  // With 100 ns elapsed, 10 already charged inside, and 20 submit, 50 wait and 5 post reported, 85
  // are covered; the missing 15 raise submit to 35. Reported times that exceed the span are kept
  // as they are.
  if (charged < elapsed) times.submit_ns += elapsed - charged;
  EngineRuntimeStatistics& c = counters_;
  c.program_submit_ns += times.submit_ns;
  c.program_post_ns += times.post_ns;
  c.device_wait_ns += times.device_wait_ns;
  // Host time is submit and post together, including the remainder added above; waiting for the
  // device is counted separately.
  const std::uint64_t host = times.submit_ns + times.post_ns;
  (phase_ == 0 ? c.decode_host_ns : phase_ == 1 ? c.prefill_host_ns : c.control_host_ns) += host;
  (phase_ == 0   ? c.decode_device_wait_ns
   : phase_ == 1 ? c.prefill_device_wait_ns
                 : c.control_device_wait_ns) += times.device_wait_ns;
  for (const LaneSnapshot::Entry& entry : snapshot.entries) {
    RequestTimes& t = entry.record->times;
    t.program_submit_ns += times.submit_ns;
    t.program_post_ns += times.post_ns;
    t.device_wait_ns += times.device_wait_ns;
    if (phase_ == 0 && is_decode_member(decode_lanes_, decode_lane_count_, entry.lane)) {
      t.decode_member_host_ns += host;
      t.decode_member_device_wait_ns += times.device_wait_ns;
    }
  }
  // Uses the adjusted submit time. In the example this adds 90 to the 10 charged before, so an
  // enclosing scope sees the full 100 as taken.
  accounted_ns_ += times.submit_ns + times.device_wait_ns + times.post_ns;
}

// Builds the new block in a local copy, so readers never see it half filled. The snapshot comes
// first so that the cost of gathering the figures is itself charged as maintenance.
void EngineCore::publish_statistics() {
  const LaneSnapshot snapshot = LaneSnapshot::take(*this);
  OptionalTraceRange range;
  range.begin(TraceMessage::EngineMaintenance, TraceCategory::Runtime);
  ScopedCounterTimer timer(TraceMessage::EngineStatsPublication, counters_.stats_publication_ns,
                           counters_.stats_publication_invocations);
  // Carries over all counters kept by the scheduler; fields that come from the program, the queue
  // and the lanes are overwritten below.
  EngineRuntimeStatistics block = counters_;
  const ResourceUsage usage = program_.resource_usage();
  block.device_state_slots = usage.device_state_images;
  block.host_state_slots = usage.host_state_images;
  block.device_main_kv_pages = usage.main_kv_pages;
  block.device_backend_kv_pages = usage.backend_kv_pages;
  block.host_kv_bytes = usage.host_kv_bytes;
  block.spill_pages = usage.transactions.spill_pages;
  block.private_owners_degraded = usage.private_owners_degraded;
  block.private_owners_evicted = usage.private_owners_evicted;
  block.shared_owners_degraded = usage.shared_owners_degraded;
  block.shared_owners_evicted = usage.shared_owners_evicted;
  block.checkpoints_dropped = usage.checkpoints_dropped;
  block.searches = usage.searches;
  block.search_budget_exhaustions = usage.search_budget_exhaustions;
  block.maximal_fallback_selections = usage.maximal_fallback_selections;
  block.several_ready_admissions = usage.several_ready_admissions;
  block.shared_active_references = usage.shared_active_references;
  block.state_moves = usage.transactions.state_moves;
  block.state_forks = usage.transactions.state_forks;
  block.state_restores = usage.transactions.state_restores;
  block.partial_tail_cow_pages = usage.transactions.partial_tail_cow_pages;
  block.historical_fork_hits = usage.transactions.historical_fork_hits;
  block.captures_completed = usage.transactions.captures_published;
  block.captures_aborted = usage.transactions.captures_aborted;
  {
    const std::lock_guard<std::mutex> lock(queue_mutex_);
    // Capped at the largest 32-bit value, so a longer queue would not wrap to a small number.
    block.waiting = static_cast<std::uint32_t>(std::min<std::size_t>(queue_.size(), 0xFFFFFFFFu));
  }
  block.running = block.decode_ready = block.capture_pending = block.terminal_pending = 0;
  for (std::uint32_t lane = 0; lane < lane_count_; ++lane) {
    const RequestRecord* r = lanes_[lane].get();
    if (r == nullptr) continue;
    // Counts every occupied lane; the figures below are subsets of it and one lane can appear in
    // more than one of them.
    ++block.running;
    if (r->state == RequestState::DecodeReady) ++block.decode_ready;
    if (r->capture_pending) ++block.capture_pending;
    if (r->terminal_pending) ++block.terminal_pending;
  }
  block.prefilling = 0;
  // At most one prompt is staged, so this is 0 or 1. While its capture is pending the prompt is
  // not advancing and counts under capture_pending instead.
  if (staged_prefill_owner_ && lanes_[*staged_prefill_owner_] &&
      !lanes_[*staged_prefill_owner_]->capture_pending) {
    block.prefilling = 1;
  }
  block.materializing = materialization_ ? 1 : 0;
  // The timer must end before its counters are copied below, or this publication would be missing
  // from its own block.
  timer.end();
  range.end();
  // Changes counters_ after the block was copied from it, which is why the time fields have to be
  // read once more.
  account_phase_time(snapshot, kMaintenancePhase);
  // The scheduler's own counters again, so that the block includes this charge.
  block.engine_boundary_ns = counters_.engine_boundary_ns;
  block.program_submit_ns = counters_.program_submit_ns;
  block.program_post_ns = counters_.program_post_ns;
  block.engine_commit_output_ns = counters_.engine_commit_output_ns;
  block.engine_maintenance_ns = counters_.engine_maintenance_ns;
  block.device_wait_ns = counters_.device_wait_ns;
  block.decode_host_ns = counters_.decode_host_ns;
  block.decode_device_wait_ns = counters_.decode_device_wait_ns;
  block.prefill_host_ns = counters_.prefill_host_ns;
  block.prefill_device_wait_ns = counters_.prefill_device_wait_ns;
  block.control_host_ns = counters_.control_host_ns;
  block.control_device_wait_ns = counters_.control_device_wait_ns;
  block.prefill_chunks = counters_.prefill_chunks;
  block.control_rounds = counters_.control_rounds;
  block.admission_policy_ns = counters_.admission_policy_ns;
  block.context_progress_ns = counters_.context_progress_ns;
  block.stats_publication_ns = counters_.stats_publication_ns;
  block.admission_policy_invocations = counters_.admission_policy_invocations;
  block.context_progress_invocations = counters_.context_progress_invocations;
  block.stats_publication_invocations = counters_.stats_publication_invocations;
  // Held only for the assignment; queue_mutex_ was released earlier, so the two locks are not
  // nested here.
  const std::lock_guard<std::mutex> lock(publication_mutex_);
  published_ = block;
}

// Returns a copy made under the lock, so callers on other threads get one consistent block, as of
// the latest publication.
EngineRuntimeStatistics EngineCore::runtime_statistics() const {
  const std::lock_guard<std::mutex> lock(publication_mutex_);
  return published_;
}

}  // namespace drelix::runtime
