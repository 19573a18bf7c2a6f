// A round's commit: the output policy's decision per row, the program's
// commit, publication of text and timing to the waiters, each request's next
// state; and the completion of a request into its result.
#include <limits>
#include <stdexcept>
#include <string>

#include "runtime/engine/core_scopes.h"

namespace drelix::runtime {
namespace {

// Turns one round's pending tokens into lasting request state in a fixed order: every row is
// checked and previewed, accepted tokens are appended, the program commits, and then text, timing
// and next states are published. Until the program's commit succeeds, a failure cuts the tokens
// back; after it they stay. Finished rows are only marked for a later settlement, while cancelled
// rows are completed here and give up their lanes. Completion gathers text, counters and times
// into one result and stores it as the request's outcome. Text shared with waiters is touched
// under the request's mutex.
constexpr std::uint8_t kCancelledReason = static_cast<std::uint8_t>(FinishReason::Cancelled);

// Cuts the rows' generated tokens back to their length before the round
// unless disarmed.
class RoundOutputRollback {
 public:
  // Takes each record with the token count it had before the round; the shared pointers keep the
  // records alive until the guard is gone.
  explicit RoundOutputRollback(std::vector<std::pair<std::shared_ptr<RequestRecord>, std::size_t>> rows)
      : rows_(std::move(rows)) {}
  ~RoundOutputRollback() { fire(); }
  // Disarms itself first, so an explicit call followed by the destructor cuts only once. The
  // length check makes this a pure shrink: a record noted at 10 tokens and now holding 13 goes
  // back to 10.
  void fire() {
    if (!armed_) return;
    armed_ = false;
    for (auto& [record, length] : rows_) {
      if (record && record->token_ids.size() >= length) record->token_ids.resize(length);
    }
  }
  void disarm() { armed_ = false; }

 private:
  std::vector<std::pair<std::shared_ptr<RequestRecord>, std::size_t>> rows_;
  bool armed_ = true;
};

// Converts a nanosecond span to seconds; from 1,000,000,000 to 3,500,000,000 gives 2.5. The result
// is negative if `to` precedes `from`.
double seconds(std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) * 1e-9; }

}  // namespace

// Takes n units from the request's remaining service. Zero is refused as well as too many, and the
// check keeps the unsigned counter from wrapping: with 5 remaining, 3 leaves 2, while 6 throws and
// leaves 5.
void EngineCore::consume_service_quanta(RequestRecord& request, std::uint64_t n) {
  if (n == 0 || n > request.service_quanta) {
    throw std::logic_error("request service projection consumed " + std::to_string(n) + " quanta with " +
                           std::to_string(request.service_quanta) + " remaining");
  }
  request.service_quanta -= n;
}

// Stamps a round that committed at least one token, and returns a timing event only if the request
// observes timing. The first output time is recorded even for requests that observe nothing,
// because the result's time to first output needs it.
std::optional<GenerationTimingObservation> EngineCore::record_output_time(RequestRecord& request) {
  const bool observing = request.observations.generation_start || request.observations.timing;
  std::int64_t now = 0;
  // The clock is read only for the first output or an observing request; other rounds skip it.
  if (!request.first_output_ns || observing) now = steady_now_ns();
  if (!request.first_output_ns) request.first_output_ns = now;
  if (!observing) return std::nullopt;
  if (!request.admitted_ns || !request.first_output_ns) {
    throw std::logic_error("committed output has no observed admission boundary");
  }
  request.last_output_ns = now;
  if (!request.observations.timing) return std::nullopt;
  if (request.token_ids.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::overflow_error("generated token count exceeds observation domain");
  }
  // The count already includes this round's tokens, which were appended before the commit. With
  // admission at 100 ns, first output at 400 and now 900, the event carries 300 and 500.
  return GenerationTimingObservation{
      static_cast<std::uint32_t>(request.token_ids.size()),
      std::max<std::int64_t>(0, *request.first_output_ns - *request.admitted_ns),
      std::max<std::int64_t>(0, now - *request.first_output_ns)};
}

// Appends the round's text to the request and, for a streaming consumer, also queues it as events.
// The accumulated text is kept in both modes, since complete_request moves it into the final
// result.
void EngineCore::publish_output(RequestRecord& request, const RoundOutput& output,
                                const std::optional<GenerationTimingObservation>& timing) {
  if (output.count == 0 && !timing) return;
  const bool streaming = request.mode == OutputConsumerMode::Streaming;
  {
    const std::lock_guard<std::mutex> lock(request.mutex);
    // The timing event precedes the text pieces of its own round in the queue.
    if (streaming && timing) request.events.emplace_back(*timing);
    for (std::uint32_t i = 0; i < output.count; ++i) {
      const OutputText& piece = output.pieces[i];
      (piece.channel == OutputChannel::Reasoning ? request.reasoning : request.content) += piece.text;
      if (streaming) request.events.emplace_back(piece);
    }
  }
  // Notifies after the lock is released, so a woken waiter does not at once block on the mutex.
  if (streaming) request.cv.notify_all();
}

