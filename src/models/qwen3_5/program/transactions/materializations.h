// The Program's context-transaction slot as far as materializations go:
// begin installs a transaction for a sealed assessment, step advances
// it without blocking (reservations, then publication) until it is published
// or aborted, and abort gives back everything it holds. One transaction at a
// time, and none while a pending batch exists. Scheduler thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/cuda_event.h"
#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/facade/program_records.h"
#include "models/qwen3_5/program/planning/admission_assessment.h"
#include "models/qwen3_5/program/transactions/commit/pending_batches.h"
#include "models/qwen3_5/program/transactions/materialization_transaction.h"

namespace drelix::models::qwen3_5 {

// The Program's per-class transfer timers (State, Main KV, Backend KV),
// recorded on the transfer stream. With empty callbacks copies are neither
// timed nor observed.
struct TransferTimerHooks {
  std::function<void(std::uint8_t resource_class)> start;
  std::function<void(std::uint8_t resource_class)> stop;
  std::function<TransferTimingSample(std::uint8_t resource_class, std::uint8_t direction,
                                     const TransferWork& work, std::uint32_t units, std::uint64_t payload)>
      sample;
};

class Materializations {
 public:
  // `epoch` is the Program's change counter; `pending` its pending batch.
  Materializations(RoundEnvironment& env, ProgramEpoch& epoch, const PendingBatches& pending);
  ~Materializations();
  Materializations(const Materializations&) = delete;
  Materializations& operator=(const Materializations&) = delete;

  // The Program's events: one recorded on the compute stream that prefix
  // fork copies on the transfer stream wait for, one recorded after them.
  // Without them a fork with a partial tail is refused.
  void bind_events(CudaCompletionEvent* compute_done, CudaCompletionEvent* transfer_done) noexcept {
    compute_done_ = compute_done;
    transfer_done_ = transfer_done;
  }

  void bind_timers(TransferTimerHooks timers) { timers_ = std::move(timers); }

  bool has_transaction() const noexcept { return slot_.has_value(); }
  const MaterializationTransaction* transaction() const noexcept { return slot_ ? &*slot_ : nullptr; }
  MaterializationTransaction* transaction() noexcept { return slot_ ? &*slot_ : nullptr; }

  // Whether the open transaction claims the retained continuation in `slot`
  // with `generation`: as its private source, or as a pressure victim whose
  // work is not done yet. Never throws.
  bool claims(std::uint32_t slot, std::uint64_t generation) const noexcept;

  // 0 the assessment can be carried out now, 1 not as things stand, 2 the
  // record is inconsistent with the prompt. With victims, the resources are
  // counted after what the victims give back and the moves take (each
  // victim must be a retained continuation other than the source, named
  // once; one released whole must be releasable).
  // Shared victims must be live shared prefixes other than the source that
  // no request holds, each named once.
  std::uint8_t validate(const AdmissionAssessmentRecord& assessment, const PreparedPromptContents& prompt,
                        std::span<const PressureVictim> victims = {},
                        std::span<const SharedPressureVictim> shared_victims = {}) const;
  // The same without the prompt: whether the assessment, with these
  // victims giving way, could be carried out now as far as the Program's
  // state tells.
  std::uint8_t validate_choice(const AdmissionAssessmentRecord& assessment,
                               std::span<const PressureVictim> victims,
                               std::span<const SharedPressureVictim> shared_victims) const;

  // Returns 1 at once when `cancel` is set; otherwise installs the
  // transaction and returns 0, or throws (std::logic_error "materialization
  // changed after successful preflight", "Program already owns a physical
  // transaction", "materialization activation is stale", "preserving
  // materialization has no continuation destination", "free request lane
  // retained prefill bookkeeping"; std::invalid_argument "materialization
  // reservation is invalid", "request plan does not describe the prepared
  // prompt", "prepared prompt has an invalid rewrite checkpoint"; for a
  // private source std::logic_error "materialization source does not match
  // the selected reuse path", "planned resident prefix is no longer
  // reusable"). The prompt is moved into the lane only when the transaction
  // is installed.
  // The victims give way in the transaction's first steps, before its own
  // reservations; without a free continuation slot the first victim
  // released whole provides it.
  std::uint8_t begin(const AdmissionAssessmentRecord& assessment, PreparedPromptContents& prompt,
                     std::shared_ptr<const std::atomic<bool>> cancel,
                     std::span<const PressureVictim> victims = {},
                     std::span<const SharedPressureVictim> shared_victims = {});

  // Advances the installed transaction; the result's status is 0 while it
  // runs, 1 when published (with the new sequence's capability), 2 when
  // aborted. `cancel` is the request's cancel flag as the caller holds it
  // (null: none): once it or the flag given at begin is seen set, the
  // transaction stays cancelled and aborts at its next check point; a wait
  // for copies in flight is not one (it runs until they completed).
  // std::logic_error "Program has no progressable context transaction"
  // without a running transaction.
  MaterializationResult step(const std::atomic<bool>* cancel = nullptr);

