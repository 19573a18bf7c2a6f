/*
 * Stands in for the model program in engine tests, handing out queued tokens where a model would
 * compute them, while resources_ does the lane and transaction bookkeeping. A request is planned,
 * opens a transaction in begin_materialization, and gets its lane once
 * progress_context_transaction publishes. Prefill and decode then produce batches, and
 * commit_pending_batch applies the decisions to the rows of the latest one. A lane leaves through
 * a cancelled commit, release, or abort_all. Changes to the set of lanes advance epoch_, which
 * plans carry with them. mutex_ guards the lanes, the replies and the recorded calls.
 */
#include "scripted_program.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace drelix::testing {

using namespace runtime;

// Replies are taken in push order, one for each published lane, whichever request that lane
// serves.
void ScriptedProgram::push_reply(std::vector<TokenId> tokens) {
  const std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(std::move(tokens));
}

// Takes mutex_, which is not recursive, so code already holding the lock must read lanes_
// directly.
std::uint32_t ScriptedProgram::active() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::uint32_t>(lanes_.size());
}

std::uint64_t ScriptedProgram::abort_all_calls() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return abort_all_calls_;
}

std::uint64_t ScriptedProgram::progress_calls() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return progress_calls_;
}

std::vector<std::optional<std::uint64_t>> ScriptedProgram::planning_work_limits() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return planning_work_limits_;
}

std::vector<std::uint32_t> ScriptedProgram::begun() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return begun_;
}

std::uint64_t ScriptedProgram::decodes_during_capture() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return decodes_during_capture_;
}

CaptureStep ScriptedProgram::progress_capture(const std::atomic<bool>*) {
  if (!capture_) throw std::logic_error("scripted program: no capture is open");
  // With two steps left, the first call reports an unfinished capture and the second closes it. A
  // call after that throws.
  if (--capture_->steps_left > 0) return {};
  capture_.reset();
  return {true, {}};
}

// The plan holds only the prompt's token count. Later methods ignore the handle and count from the
// prompt again.
RequestPlanHandle ScriptedProgram::plan_request(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                                const ResolvedRequestOptions&) {
  return std::make_shared<std::uint32_t>(static_cast<std::uint32_t>(prompt.impl().ids.size()));
}

AdmissionPlan ScriptedProgram::plan_admission(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                              const RequestPlanHandle&, std::uint64_t publication_order,
                                              std::optional<std::uint32_t> lane,
                                              const PlanningBudget& budget) {
  if (publication_order == 0) throw std::invalid_argument("request publication order is zero");
  {
    // The lock ends with this block because active() below locks the same mutex and would
    // deadlock.
    const std::lock_guard<std::mutex> lock(mutex_);
    planning_work_limits_.push_back(budget.work_only_limit);
  }
  const auto tokens = static_cast<std::uint32_t>(prompt.impl().ids.size());
  // A prompt over capacity can never fit, so this comes before the Blocked cases, which can clear
  // as lanes leave. A prompt longer than blocked_above waits only while some lane is active.
  if (tokens > capacity_tokens) return {AdmissionStatus::Infeasible, std::nullopt};
  if (!lane || active() >= max_active || (tokens > blocked_above && active() > 0))
    return {AdmissionStatus::Blocked, std::nullopt};
  return {ready_status, AdmissionChoice{{tokens, 0, 0}, publication_order, epoch_, {}}};
}

BeginAnswer ScriptedProgram::begin_materialization(models::qwen3_5::frontend::FrontendPrompt& prompt,
                                                   const RequestPlanHandle&,
                                                   const ResolvedRequestOptions& options, std::uint32_t lane,
                                                   const AdmissionChoice& choice,
                                                   const std::atomic<bool>* cancel_requested) {
  ResourceChoice resource;
  resource.lane = lane;
  resource.candidate_present = true;
  resource.program_epoch = choice.planned_epoch.value_or(0);
  resource.publication_cell = resources_.free_publication_cell().value_or(kNoSlot);
  resource.publication_order = choice.reservation;
  // The callback is the only place that sets open_: returning 1 declines and 0 accepts. With
  // decline_begins at 2, the first two begins to reach it are declined and the third opens.
  const std::uint8_t answer = resources_.begin_transaction(
      resource, epoch_, open_.has_value(),
      [&]() -> std::uint8_t {
        if (decline_begins > 0) {
          --decline_begins;
          return 1;
        }
        // Size and token limit are copied because the later steps no longer receive the prompt or
        // the options.
        open_ = OpenTransaction{lane, static_cast<std::uint32_t>(prompt.impl().ids.size()),
                                options.max_new_tokens, 0};
        const std::lock_guard<std::mutex> lock(mutex_);
        begun_.push_back(open_->prompt_tokens);
        return 0;
      },
      cancel_requested->load());
  return static_cast<BeginAnswer>(answer);
}