// Commits one round. Row j of the batch belongs to lanes[j]: decisions, previews and records are
// indexed by row, but `cancels` is indexed by lane. decode_round is false for the token that ends
// a prompt's prefill, which leaves the decode counters and service quanta alone.
void EngineCore::commit_round_output(const PendingBatch& batch, const std::vector<std::uint32_t>& lanes,
                                     bool decode_round, const std::array<std::uint8_t, kMaxLanes>& cancels) {
  PhaseScope phase(*this, kCommitOutputPhase);
  const std::size_t n = lanes.size();
  const std::uint64_t stride = batch.stride;
  // The layout is checked before any row pointer is formed; three rows of stride 4 need at least
  // 12 tokens. The batch is aborted before the throw because the round is still open in the
  // program.
  if (n == 0 || n != batch.rows || stride == 0 || (batch.produced && batch.produced->size() != n) ||
      batch.tokens.size() < n * stride) {
    program_.abort_pending_batch(batch);
    throw std::logic_error("pending batch returned an invalid ragged layout");
  }
  std::vector<RowDecision> decisions(n);
  std::vector<RoundPreview> previews(n);
  std::vector<std::shared_ptr<RequestRecord>> records(n);
  std::vector<std::pair<std::shared_ptr<RequestRecord>, std::size_t>> lengths;
  // Stays empty until every row has passed its preview. A failure before that has appended
  // nothing, so there is nothing to cut back.
  std::optional<RoundOutputRollback> rollback;
  try {
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t lane = lanes[j];
      const std::shared_ptr<RequestRecord>& r = lanes_[lane];
      if (!r || !r->sequence_capability || !r->admitted || r->lane != lane || !r->generation_budget) {
        throw std::logic_error("pending row has no active Engine request");
      }
      // This copy keeps the record alive after its lane is reset at the end of the function.
      records[j] = r;
      if (decode_round) ++r->decode_rounds;
      // A reported count of zero is treated as one, and so is a missing list. With stride 4,
      // produced values 0 and 3 give extents 1 and 3; an extent of 5 would throw.
      const std::uint32_t produced = batch.produced ? std::max<std::uint32_t>(1, (*batch.produced)[j]) : 1;
      if (produced > stride) throw std::logic_error("pending row has an invalid licensed extent");
      lengths.emplace_back(r, r->token_ids.size());
      // A cancelled row skips the preview and accepts no tokens, so whatever it produced this
      // round is dropped. Its decision sets both finish and cancel.
      if (cancels[lane] != 0) {
        r->session.terminate_between_rounds(kCancelledReason);
        decisions[j] = {0, true, true, std::nullopt};
        continue;
      }
      const std::span<const TokenId> row(batch.tokens.data() + j * stride, produced);
      const GenerationBudget& budget = *r->generation_budget;
      // The session sees only the row's real tokens and the budget as it stood before this round;
      // the budget is reduced after the program has committed.
      const RoundPreview p =
          r->session.preview_round(row, budget.tokens, static_cast<std::uint8_t>(budget.limit_reason));
      const std::uint32_t m = p.accepted_tokens;
      // A row may be cut short only if it finishes: of 4 produced tokens, accepting 2 is valid
      // with a finish reason and an error without one. A finishing row cannot also wait for
      // control tokens, and a thinking end must lie between 1 and the accepted count.
      if (m < 1 || m > produced || (p.finish_reason == 0 && m != produced) ||
          (p.finish_reason != 0 && p.control_pending != 0) ||
          (p.thinking_end && (*p.thinking_end < 1 || *p.thinking_end > m))) {
        throw std::logic_error("output policy returned an invalid licensed prefix");
      }
      previews[j] = p;
      decisions[j] = {m, p.finish_reason != 0, false, p.thinking_end};
    }
    rollback.emplace(lengths);
    // Appending is a separate pass, so one row's invalid preview leaves every request's tokens
    // untouched.
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t m = decisions[j].accepted;
      if (m == 0) continue;
      RequestRecord& r = *records[j];
      // Capacity must have been reserved earlier, so the insert below does not reallocate. A
      // request with 98 tokens and capacity 100 can take 2 more, not 3.
      if (r.token_ids.size() + m > r.token_ids.capacity()) {
        throw std::logic_error("admission did not reserve generated-token capacity");
      }
      const TokenId* row = batch.tokens.data() + j * stride;
      r.token_ids.insert(r.token_ids.end(), row, row + m);
    }
  } catch (...) {
    if (rollback) rollback->fire();
    // If the abort fails and no context transaction is open, this error replaces the original one;
    // otherwise the original is rethrown.
    if (!program_.abort_pending_batch(batch) && !program_.has_context_transaction()) {
      throw std::logic_error("Program could not abort a failed pending batch");
    }
    throw;
  }
  CommitResult committed;
  {
    RoundTimeScope round(*this);
    try {
      // Must come before the commit, which may offer a capture and uses this count of waiting
      // requests.
      program_.note_waiting_requests(waiting_requests());
      committed = program_.commit_pending_batch(batch, decisions, round.accumulator());
    } catch (...) {
      // The program did not take the round, so the requests must not keep its tokens.
      rollback->fire();
      throw;
    }
    round.account(committed.times);
  }
  // The program has now committed these tokens, so an error thrown further down must not remove
  // them from the requests.
  rollback->disarm();
  accumulate_phase_costs(counters_, committed.observations);
  if (committed.rows.size() != n) throw std::logic_error("Runtime commit result is not row aligned");
  for (std::size_t j = 0; j < n; ++j) {
    // Cancel is tested first because a cancelled decision has finish set too and would otherwise
    // be expected as Finished.
    const RowDisposition expected = decisions[j].cancel   ? RowDisposition::Cancelled
                                    : decisions[j].finish ? RowDisposition::Finished
                                                          : RowDisposition::Continue;
    if (committed.rows[j].disposition != expected)
      throw std::logic_error("Runtime commit row disposition is invalid");
    // Only the commit that ends a prompt's prefill, on a row that goes on,
    // may begin the capture of the prompt's frontier.
    if (committed.rows[j].capture_pending && (decode_round || expected != RowDisposition::Continue))
      throw std::logic_error("Runtime exposed a capture outside a committed Begin row");
    // Keeps the released sequence's summary for complete_request, which copies its times and
    // speculative statistics into the result.
    if (decisions[j].cancel && committed.rows[j].summary)
      records[j]->final_summary = *committed.rows[j].summary;
  }
  if (decode_round) {
    counters_.decode_rounds += 1;
    // Cancelled rows count as row rounds too, though they add no committed tokens.
    counters_.decode_row_rounds += n;
    for (const RowDecision& d : decisions) {
      if (!d.cancel) counters_.committed_decode_tokens += d.accepted;
    }
  }
  // Cancelled rows are gathered and completed after the loop, once the phase scope has ended,
  // because complete_request accounts its own time to the same phase.
  std::vector<std::size_t> cancelled;
  try {
    for (std::size_t j = 0; j < n; ++j) {
      RequestRecord& r = *records[j];
      const std::uint32_t m = decisions[j].accepted;
      if (!decisions[j].cancel) {
        // Every surviving row pays from its token budget, but only decode rounds pay service
        // quanta. Accepting 3 tokens in a decode round lowers both by 3.
        r.generation_budget->tokens -= m;
        if (decode_round) consume_service_quanta(r, m);
      }
      const RoundOutput output = r.session.commit();
      std::optional<GenerationTimingObservation> timing;
      // A cancelled row has accepted nothing, so it gets no output time, though any text its
      // session still releases is published.
      if (m > 0) timing = record_output_time(r);
      publish_output(r, output, timing);
      if (decisions[j].cancel) {
        cancelled.push_back(j);
      } else if (decisions[j].finish) {
        // The request is only marked here and stays in its lane; terminal_pending leaves its
        // completion to a later settlement.
        r.state = RequestState::Terminal;
        r.terminal_reason = static_cast<FinishReason>(previews[j].finish_reason);
        r.terminal_pending = true;
      } else {
        // Must run before the state is overwritten on the next step, since it relies on the old
        // Prefilling state.
        if (committed.rows[j].capture_pending && r.state != RequestState::Prefilling)
          throw std::logic_error("prompt-frontier capture lost its prefill owner");
        r.state = previews[j].control_pending != 0 ? RequestState::ControlReady : RequestState::DecodeReady;
        if (committed.rows[j].capture_pending) mark_capture_pending(r);
      }
    }
  } catch (...) {
    // When a row fails during publication, cancelled rows already gathered are still completed, so
    // their outcomes are stored before the error goes on.
    phase.end();
    for (std::size_t j : cancelled) {
      complete_request(*records[j], FinishReason::Cancelled);
      lanes_[lanes[j]].reset();
      admission_wanted_.store(true);
    }
    throw;
  }
  phase.end();
  for (std::size_t j : cancelled) {
    // A row cancelled as its prefill ends may still own the staged prefill. Left set, the next
    // materialization to publish would fail its single-owner check.
    if (staged_prefill_owner_ == lanes[j]) staged_prefill_owner_.reset();
    complete_request(*records[j], FinishReason::Cancelled);
    lanes_[lanes[j]].reset();
    // The freed lane may let a queued request in, so admission is asked to run again.
    admission_wanted_.store(true);
  }
}