  // The stages of a step, for the step itself and for tests that stop a
  // transaction between them.
  void prepare_source(MaterializationTransaction& tx);
  void prepare_capacity(MaterializationTransaction& tx);

  // Gives back what the transaction holds; leaves it in the slot. Never
  // throws for a well-formed record.
  void abort(MaterializationTransaction& tx) noexcept;
  // Empties the slot once its transaction is terminal.
  void release() noexcept;
  // Aborts and drops any transaction (the Program's abort of everything).
  void abort_all() noexcept;
  // Main KV pages restored from Host memory into lanes so far.
  std::uint64_t kv_restored_pages() const noexcept { return kv_restored_pages_; }
  // Main KV pages victims moved to Host memory so far.
  std::uint64_t kv_moved_pages() const noexcept { return kv_moved_pages_; }
  // The largest encoder output any lane's vision session has handed off
  // since start-up or the last restart of the high-water marks.
  std::uint64_t vision_handoff_peak() const noexcept { return vision_output_high_water_; }
  void restart_vision_handoff_peak(std::uint64_t bytes) noexcept { vision_output_high_water_ = bytes; }

 private:
  bool cancelled(MaterializationTransaction& tx, const std::atomic<bool>* cancel) const noexcept;
  // The consumed continuation, checked against the recorded generation;
  // std::logic_error `message` when it changed.
  PrivateContinuation& consumed_source(const MaterializationTransaction& tx, const char* message) const;
  // Cuts the consumed continuation back to the resume frontier.
  void prepare_consumed_source(MaterializationTransaction& tx);
  // Reserves the consumed continuation's Main KV for the lane, plans the
  // restores of its pages on the Host alone into that reservation and opens
  // the in-place restore of a resumed image on the Host alone on the
  // transfer stream (published once the copies completed; the lane's
  // take-over then gives the image's Host copy up).
  void prepare_consumed_capacity(MaterializationTransaction& tx);
  // Reserves the plan's Device StateImages as fork destinations: the first
  // receives the fork of the source image, a second one waits as the
  // destination of a later fork. std::logic_error "materialization state
  // reservation exceeds the active contract" unless 1 or 2; std::bad_alloc.
  // With `restores_image` the first is a reservation without a Device slot,
  // which the Host restore of the source image fills.
  void reserve_fork_destinations(MaterializationTransaction& tx, bool restores_image);
  // Reserves, when the plan priced the replica split, the lane's image
  // without a Device slot (it will take the source's) and sets the
  // replica-split flag; else nothing. std::logic_error "StateImage replica
  // identity split is invalid" when the source image is no longer splittable.
  void reserve_split_destination(MaterializationTransaction& tx);
  // The live shared source, checked against the recorded generation;
  // std::logic_error `message` when it changed.
  SharedPrefix& shared_source(const MaterializationTransaction& tx, const char* message) const;
  // What a fork reads of its source (a shared prefix, or a retained private
  // continuation that stays cached), checked as `shared_source` and
  // `consumed_source` check them.
  struct ForkSourceView {
    const KvAddressBundle* bundle = nullptr;
    StateImageHandle image;
    std::uint32_t backend_frontier = 0;
  };
  ForkSourceView fork_source(const MaterializationTransaction& tx, const char* message) const;
  // Reserves the fork destinations of a shared or retained private source: a
  // Device StateImage and empty Main (and Backend) KV address spaces. A
  // source image on the Host alone gets its restore into the reserved image
  // opened on the transfer stream, and the prefix's Host-only Main pages get
  // pending Device pages (both keep their Host copies).
  void prepare_fork_capacity(MaterializationTransaction& tx);
  // Issues the planned KV restores beside the opened image restore and
  // records the transfer event; true when a restore is in flight.
  bool issue_restores(MaterializationTransaction& tx);
  // Once the restores completed: the lane's image and the restored pages
  // get their Device replicas. Every page is checked first (the errors of
  // check_kv_device_restores); a failure changes nothing and leaves the
  // transaction as it is.
  void publish_restores(MaterializationTransaction& tx);
  // Once a take-over's restores are published: the Host copies of the
  // pages the lane owns alone are given up (but the full pages of the
  // prefix), and a cut that waited for its last page is made.
  void finish_consumed_restores(MaterializationTransaction& tx);
  // Gives back the Device slot and pages of restores not published (once
  // the transfer stream is idle); each restore is aborted once.
  void abort_restores(MaterializationTransaction& tx) noexcept;
  // Prepares the Text (and Backend) KV prefix forks of the source and issues
  // their tail copies; true when a copy is in flight.
  bool prepare_prefix_forks(MaterializationTransaction& tx);
  // Issues the Host copy of a staged fork's source tail; true when a copy is
  // in flight.
  bool copy_retained_tails(MaterializationTransaction& tx);
  // Publishes a staged fork's source tail to Host, drops its Device page and
  // grows the fork; then the forks are prepared.
  void release_retained_tails(MaterializationTransaction& tx);
  // The shared source's part of a terminal result.
  void report_shared_source(const MaterializationTransaction& tx, MaterializationResult& result,
                            bool published) const;
  // The source's part of a terminal result.
  void report_private_source(const MaterializationTransaction& tx, MaterializationResult& result,
                             bool published) const;
  MaterializationResult finish_aborted(MaterializationTransaction& tx) noexcept;
  // validate, with the prompt checks when `prompt` is set.
  std::uint8_t validate_with(const AdmissionAssessmentRecord& a, const PreparedPromptContents* prompt,
                             std::span<const PressureVictim> victims,
                             std::span<const SharedPressureVictim> shared_victims) const;
  // Whether the assessment's source still serves `prompt`: its resident
  // identity up to the reuse frontier, and the checkpoint the reuse path
  // restores (the shared prefix's, the rewrite record, a live long anchor).
  bool source_serves_prompt(const AdmissionAssessmentRecord& a, const PreparedPromptContents& prompt) const;
  // 0, 1 or 2 as validate, for the victims and the resources after them.
  std::uint8_t validate_pressure(const AdmissionAssessmentRecord& a, std::span<const PressureVictim> victims,
                                 std::span<const SharedPressureVictim> shared_victims) const;
  // Every shared victim not yet released must still act as planned:
  // std::logic_error "shared pressure victim changed before release" (stale
  // or read by a request), "shared pressure victim is not strictly
  // releasable" (one that goes whole).
  void check_shared_victims(const MaterializationTransaction& tx) const;
  // The first pressure step, before any move is issued: every victim that
  // goes whole is checked and every move's KV actions planned (leaving
  // `reused`), then the victims that go whole are released, the shared ones
  // first (an awaited destination slot is reserved once its victim went); the
  // Host copies the others release (a move's planned Host releases among
  // them) are given back and their checkpoint drops applied.
  // std::logic_error "shared pressure victim changed before release",
  // "shared pressure victim is not strictly releasable", "materialization
  // eviction changed after reservation", "materialization victim is not
  // strictly releasable", "shared pressure eviction acknowledgement is
  // invalid" (a release freed other than the prefix held), and the checks
  // of the Host copy releases. What was released stays released.
  void release_whole_victims(MaterializationTransaction& tx, const KvSourcePages& reused);
  // Runs the first pressure step, then issues the Host copies of the moves
  // (kind 2 runs on the transfer stream after the compute stream's work),
  // the shared victims' first. A move the Host arena cannot hold throws
  // std::bad_alloc (the plan's fit did not hold).
  void prepare_pressure(MaterializationTransaction& tx);
  // After every copy completed: the victims that stay give up their Device
  // copies. A broken invariant ends the process.
  void commit_pressure(MaterializationTransaction& tx) noexcept;
  // Adds to a consumed source's requirements the pages the victims left to
  // it alone.
  void settle_source_shares(MaterializationTransaction& tx) const;
  // The victims' part of a terminal result.
  void report_pressure(const MaterializationTransaction& tx, MaterializationResult& result) const;

