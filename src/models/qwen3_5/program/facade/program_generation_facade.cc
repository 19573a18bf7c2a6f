/*
 * Forwards the generation half of the Program interface to the ProgramRounds that the
 * implementation owns. Each entry point first passes through rounds_of, so an empty Program, or
 * one without rounds, throws std::logic_error before any other work. Captures take one more hop,
 * through captures(). The two calls that take a planned candidate also compare its epoch with the
 * Program's, and return 1 when the Program has moved on since planning.
 */
#include <stdexcept>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/capture_pressure_planning.h"
#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/facade/program_impl.h"

namespace drelix::models::qwen3_5 {
namespace {

// Tells the two unusable states apart by message: no implementation at all, or an implementation
// without rounds, as in a causal-scoring Program. The reference stays owned by the implementation.
ProgramRounds& rounds_of(ProgramImpl* impl) {
  if (impl == nullptr) throw std::logic_error("Program is empty");
  if (impl->rounds() == nullptr) throw std::logic_error("Program generates no tokens");
  return *impl->rounds();
}

}  // namespace

// The prompt is an rvalue reference that is written back on refusal, so after a nonzero result the
// caller's object holds its contents again. After 0 it has been given up.
std::uint8_t ProgramImpl::begin_materialization(const PressurePlanningCandidate& candidate,
                                                frontend::FrontendPrompt&& prompt,
                                                std::shared_ptr<const std::atomic<bool>> cancel) {
  ProgramRounds& rounds = rounds_of(this);
  // A null flag means the call cannot be cancelled. Both this check and the epoch check come
  // before release(), so returning 1 here leaves the prompt untouched.
  if (cancel && cancel->load()) return 1;
  // Live epochs start at 1 and skip 0 when they wrap, so 0 marks a candidate that was never
  // assessed. A candidate assessed at epoch 7 is refused once the Program is at 8.
  if (candidate.epoch == 0 || candidate.epoch != epoch() || candidate.assessment.empty()) return 1;
  if (prompt.empty()) throw std::invalid_argument("prepared prompt is empty");
  // The transaction takes the prompt's contents only when it is installed;
  // otherwise they go back to the caller.
  frontend::FrontendPrompt::Impl contents = prompt.release();
  // A throw leaves the contents to be destroyed here: begin may have staged
  // part of them already.
  const std::uint8_t begun = rounds.begin_materialization(*candidate.assessment.impl(), contents,
                                                          std::move(cancel), candidate.victims,
                                                          candidate.shared_victims);
  // The refused contents are moved into a new Impl, because release() took them out of the
  // caller's prompt.
  if (begun != 0)
    prompt = frontend::FrontendPrompt(std::make_unique<frontend::FrontendPrompt::Impl>(std::move(contents)));
  return begun;
}

ContextTransactionProgress Program::progress_context_transaction(const std::atomic<bool>* cancel) {
  return rounds_of(impl_.get()).step_context_transaction(cancel);
}

CaptureAssessment Program::assess_capture(const CaptureOffer& offer, const SharedPrefixHandle* dedup,
                                          const SharedPrefixHandle* replaced,
                                          const std::optional<LongAnchorReplacement>& replacement,
                                          bool allow_shared) {
  return rounds_of(impl_.get()).captures().assess(offer, dedup, replaced, replacement, allow_shared);
}

bool Program::capture_offer_matches_shared_prefix(const CaptureOffer& offer,
                                                  const SharedPrefixHandle& shared) const {
  // The cast is there because rounds_of takes a non-const pointer and hands out mutable rounds.
  return rounds_of(const_cast<ProgramImpl*>(impl_.get())).captures().matches_shared_prefix(offer, shared);
}

void Program::skip_capture_offer(CaptureOffer& offer) { rounds_of(impl_.get()).captures().skip(offer); }

// The null argument stands where begin_assessed_capture passes its pressure candidate, so this
// capture starts without one.
std::uint8_t Program::begin_capture(CaptureOffer& offer, const SharedPrefixHandle* dedup,
                                    const SharedPrefixHandle* replaced,
                                    const std::optional<LongAnchorReplacement>& replacement,
                                    bool allow_shared, std::shared_ptr<const std::atomic<bool>> cancel) {
  return rounds_of(impl_.get())
      .captures()
      .begin(offer, dedup, replaced, replacement, allow_shared, nullptr, std::move(cancel));
}

std::uint8_t Program::begin_assessed_capture(CaptureOffer& offer, const SharedPrefixHandle* dedup,
                                             const SharedPrefixHandle* replaced,
                                             const std::optional<LongAnchorReplacement>& replacement,
                                             bool allow_shared, AssessedCapturePlan& plan,
                                             std::shared_ptr<const std::atomic<bool>> cancel) {
  ProgramRounds& rounds = rounds_of(impl_.get());
  // Checked before the candidate is moved, so a stale plan comes back with 1 and its candidate
  // still in place.
  if (plan.epoch == 0 || plan.epoch != impl_->epoch()) return 1;
  if (plan.candidate.empty()) throw std::logic_error("capture pressure candidate is empty");
  // From here the plan's candidate is used up, whatever begin returns. The local lives until this
  // function returns, so the pointer given to begin is valid for that call alone.
  const CapturePressureCandidate candidate = std::move(plan.candidate);
  return rounds.captures().begin(offer, dedup, replaced, replacement, allow_shared, candidate.impl(),
                                 std::move(cancel));
}

PrefillAdvance Program::advance_prefill(const SequenceCapability& sequence, PhaseTimes* sink) {
  return rounds_of(impl_.get()).advance_prefill(sequence, sink);
}

PendingBatch Program::decode(std::span<const SequenceCapability> rows, std::span<const std::uint32_t> budgets,
                             PhaseTimes* sink) {
  return rounds_of(impl_.get()).decode(rows, budgets, sink);
}

PhaseTimes Program::force_tokens(std::span<const SequenceCapability> rows, std::span<const TokenId> tokens,
                                 std::uint32_t tokens_per_row,
                                 std::span<const std::optional<std::uint32_t>> splits, PhaseTimes* sink) {
  return rounds_of(impl_.get()).force_tokens(rows, tokens, tokens_per_row, splits, sink);
}

PendingCommitResult Program::commit_pending_batch(PendingBatch&& batch,
                                                  std::span<const PendingDecision> decisions,
                                                  bool report_statistics, PhaseTimes* sink) {
  return rounds_of(impl_.get()).commit_pending_batch(std::move(batch), decisions, report_statistics, sink);
}

PendingAbortResult Program::abort_pending_batch(PendingBatch&& batch) {
  return rounds_of(impl_.get()).abort_pending_batch(std::move(batch));
}

TerminalRetention Program::retain_terminal_sequence(const SequenceCapability& sequence) {
  return rounds_of(impl_.get()).retain_terminal_sequence(sequence);
}

// The result is inverted: true means nothing was released, false means success.
bool Program::release_continuation(PrivateContinuationHandle& handle) {
  ProgramRounds& rounds = rounds_of(impl_.get());
  // A handle of another Program is turned away before the rounds see it.
  if (handle.program != this || !rounds.release_continuation(handle)) return true;
  // Cleared after success alone, so the caller no longer names a released continuation and a
  // refused handle keeps its value.
  handle = PrivateContinuationHandle{};
  return false;
}

SequenceSettlement Program::discard_sequence(const SequenceCapability& sequence) {
  return rounds_of(impl_.get()).discard_sequence(sequence);
}

}  // namespace drelix::models::qwen3_5
