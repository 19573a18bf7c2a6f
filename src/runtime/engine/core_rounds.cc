// Prefill chunks with their prompt progress, and thinking-control rounds.
#include <stdexcept>

#include "runtime/engine/core_scopes.h"

namespace drelix::runtime {

// Advances the one staged prompt by a chunk, and forces thinking-control tokens on lanes that are
// ready for them. A chunk runs through program_.advance_prefill; record_prefill_progress then
// checks its count against the committed admission, posts progress for the waiter and, on the last
// chunk, frees the staging slot and commits the round's output. For control, collect_control_rows
// gathers spans of equal length, and run_control_round previews them, sends them in one program
// call and commits each session. Phase scopes end before a program call, so bookkeeping and
// program time are charged apart. State that contradicts these steps raises std::logic_error.
void EngineCore::run_prefill_chunk(const std::array<std::uint8_t, kMaxLanes>& cancels) {
  const TraceRange range(TraceMessage::Prefill, TraceCategory::Prefill);
  PhaseScope phase(*this, kCommitOutputPhase);
  if (!staged_prefill_owner_) throw std::logic_error("no request owns staged prefill");
  // Holds its own reference, so the record outlives any change to the lane table made while the
  // chunk is settled.
  const std::shared_ptr<RequestRecord> record = lanes_[*staged_prefill_owner_];
  if (!record || record->state != RequestState::Prefilling || record->capture_pending) {
    throw std::logic_error("staged prefill lane has invalid request state");
  }
  if (!record->sequence_capability) throw std::logic_error("prefill request has no sequence handle");
  // Ended by hand before the round scope opens; from here on the time belongs to the program call,
  // not to output bookkeeping.
  phase.end();
  PrefillResult result;
  {
    RoundTimeScope round(*this);
    program_.note_waiting_requests(waiting_requests());
    // The program adds to the accumulator while it runs. If it throws, account() is skipped and
    // the round scope's destructor charges whatever had been added by then.
    result = program_.advance_prefill(*record->sequence_capability, round.accumulator());
    round.account(result.times);
  }
  accumulate_phase_costs(counters_, result.observations);
  record_prefill_progress(*record, result, cancels);
  publish_statistics();
}

// Applies one chunk to the counters and the request, then takes one of three ways out: a capture
// began and the request is parked, the prompt has more to go, or it is complete and its first
// output is committed. The counters move before the checks, so a chunk that fails a check has
// still been counted.
void EngineCore::record_prefill_progress(RequestRecord& request, PrefillResult& result,
                                         const std::array<std::uint8_t, kMaxLanes>& cancels) {
  PhaseScope phase(*this, kCommitOutputPhase);
  counters_.prefill_chunks += 1;
  request.prefill_units += 1;
  counters_.computed_prefill_tokens += result.processed;
  consume_service_quanta(request, 1);
  if (!request.admission_summary)
    throw std::logic_error("prefill progress has no committed admission summary");
  // A reference into the request, so the summary must stay set until the end of this method; the
  // completion path reads it again.
  const AdmissionSummary& admitted = *request.admission_summary;
  if (admitted.reused_tokens > admitted.prompt_tokens)
    throw std::logic_error("admitted prefix exceeds its prompt");
  // Only the part of the prompt that was not reused has to be computed. With 1000 prompt tokens
  // and 600 reused, the suffix is 400. The check above keeps this unsigned subtraction from
  // wrapping.
  const std::uint32_t suffix = admitted.prompt_tokens - admitted.reused_tokens;
  // Added in 64 bits, so a large sum cannot wrap and pass. With a suffix of 400 and 256 tokens
  // done, a chunk of 144 lands exactly on the end, while 145 throws.
  if (std::uint64_t{request.prefilled_tokens} + result.processed > suffix) {
    throw std::logic_error("prefill unit exceeded the admitted prompt suffix");
  }
  request.prefilled_tokens += result.processed;
  // Completion must coincide with the full suffix; a chunk that claims to be last at 399 of 400 is
  // refused before any output is committed.
  if (result.completed && request.prefilled_tokens != suffix) {
    throw std::logic_error("completed prefill did not reach the admitted prompt frontier");
  }
  if (result.processed > 0 && request.observations.prompt_progress) {
    if (!request.admitted_ns) throw std::logic_error("prompt progress has no admitted request boundary");
    if (std::uint64_t{admitted.reused_tokens} + request.prefilled_tokens > admitted.prompt_tokens)
      throw std::logic_error("prompt progress exceeds the admitted prompt frontier");
    // The position includes the reused prefix: 600 reused and 256 computed of 1000 are reported as
    // 856. Elapsed time counts from admission and is held at zero or above.
    const PromptProgress progress{admitted.prompt_tokens, admitted.reused_tokens,
                                  admitted.reused_tokens + request.prefilled_tokens,
                                  std::max<std::int64_t>(0, steady_now_ns() - *request.admitted_ns)};
    {
      const std::lock_guard<std::mutex> lock(request.mutex);
      // A single slot, not a queue: progress the waiter has not yet collected is replaced by the
      // newer value. Nothing is posted once the outcome is stored.
      if (!request.finished) request.pending_progress = progress;
    }
    request.cv.notify_all();
  }
  // A capture the chunk began copies while the other lanes' rounds run; the
  // request goes on prefilling once it ends.
  if (result.capture_pending) {
    // A capture may only begin in the middle of a prompt, because this path returns before the
    // pending token could be committed.
    if (result.completed || result.pending_token)
      throw std::logic_error("prefill capture offer overlaps prompt completion");
    // The staging slot stays with this request, so the same lane continues its prefill afterwards.
    mark_capture_pending(request);
    return;
  }
  if (!result.completed) return;
  if (!request.admitted || !result.pending_token)
    throw std::logic_error("completed prefill has no lane or pending token");
  // The program's own summary must equal the one committed at admission, since the latter is what
  // gets reported as the reuse result.
  if (!(result.begin == admitted))
    throw std::logic_error("runtime Begin summary differs from committed admission");
  if (staged_prefill_owner_ != request.lane) throw std::logic_error("request does not own staged prefill");
  // Frees staging for another prompt, and the flag then asks for a new admission attempt.
  staged_prefill_owner_.reset();
  admission_wanted_.store(true);
  request.reuse_result = admitted;
  // Closes this span before the commit, which also receives the cancel flags, so a request can be
  // cancelled on its very first output.
  phase.end();
  commit_round_output(result.batch, {request.lane}, false, cancels);
  result.pending_token = false;
}

// Collects lanes in ascending order and changes no request. With none ready the result has a count
// of zero, which run_control_round refuses, so the count has to be tested in between. Lanes with a
// capture pending are left for a later round.
EngineCore::ControlRows EngineCore::collect_control_rows() const {
  ControlRows rows;
  for (std::uint32_t lane = 0; lane < lane_count_; ++lane) {
    const RequestRecord* r = lanes_[lane].get();
    if (r == nullptr || r->state != RequestState::ControlReady || r->capture_pending) continue;
    if (!r->generation_budget || !r->sequence_capability) {
      throw std::logic_error("control-ready request has no generation state");
    }
    const std::span<const TokenId> span = r->session.pending_control_span();
    // The whole span must fit the remaining budget, as run_control_round subtracts its full
    // length: 3 tokens fit a budget of 3 but not of 2.
    if (span.empty() || span.size() > r->generation_budget->tokens) {
      throw std::logic_error("control-ready request has no admissible control span");
    }
    if (rows.count == 0) {
      rows.span_length = static_cast<std::uint32_t>(span.size());
    } else if (span.size() != rows.span_length) {
      // The first lane fixes the length. Tokens are stored back to back without offsets, so a row
      // of another length would shift all rows after it.
      throw std::logic_error("compact control membership has ragged target spans");
    }
    rows.lanes[rows.count++] = lane;
    rows.sequences.push_back(*r->sequence_capability);
    rows.tokens.insert(rows.tokens.end(), span.begin(), span.end());
  }
  return rows;
}

// Works in two stages around force_tokens: everything before it can be undone, everything after it
// is permanent. The rows must come from the current lane state, since each one is checked again
// here against its request.
void EngineCore::run_control_round(const ControlRows& rows) {
  const TraceRange range(TraceMessage::EngineControlBatch, TraceCategory::Control, rows.count);
  PhaseScope phase(*this, kCommitOutputPhase);
  if (rows.count == 0 || rows.span_length == 0 || rows.tokens.size() != rows.count * rows.span_length) {
    throw std::logic_error("thinking control membership is invalid");
  }
  std::vector<std::shared_ptr<RequestRecord>> records;
  std::vector<std::size_t> lengths;
  for (std::uint64_t i = 0; i < rows.count; ++i) {
    const std::shared_ptr<RequestRecord>& r = lanes_[rows.lanes[i]];
    if (!r) throw std::logic_error("thinking control membership lost its request");
    records.push_back(r);
    // Remembers the length before any token is appended; this is what the rollback restores.
    lengths.push_back(r->token_ids.size());
  }
  bool armed = true;
  struct Rollback {
    bool& armed;
    std::vector<std::shared_ptr<RequestRecord>>& records;
    std::vector<std::size_t>& lengths;
    // Runs on any exception until disarmed, and covers all rows: if the third row fails its
    // preview, the tokens appended for the first two are removed as well. The size test makes sure
    // resize only ever shrinks.
    ~Rollback() {
      if (!armed) return;
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i]->token_ids.size() >= lengths[i]) records[i]->token_ids.resize(lengths[i]);
      }
    }
  } rollback{armed, records, lengths};
  std::vector<std::optional<std::uint32_t>> thinking_end(rows.count);
  std::vector<RoundPreview> previews(rows.count);
  for (std::uint64_t i = 0; i < rows.count; ++i) {
    RequestRecord& r = *records[i];
    if (r.state != RequestState::ControlReady || r.capture_pending || !r.generation_budget ||
        !r.sequence_capability || !r.admitted || r.lane != rows.lanes[i]) {
      throw std::logic_error("thinking control row lost its active request");
    }
    // Row i starts at i times the span length: with spans of 3, row 1 covers tokens 3 to 5.
    const std::span<const TokenId> span(rows.tokens.data() + i * rows.span_length, rows.span_length);
    const RoundPreview p = r.session.preview_thinking_control(span, r.generation_budget->tokens);
    // Forced tokens must be accepted in full, without finishing the request or leaving more
    // control pending. An end of thinking, when given, lies between 1 and the span length.
    if (p.accepted_tokens != rows.span_length || p.finish_reason != 0 || p.control_pending != 0 ||
        (p.thinking_end && (*p.thinking_end < 1 || *p.thinking_end > rows.span_length))) {
      throw std::logic_error("target control preview returned an invalid decision");
    }
    thinking_end[i] = p.thinking_end;
    // The append must fit the reserved capacity, so it never reallocates the token buffer.
    if (r.token_ids.size() + rows.span_length > r.token_ids.capacity()) {
      throw std::logic_error("admission did not reserve thinking-control token capacity");
    }
    r.token_ids.insert(r.token_ids.end(), span.begin(), span.end());
  }
  phase.end();
  {
    RoundTimeScope round(*this);
    const ProgramTimes times = program_.force_tokens(rows.sequences, rows.tokens, rows.span_length,
                                                     thinking_end, round.accumulator());
    round.account(times);
  }
  // The program has now taken the tokens, so a later failure must not remove them from the
  // requests.
  armed = false;
  PhaseScope bookkeeping(*this, kCommitOutputPhase);
  counters_.control_rounds += 1;
  for (std::uint64_t i = 0; i < rows.count; ++i) {
    RequestRecord& r = *records[i];
    r.control_rounds += 1;
    r.generation_budget->tokens -= rows.span_length;
    consume_service_quanta(r, rows.span_length);
    counters_.committed_decode_tokens += rows.span_length;
    // Commits what the preview above staged for this session; state moves to DecodeReady only
    // after the output has been published.
    const RoundOutput output = r.session.commit();
    const std::optional<GenerationTimingObservation> timing = record_output_time(r);
    publish_output(r, output, timing);
    r.state = RequestState::DecodeReady;
  }
  bookkeeping.end();
  publish_statistics();
}

}  // namespace drelix::runtime