  // Timed copies: the class timer starts before a batch's first copy of the
  // class and stops after its last, which marks the class in the batch.
  void start_timer(std::uint8_t resource_class);
  void stop_timer(MaterializationTransaction& tx, std::uint8_t resource_class);
  // Once the batch's copies completed: one observation of a class its timer
  // ran for (the class is then unmarked); nothing for an unmarked class.
  void record_observation(MaterializationTransaction& tx, std::uint8_t resource_class, std::uint8_t direction,
                          const TransferWork& work, std::uint32_t units);
  // The observations of a completed batch (restores, fork tail copies or a
  // retained tail's Host copy), taken before it is published or aborted.
  // std::logic_error "materialization transfer observation is not complete"
  // unless that batch is in flight and its completion event has completed.
  void require_batch_complete(bool in_flight) const;
  void observe_restore_batch(MaterializationTransaction& tx);
  void observe_fork_batch(MaterializationTransaction& tx);
  void observe_tail_batch(MaterializationTransaction& tx);
  // The pressure moves' timers and totals, per class, around their issue;
  // their observations once they completed.
  void time_pressure_moves(MaterializationTransaction& tx, bool start);
  void observe_pressure_moves(MaterializationTransaction& tx);

  RoundEnvironment* env_;
  ProgramEpoch* epoch_;
  const PendingBatches* pending_;
  std::optional<MaterializationTransaction> slot_;
  std::uint64_t serial_ = 0;
  std::uint64_t vision_output_high_water_ = 0;  // the largest encoder output bytes so far
  CudaCompletionEvent* compute_done_ = nullptr;
  CudaCompletionEvent* transfer_done_ = nullptr;
  TransferTimerHooks timers_;
  std::uint64_t kv_restored_pages_ = 0;
  std::uint64_t kv_moved_pages_ = 0;
};

}  // namespace drelix::models::qwen3_5
