// The generation side of a Program in one place: admission (the
// materialization transaction), prefill steps, decode rounds, the pending
// batch with its commit and abort, settlement and the abort of everything,
// over the Program's sequence storage. The Program owns one and forwards its
// operations; the model's forward passes come in as the two callables, so
// the same code runs the real text model or a test double. It also answers
// the storage's questions about open transactions and pending batches.
// Scheduler thread only, under the engine's execution mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "models/qwen3_5/program/decode/dflash_decode.h"
#include "models/qwen3_5/program/decode/mtp_decode.h"
#include "models/qwen3_5/program/decode/ordinary_decode.h"
#include "models/qwen3_5/program/prefill/staged_prefill_step.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"
#include "models/qwen3_5/program/transactions/capture/captures.h"
#include "models/qwen3_5/program/transactions/commit/forced_tokens.h"
#include "models/qwen3_5/program/transactions/commit/pending_batches.h"
#include "models/qwen3_5/program/transactions/commit/settlement.h"
#include "models/qwen3_5/program/transactions/materializations.h"

namespace drelix::models::qwen3_5 {

// Main KV pages moved to Host memory under pressure and restored from it
// into lanes, since the Program was built.
struct KvHostTransferTotals {
  std::uint64_t pages_to_host = 0;
  std::uint64_t pages_restored = 0;
};

// What a prefill step returns to the engine.
struct PrefillAdvance {
  PrefillStepResult step;
  std::optional<PendingBatch> pending;  // the first token's one-row batch
  std::optional<CaptureOffer> offer;
};

struct RoundModel {
  OrdinaryForward ordinary;
  PrefillPass prefill;
  MtpForward mtp;          // empty unless the Program decodes with MTP
  MtpBridge mtp_bridge;    // the same
  PromptEndResume resume;  // the first token of a prompt reused to its end
  DFlashForward dflash;    // empty unless the Program decodes with DFlash or DFlash2
  DFlashAppendForward dflash_append;
};

class ProgramRounds final : public SequenceStorageHooks {
 public:
  ProgramRounds(RoundEnvironment env, OrdinaryDecodeIo ordinary_io, PrefillStepIo prefill_io,
                RoundModel model, ProgramEpoch& epoch, MtpDecodeIo mtp_io = {},
                DFlashDecodeIo dflash_io = {});
  ~ProgramRounds() override;

  // SequenceStorageHooks.
  bool has_context_transaction() const noexcept override {
    return materializations_.has_transaction() || captures_.has_transaction();
  }
  bool has_pending_batch() const noexcept override { return batches_.has_pending(); }
  bool is_claimed_by_materialization(std::uint32_t slot, std::uint64_t generation) const noexcept override {
    return materializations_.claims(slot, generation);
  }

  RoundEnvironment& environment() noexcept { return env_; }
  Materializations& materializations() noexcept { return materializations_; }
  const Materializations& materializations() const noexcept { return materializations_; }
  Captures& captures() noexcept { return captures_; }
  PendingBatches& batches() noexcept { return batches_; }

  // std::out_of_range "admission lane is out of range", then std::logic_error
  // "admission destination is active" unless `lane` is free and no
  // continuation is bound to it.
  void check_admission_destination(std::uint32_t lane) const;
  // Root assessment of `plan` for `lane` at the current epoch.
  AdmissionAssessmentRecord assess_root(const PreparedPromptContents& prompt, const RequestPlan& plan,
                                        std::uint32_t lane);
  // Assessment of `plan` for `lane` from the retained continuation `source`
  // at the current epoch; empty when that source cannot serve the prompt.
  // std::logic_error "admission source continuation is stale" when the
  // source is no longer retained.
  std::optional<AdmissionAssessmentRecord> assess_private(const PreparedPromptContents& prompt,
                                                          const RequestPlan& plan, std::uint32_t lane,
                                                          const ContinuationHandle& source,
                                                          const CheckpointSelector& checkpoint,
                                                          std::uint8_t retain_source);
  // The same from the checkpoint of a live shared prefix, which stays in
  // place. std::logic_error "admission shared-prefix source is stale" when
  // the prefix is no longer live.
  std::optional<AdmissionAssessmentRecord> assess_shared(const PreparedPromptContents& prompt,
                                                         const RequestPlan& plan, std::uint32_t lane,
                                                         const SharedPrefixHandle& source,
                                                         const CheckpointSelector& checkpoint);
  std::uint8_t begin_materialization(const AdmissionAssessmentRecord& assessment,
                                     PreparedPromptContents& prompt,
                                     std::shared_ptr<const std::atomic<bool>> cancel,
                                     std::span<const PressureVictim> victims = {},
                                     std::span<const SharedPressureVictim> shared_victims = {});
  // Whether the assessment can begin now with the victims giving way (0),
  // not as things stand (1), or is inconsistent (2).
  std::uint8_t validate_materialization(const AdmissionAssessmentRecord& assessment,
                                        const PreparedPromptContents& prompt,
                                        std::span<const PressureVictim> victims,
                                        std::span<const SharedPressureVictim> shared_victims = {}) const {
    if (assessment.epoch == 0 || assessment.epoch != *epoch_) return 1;
    return materializations_.validate(assessment, prompt, victims, shared_victims);
  }
  // The same without the prompt (a pressure choice weighed before sealing).
  std::uint8_t validate_pressure_choice(const AdmissionAssessmentRecord& assessment,
                                        std::span<const PressureVictim> victims,
                                        std::span<const SharedPressureVictim> shared_victims) const {
    if (assessment.epoch == 0 || assessment.epoch != *epoch_) return 1;
    return materializations_.validate_choice(assessment, victims, shared_victims);
  }
  MaterializationResult progress_context_transaction(const std::atomic<bool>* cancel = nullptr) {
    return materializations_.step(cancel);
  }
  // Steps whichever transaction is installed, handing it the owning
  // request's cancel flag (null: none); std::logic_error "Program has no
  // progressable context transaction" when none is.
  ContextTransactionProgress step_context_transaction(const std::atomic<bool>* cancel = nullptr);
  void release_context_transaction() noexcept {
    materializations_.release();
    captures_.release();
  }