MaterializationStep ScriptedProgram::progress_context_transaction(const std::atomic<bool>* cancel_requested) {
  if (!open_) throw std::logic_error("scripted program: no transaction is open");
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++progress_calls_;
  }
  // Cancellation is tested before the step count, so it wins even on the step that would have
  // published. No lane is created and no reply is used up, but the call is still counted.
  if (cancel_requested->load()) {
    open_.reset();
    resources_.adopt_materialization_result(runtime::MaterializationResult{}, true);
    return {MaterializationStep::Status::Aborted, std::nullopt, {}};
  }
  // With materialization_steps at 3, two calls report no result and the third publishes.
  if (++open_->steps < materialization_steps) return {};
  const OpenTransaction t = *open_;
  open_.reset();
  resources_.adopt_materialization_result(runtime::MaterializationResult{1, true, {}, {}, {}, {}}, true);
  resources_.activate_lane(t.lane);
  const std::lock_guard<std::mutex> lock(mutex_);
  Lane state;
  state.prompt_tokens = t.prompt_tokens;
  if (!replies_.empty()) {
    state.reply.assign(replies_.front().begin(), replies_.front().end());
    replies_.pop_front();
  }
  lanes_[t.lane] = std::move(state);
  ++epoch_;
  // For a context of 16 and a prompt of 10, room is 7. Asking for 5 tokens gives 5 and
  // OutputLimit; asking for 20 gives 7 and ContextCapacity. An exact fit counts as OutputLimit.
  // The prompt must not exceed max_context + 1, or the unsigned result wraps.
  const std::uint32_t room = max_context - t.prompt_tokens + 1;
  GenerationBudget budget{std::min(room, t.max_new_tokens), t.max_new_tokens <= room
                                                                ? FinishReason::OutputLimit
                                                                : FinishReason::ContextCapacity};
  // Rounds up: 10 prompt tokens in chunks of 4 need 3 prefill calls.
  const std::uint64_t chunks = (t.prompt_tokens + chunk - 1) / chunk;
  return {MaterializationStep::Status::Published,
          Materialization{SequenceCapability{t.lane, ++generation_}, budget, chunks + budget.tokens},
          {}};
}

// The caller must hold mutex_ for as long as it uses the reference. Only the lane number is looked
// up; the generation in the capability is not compared.
ScriptedProgram::Lane& ScriptedProgram::lane_of(const SequenceCapability& sequence) {
  const auto it = lanes_.find(sequence.lane);
  if (it == lanes_.end()) throw std::logic_error("scripted program: lane is not bound");
  return it->second;
}

// A lane whose reply has run out keeps yielding filler, so it is the caller's decisions that end
// it, not the script.
TokenId ScriptedProgram::next_token(Lane& lane) {
  if (lane.reply.empty()) return filler;
  const TokenId token = lane.reply.front();
  lane.reply.pop_front();
  return token;
}

PrefillResult ScriptedProgram::advance_prefill(const SequenceCapability& sequence, ProgramTimes& times) {
  // Runs before the lock is taken, so the hook may call the locking accessors.
  if (on_prefill) on_prefill();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (capture_) throw std::logic_error("scripted program: prefill while a capture is open");
  Lane& lane = lane_of(sequence);
  PrefillResult result;
  result.begin = {lane.prompt_tokens, 0, 0};
  // A prompt of 10 with chunks of 4 advances by 4, 4 and 2, completing on the third call.
  result.processed = std::min(chunk, lane.prompt_tokens - lane.prefilled);
  lane.prefilled += result.processed;
  result.completed = lane.prefilled == lane.prompt_tokens;
  times.submit_ns += 1000;
  result.times = times;
  result.observations = std::exchange(prefill_observations, {});
  // A capture opens only in the middle of a prompt, and clearing capture_steps makes it happen
  // once. Until it is closed, prefill throws for every lane, while decode refuses only the
  // captured one.
  if (!result.completed && capture_steps > 0) {
    capture_ = OpenCapture{sequence.lane, capture_steps};
    capture_steps = 0;
    result.capture_pending = true;
  }
  // The last chunk also yields the first token. Its lane is noted for the commit, and open_decode_
  // stays false so that capture_at_decode_commit does not apply to this batch.
  if (result.completed) {
    result.pending_token = true;
    result.batch.rows = 1;
    result.batch.tokens = {next_token(lane)};
    open_rows_ = {sequence.lane};
    open_decode_ = false;
    result.capture_pending = capture_at_prompt_end;
  }
  return result;
}

