// ScriptedProgram: a CoreProgram for tests of the generation core. Prompts
// are prefilled in chunks of `chunk` tokens; each admitted request then
// generates the tokens of the next queued reply, one per decode round, and
// `filler` once its reply is used up. Hooks let a test hold or fail a round
// on the scheduler thread, and limits make admission blocked or infeasible.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "runtime/engine/core_program.h"
#include "runtime/planning/resource_manager.h"

namespace drelix::testing {

class ScriptedProgram : public runtime::CoreProgram {
 public:
  struct Lane {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t prefilled = 0;
    std::deque<TokenId> reply;
  };

  // Configuration, set before requests run.
  std::uint32_t chunk = 4;
  std::uint32_t max_context = 64;
  TokenId filler = 0;
  std::uint32_t max_active = 8;             // more active lanes answer Blocked
  std::uint32_t capacity_tokens = 1 << 20;  // longer prompts answer Infeasible
  // Longer prompts answer Blocked while any lane is active.
  std::uint32_t blocked_above = UINT32_MAX;
  // The status of a ready plan (Ready or ReadyWithRestore).
  runtime::AdmissionStatus ready_status = runtime::AdmissionStatus::Ready;
  // Every backfill candidate fits beside the borrowers at the current epoch.
  bool backfill = false;
  // Called inside each decode (and prefill) on the scheduler thread.
  std::function<void()> on_decode;
  std::function<void()> on_prefill;
  // Progress steps a materialization runs before it publishes (at least 1).
  std::uint32_t materialization_steps = 1;
  // Answers the next begin with NotStarted this many times.
  std::uint32_t decline_begins = 0;
  // Timed copies of a capture the next prefill call or the next commit
  // reports, once.
  std::vector<runtime::TransferObservation> prefill_observations;
  std::vector<runtime::TransferObservation> commit_observations;

  // The next prefill chunk that leaves its prompt unfinished begins a
  // capture that stays open, copying, for this many progress steps (0: no
  // capture). The program refuses rounds of the capturing lane meanwhile.
  std::uint32_t capture_steps = 0;
  // Faults: a decode round's commit, or the chunk that completes a prompt,
  // reports a capture it began (none is open).
  bool capture_at_decode_commit = false;
  bool capture_at_prompt_end = false;

  // Replies in admission order; guarded for pushes from the test thread.
  void push_reply(std::vector<TokenId> tokens);

  // Observed by tests (scheduler thread writes, test reads after the fact).
  std::uint32_t active() const;
  std::uint64_t abort_all_calls() const;
  // Progress calls of context transactions so far.
  std::uint64_t progress_calls() const;
  // The pressure-search work limit of each admission planning's budget.
  std::vector<std::optional<std::uint64_t>> planning_work_limits() const;
  // Decode rounds that ran while a capture was open.
  std::uint64_t decodes_during_capture() const;
  // No lane reserved or active and no transaction in the logical view.
  bool logically_idle() const;
  // The prompt length of each materialization begun, in order.
  std::vector<std::uint32_t> begun() const;

  runtime::RequestPlanHandle plan_request(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                          const ResolvedRequestOptions& options) override;
  runtime::AdmissionPlan plan_admission(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                        const runtime::RequestPlanHandle& plan,
                                        std::uint64_t publication_order, std::optional<std::uint32_t> lane,
                                        const runtime::PlanningBudget& budget) override;
  runtime::BeginAnswer begin_materialization(models::qwen3_5::frontend::FrontendPrompt& prompt,
                                             const runtime::RequestPlanHandle& plan,
                                             const ResolvedRequestOptions& options, std::uint32_t lane,
                                             const runtime::AdmissionChoice& choice,
                                             const std::atomic<bool>* cancel_requested) override;
  runtime::MaterializationStep progress_context_transaction(
      const std::atomic<bool>* cancel_requested) override;
  runtime::CaptureStep progress_capture(const std::atomic<bool>* cancel_requested) override;
  runtime::PrefillResult advance_prefill(const runtime::SequenceCapability& sequence,
                                         runtime::ProgramTimes& times) override;
  runtime::PendingBatch decode(std::span<const runtime::SequenceCapability> rows,
                               std::span<const std::uint32_t> licensed,
                               runtime::ProgramTimes& times) override;
  runtime::ProgramTimes force_tokens(std::span<const runtime::SequenceCapability> rows,
                                     std::span<const TokenId> tokens, std::uint32_t span_length,
                                     std::span<const std::optional<std::uint32_t>> thinking_end,
                                     runtime::ProgramTimes& times) override;
  runtime::CommitResult commit_pending_batch(const runtime::PendingBatch& batch,
                                             std::span<const runtime::RowDecision> decisions,
                                             runtime::ProgramTimes& times) override;
  bool abort_pending_batch(const runtime::PendingBatch& batch) override;
  runtime::LaneSummary discard_sequence(const runtime::SequenceCapability& sequence) override;
  runtime::LaneSummary finish_terminal(const runtime::SequenceCapability& sequence) override;
  void abort_all() override;
  std::optional<std::uint64_t> check_persistent_backfill(
      const runtime::RequestPlanHandle& head_plan, const runtime::AdmissionChoice& candidate,
      std::span<const runtime::SequenceCapability> borrowers) override;
  std::uint64_t epoch() const override { return epoch_; }
  bool has_context_transaction() const override { return open_.has_value() || capture_.has_value(); }
  runtime::ResourceUsage resource_usage() const override;

 private:
  Lane& lane_of(const runtime::SequenceCapability& sequence);
  runtime::LaneSummary release(const runtime::SequenceCapability& sequence);
  TokenId next_token(Lane& lane);

  mutable std::mutex mutex_;
  std::deque<std::vector<TokenId>> replies_;
  std::map<std::uint32_t, Lane> lanes_;
  std::vector<std::uint32_t> open_rows_;  // lanes of the open round
  bool open_decode_ = false;              // the open round is a decode round
  struct OpenTransaction {
    std::uint32_t lane = 0;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t max_new_tokens = 0;
    std::uint32_t steps = 0;
  };
  std::optional<OpenTransaction> open_;
  struct OpenCapture {
    std::uint32_t lane = 0;
    std::uint32_t steps_left = 0;
  };
  std::optional<OpenCapture> capture_;
  std::uint64_t decodes_during_capture_ = 0;
  // The logical view a real program's planner keeps beside it.
  runtime::ResourceManager resources_{8, 16, 4, false, 2, {}};
  std::uint64_t generation_ = 0;
  std::uint64_t epoch_ = 1;
  std::uint64_t abort_all_calls_ = 0;
  std::uint64_t progress_calls_ = 0;
  std::vector<std::optional<std::uint64_t>> planning_work_limits_;
  std::vector<std::uint32_t> begun_;
};

}  // namespace drelix::testing