  // std::logic_error "prefill sequence capability is invalid", "prefill
  // advance requires a prefilling sequence"; a failing step abandons the lane.
  PrefillAdvance advance_prefill(const SequenceCapability& sequence, PhaseTimes* sink);
  PendingBatch decode(std::span<const SequenceCapability> rows, std::span<const std::uint32_t> budgets,
                      PhaseTimes* sink);
  PendingCommitResult commit_pending_batch(PendingBatch&& batch, std::span<const PendingDecision> decisions,
                                           bool report_statistics, PhaseTimes* sink) {
    return batches_.commit(std::move(batch), decisions, report_statistics, sink);
  }
  PendingAbortResult abort_pending_batch(PendingBatch&& batch) { return batches_.abort(std::move(batch)); }
  PhaseTimes force_tokens(std::span<const SequenceCapability> rows, std::span<const TokenId> tokens,
                          std::uint32_t tokens_per_row, std::span<const std::optional<std::uint32_t>> splits,
                          PhaseTimes* sink);
  SequenceSettlement discard_sequence(const SequenceCapability& sequence);
  TerminalRetention retain_terminal_sequence(const SequenceCapability& sequence);
  // Drops a retained continuation the engine no longer wants; refused
  // (false) while a transaction or pending batch exists, or when the handle
  // is not live and retained.
  bool release_continuation(const ContinuationHandle& handle);
  // Releases a live shared prefix no request holds; refused (false) while a
  // transaction or pending batch exists, or when the handle is not live,
  // pinned or not releasable.
  bool release_shared_prefix(const SharedPrefixHandle& handle);
  // Moves the KV pages of a retained continuation to Host memory; the
  // continuation stays resumable and its pages come back when a request
  // takes it over. Returns the Device pages given back; 0 (nothing changed)
  // while a transaction or pending batch exists, for a handle that is not
  // live and retained, a speculative continuation, or when nothing can move
  // or the Host KV arena has no room.
  std::uint32_t move_continuation_kv_to_host(const ContinuationHandle& handle);
  // What that move would give back and take now; zero when it would be
  // refused. Never throws.
  KvHostMoveSize size_continuation_kv_move(const ContinuationHandle& handle) const noexcept;
  // KV pages moved to Host and restored from it so far.
  KvHostTransferTotals kv_host_transfers() const noexcept {
    return {kv_pages_to_host_ + materializations_.kv_moved_pages(), materializations_.kv_restored_pages()};
  }
  // Abandons the transaction and the pending batch and releases every lane
  // and continuation. Never throws.
  void abort_all() noexcept;

 private:
  ProgramActivity activity() const noexcept { return {has_context_transaction(), has_pending_batch()}; }
  // One round of the Program's decode kind over decode-ready lanes.
  DecodeRoundOutput run_decode_batch(std::span<const std::uint32_t> lanes,
                                     std::span<const std::uint32_t> budgets, PhaseTimes* sink);

  RoundEnvironment env_;
  OrdinaryDecodeIo ordinary_io_;
  MtpDecodeIo mtp_io_;
  DFlashDecodeIo dflash_io_;
  PrefillStepIo prefill_io_;
  RoundModel model_;
  ProgramEpoch* epoch_;
  PendingBatches batches_;
  Materializations materializations_;
  Captures captures_;
  std::uint64_t kv_pages_to_host_ = 0;
};

}  // namespace drelix::models::qwen3_5