// Builds the result, releases what the request still holds and stores the outcome. It also accepts
// requests that never produced output, and leaves resetting the lane to the caller.
void EngineCore::complete_request(RequestRecord& request, FinishReason reason) {
  // Taken first so that the accounting near the end covers the work of completion itself.
  const LaneSnapshot snapshot = LaneSnapshot::take(*this);
  const std::int64_t now = steady_now_ns();
  double observed_first = 0;
  double observed_decode = 0;
  // Without observation or without output both observed times stay zero.
  if (request.observations.generation_start && request.first_output_ns) {
    if (!request.admitted_ns || !request.last_output_ns) {
      throw std::logic_error("observed request completed without stable timing bounds");
    }
    observed_first = seconds(*request.admitted_ns, *request.first_output_ns);
    observed_decode = seconds(*request.first_output_ns, *request.last_output_ns);
  }
  request.request_plan.reset();
  request.prompt = models::qwen3_5::frontend::FrontendPrompt();
  request.state = RequestState::Terminal;
  // A request that was never bound to a lane has no recorded wait, so its whole time since
  // submission counts as queueing.
  if (!request.queue_wait_ns) {
    request.queue_wait_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - request.submitted_ns));
  }
  GenerationResult result;
  result.prompt = request.summary;
  result.token_ids = request.token_ids;
  {
    // publish_output writes these strings under the same mutex; moving them leaves the request
    // without its accumulated text.
    const std::lock_guard<std::mutex> lock(request.mutex);
    result.content = std::move(request.content);
    result.reasoning = std::move(request.reasoning);
  }
  result.tool_calls = request.session.take_tool_calls();
  result.tool_call_parse = request.session.tool_call_parse();
  result.reasoning_tokens = request.session.reasoning_tokens();
  result.matched_stop = request.session.matched_stop();
  result.finish_reason = reason;
  result.materialization = request.materialization;
  if (request.reuse_result) {
    result.reused_prompt_tokens = request.reuse_result->reused_tokens;
    result.prefix_reuse_path = request.reuse_result->reuse_path;
  }
  const LaneSummary& summary = request.final_summary;
  result.prepare_seconds = request.preparation_seconds;
  // Without any output there is no first-output time; the time to first
  // output is then that of the whole request.
  result.total_seconds = seconds(request.submitted_ns, now) + request.preparation_seconds;
  // Preparation time is added on top of the span since submission: first output 2 s after
  // submission with 0.5 s of preparation gives 2.5 s.
  result.ttft_seconds = request.first_output_ns ? seconds(request.submitted_ns, *request.first_output_ns) +
                                                      request.preparation_seconds
                                                : result.total_seconds;
  result.vision_seconds = summary.vision_seconds;
  result.prefill_seconds = summary.prefill_seconds;
  result.decode_seconds = summary.decode_seconds;
  result.observed_first_output_seconds = observed_first;
  result.observed_decode_seconds = observed_decode;
  result.speculative = summary.speculative;
  const ThinkingSummary thinking = request.session.thinking_summary();
  result.thinking_budget = request.options.thinking_budget;
  result.model_thinking_tokens = thinking.model_thinking_tokens;
  result.thinking_control_tokens = thinking.control_tokens;
  result.thinking_control_applied = thinking.control_applied;
  request.sequence_capability.reset();
  request.admitted = false;
  request.generation_budget.reset();
  request.terminal_pending = false;
  // Must precede the reads of request.times below, so that the reported times include this
  // completion.
  account_phase_time(snapshot, kCommitOutputPhase);
  const RequestTimes& t = request.times;
  result.queue_wait_seconds = static_cast<double>(*request.queue_wait_ns) * 1e-9;
  result.engine_boundary_seconds = static_cast<double>(t.engine_boundary_ns) * 1e-9;
  result.program_submit_seconds = static_cast<double>(t.program_submit_ns) * 1e-9;
  result.program_post_seconds = static_cast<double>(t.program_post_ns) * 1e-9;
  result.commit_output_seconds = static_cast<double>(t.commit_output_ns) * 1e-9;
  result.maintenance_seconds = static_cast<double>(t.maintenance_ns) * 1e-9;
  result.device_wait_seconds = static_cast<double>(t.device_wait_ns) * 1e-9;
  result.decode_member_host_seconds = static_cast<double>(t.decode_member_host_ns) * 1e-9;
  result.decode_member_device_wait_seconds = static_cast<double>(t.decode_member_device_wait_ns) * 1e-9;
  result.prefill_units = request.prefill_units;
  result.decode_rounds = request.decode_rounds;
  result.control_rounds = request.control_rounds;
  // Comes last, when every field of the result is filled.
  store_outcome(request, &result, nullptr);
}

}  // namespace drelix::runtime