PendingBatch ScriptedProgram::decode(std::span<const SequenceCapability> rows, std::span<const std::uint32_t>,
                                     ProgramTimes& times) {
  if (on_decode) on_decode();
  const std::lock_guard<std::mutex> lock(mutex_);
  PendingBatch batch;
  batch.rows = rows.size();
  open_rows_.clear();
  open_decode_ = true;
  // Rows are checked before tokens are drawn, so a refused batch uses up none of the scripted
  // replies.
  for (const SequenceCapability& row : rows) {
    if (capture_ && row.lane == capture_->lane)
      throw std::logic_error("scripted program: decode of a lane whose capture is open");
  }
  if (capture_) ++decodes_during_capture_;
  for (const SequenceCapability& row : rows) {
    batch.tokens.push_back(next_token(lane_of(row)));
    open_rows_.push_back(row.lane);
  }
  times.device_wait_ns += 1000;
  batch.times = times;
  return batch;
}

ProgramTimes ScriptedProgram::force_tokens(std::span<const SequenceCapability>, std::span<const TokenId>,
                                           std::uint32_t, std::span<const std::optional<std::uint32_t>>,
                                           ProgramTimes& times) {
  return times;
}

CommitResult ScriptedProgram::commit_pending_batch(const PendingBatch&,
                                                   std::span<const RowDecision> decisions,
                                                   ProgramTimes& times) {
  const std::lock_guard<std::mutex> lock(mutex_);
  CommitResult result;
  // Decision j applies to the lane stored at open_rows_[j], so decisions must keep the order of
  // the batch. Cancel takes precedence when both flags are set.
  for (std::size_t j = 0; j < decisions.size(); ++j) {
    const RowDecision& d = decisions[j];
    CommitRow row;
    row.disposition = d.cancel   ? RowDisposition::Cancelled
                      : d.finish ? RowDisposition::Finished
                                 : RowDisposition::Continue;
    row.capture_pending = capture_at_decode_commit && open_decode_ && !d.finish && !d.cancel;
    // A finished lane is only marked here and stays bound until finish_terminal, whereas a
    // cancelled one is removed at once and must not be released again.
    if (d.finish && !d.cancel) resources_.mark_terminal(open_rows_.at(j));
    if (d.cancel) {
      resources_.release_cancelled_lane(open_rows_.at(j));
      lanes_.erase(open_rows_.at(j));
      row.summary = LaneSummary{};
      ++epoch_;
    }
    result.rows.push_back(row);
  }
  result.times = times;
  result.observations = std::exchange(commit_observations, {});
  return result;
}

bool ScriptedProgram::abort_pending_batch(const PendingBatch&) { return true; }

LaneSummary ScriptedProgram::release(const SequenceCapability& sequence) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Called for its check alone: releasing an unbound lane throws before anything changes.
  lane_of(sequence);
  lanes_.erase(sequence.lane);
  ++epoch_;
  LaneSummary summary;
  summary.prefill_seconds = 0.5;
  summary.decode_seconds = 0.25;
  return summary;
}

LaneSummary ScriptedProgram::discard_sequence(const SequenceCapability& sequence) {
  // Done before release, which takes mutex_ itself and drops the scripted lane.
  resources_.release_cancelled_lane(sequence.lane);
  return release(sequence);
}

LaneSummary ScriptedProgram::finish_terminal(const SequenceCapability& sequence) {
  // The callbacks give fixed successful answers, so resources_ can run its end-of-request path
  // with no model state behind it.
  ResourceManager::TerminalProgram program;
  program.retain = [] { return ResourceManager::TerminalAnswer{true, 1, std::nullopt}; };
  program.discard = [] { return true; };
  program.release_continuation = [] {};
  resources_.finish_terminal(sequence.lane, open_.has_value(), program);
  return release(sequence);
}

// Judges by resources_ and not by lanes_, so an open transaction or a reserved lane counts as busy
// even before a scripted lane exists.
bool ScriptedProgram::logically_idle() const {
  if (resources_.transaction_kind() != TransactionKind::None) return false;
  for (std::uint32_t lane = 0; lane < resources_.lane_count(); ++lane) {
    if (resources_.reservation(lane) != LaneReservation::Free) return false;
  }
  return true;
}

// Queued replies and the recorded calls survive, so the next published lane takes the next reply
// in line.
void ScriptedProgram::abort_all() {
  open_.reset();
  capture_.reset();
  resources_.reset_logical_state();
  const std::lock_guard<std::mutex> lock(mutex_);
  lanes_.clear();
  ++abort_all_calls_;
  ++epoch_;
}

std::optional<std::uint64_t> ScriptedProgram::check_persistent_backfill(const RequestPlanHandle&,
                                                                        const AdmissionChoice&,
                                                                        std::span<const SequenceCapability>) {
  if (!backfill) return std::nullopt;
  return epoch_;
}

ResourceUsage ScriptedProgram::resource_usage() const {
  ResourceUsage usage;
  // Reports one page for each active lane, whatever its prompt length.
  usage.main_kv_pages = active();
  return usage;
}

}  // namespace drelix::testing
