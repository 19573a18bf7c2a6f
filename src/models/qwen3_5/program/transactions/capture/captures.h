// Context captures: a lane's prefill stops at an offered frontier (a capture
// offer), and the Program keeps the prefix there: the lane's StateImage is
// frozen into a checkpoint that becomes the continuation's rewrite
// checkpoint, one of its long anchors and/or a shared prefix other requests
// may start from, while the lane goes on from a fork of it (Device
// placement) or from its own Device slot after the checkpoint was copied to
// Host (Host placement). A shared capture also snapshots the lane's KV.
//
// The Captures object is the capture side of the Program's one context
// transaction slot: assessment, skipping, the exact dedup test, begin, the
// non-blocking step (preparation, transfer batch, publication), rollback and
// abort. One transaction at a time across materializations and captures
// (`hooks` answers for both). Scheduler thread only; no locks. Copies run on
// the transfer stream, ordered after the compute stream by events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/cuda_event.h"
#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/transactions/capture/capture_records.h"
#include "models/qwen3_5/program/transactions/commit/pending_batches.h"

namespace drelix::models::qwen3_5 {

// The Program's events and per-class transfer timers a capture uses. Timer
// callbacks may be empty (then copies are not timed and no observation is
// made).
struct CaptureDevice {
  CudaCompletionEvent* compute_done = nullptr;
  CudaCompletionEvent* transfer_done = nullptr;
  std::function<void(std::uint8_t)> start_timer;
  std::function<void(std::uint8_t)> stop_timer;
  std::function<TransferTimingSample(std::uint8_t resource_class, std::uint8_t direction,
                                     const TransferWork& work, std::uint32_t units, std::uint64_t payload)>
      sample;
};

class Captures {
 public:
  // `hooks` tells whether the Program holds any context transaction.
  Captures(RoundEnvironment& env, ProgramEpoch& epoch, const SequenceStorageHooks& hooks);
  ~Captures();
  Captures(const Captures&) = delete;
  Captures& operator=(const Captures&) = delete;

  void bind_device(CaptureDevice device) { device_ = std::move(device); }

  bool has_transaction() const noexcept { return slot_.has_value(); }
  CaptureTransaction* transaction() noexcept { return slot_ ? &*slot_ : nullptr; }

  // What capturing the offer would keep and need. Reads only. Refusals
  // (std::logic_error unless noted): "capture offer is stale";
  // std::invalid_argument "capture cannot deduplicate and replace
  // simultaneously"; "capture dedup source is not exact", "capture
  // replacement capability is stale", "active-referenced shared prefix is
  // not replaceable", "capture identity backing is missing"; std::invalid_
  // argument "empty capture has a private replacement"; "capture source has
  // no KV bundle", "private capture replacement is stale"; std::invalid_
  // argument "capture has no replaceable private anchor"; "shared capture
  // replacement exceeds Device State occupancy", "recycled rewrite capture
  // selected Host placement", "recycled rewrite capture has no Device state
  // replacement"; the KV snapshot plan's refusals.
  CaptureAssessment assess(const CaptureOffer& offer, const SharedPrefixHandle* dedup,
                           const SharedPrefixHandle* replaced,
                           const std::optional<LongAnchorReplacement>& replacement, bool allow_shared) const;
  // Whether a live shared prefix holds exactly the offered prefix (key,
  // token ids and resident identity). Never throws.
  bool matches_shared_prefix(const CaptureOffer& offer, const SharedPrefixHandle& shared) const noexcept;
  // Closes a live offer without capturing (std::logic_error "capture offer
  // is not skippable"); the offer token is emptied.
  void skip(CaptureOffer& offer);

  // 0 installed, 1 not started (the offer was skipped: cancelled, a lane's
  // fork still pending, nothing to capture, a stale or infeasible plan, or
  // an assessment that does not fit). std::logic_error "capture transaction
  // is not reservable" while a transaction exists or the offer is dead;
  // "capture pressure plan is malformed" for victims named twice, a victim
  // that is the replaced prefix or the capturing lane's own continuation;
  // "shared capture descriptor was not reserved by policy", "shared capture
  // replacement changed before reserve" (the offer is then closed); the
  // assessment's refusals.
  std::uint8_t begin(CaptureOffer& offer, const SharedPrefixHandle* dedup, const SharedPrefixHandle* replaced,
                     const std::optional<LongAnchorReplacement>& replacement, bool allow_shared,
                     const CapturePressurePlan* plan, std::shared_ptr<const std::atomic<bool>> cancel);

  // Advances the installed capture without blocking: Running until its copy
  // is done, then Published. `cancel` is the capturing request's cancel
  // flag as the caller holds it (null: none), read beside the flag given at
  // begin. A cancel aborts it before any victim changes or
  // once they all did (never while their copies are in flight), and then at
  // once, even with its own copies in flight: only that abort waits for
  // them, since it frees what they write.
  // std::logic_error "Program has no active capture transaction", "active
  // capture terminal result was already returned". A failing preparation or
  // transfer batch is rolled back and its exception leaves; a failing
  // publication leaves the transaction as it is.
  CaptureOutcome step(const std::atomic<bool>* cancel = nullptr);

  // The stages of a step, for the step and for tests that stop between them.
  // The victims go first, shared ones before private ones at each stage:
  // those that go whole are released, the Host copies the others release go
  // and their checkpoint drops are applied, the copies of their moves are
  // issued, and once those completed the others are changed in place. True
  // once they all did; false while their copies are in flight. Every victim
  // that goes whole is checked before any victim changes: std::logic_error
  // "capture shared pressure victim changed before release" (also when a
  // shared one that stays can no longer act), "capture shared pressure
  // victim is not strictly releasable", "capture private pressure victim
  // changed before release", "capture private victim is not strictly
  // releasable"; "capture shared pressure eviction changed" when a release
  // freed other than the publication held; "shared pressure owner changed
  // before its release", "pressure Host release owner changed before
  // publication", "pressure work source changed before transfer" and the
  // other checks of the victims' actions. On a failure the copies issued are
  // waited for and their Host reservations given back, and the transaction
  // is left as it is (the victims released stay released).
  bool advance_victims(CaptureTransaction& tx);
  void prepare(CaptureTransaction& tx);
  void enqueue_transfers(CaptureTransaction& tx);
  // Undoes exactly what preparation did, in reverse order, shared
  // descriptor first. Never throws.
  void rollback(CaptureTransaction& tx) noexcept;
  CaptureOutcome abort(CaptureTransaction& tx) noexcept;

  // Empties the slot once its terminal outcome was returned.
  void release() noexcept;
  // Rolls back and drops any capture (the Program's abort of everything).
  void abort_all() noexcept;

 private:
  bool live_offer(const CaptureOffer& offer) const noexcept;
  void check_victim_rows(const CapturePressurePlan& plan, const SharedPrefixHandle* replaced) const;
  // Whether the plan's requirement fits once its victims are released; false
  // when a victim is stale or not releasable now.
  bool fits_after_victims(const CapturePressurePlan& plan) const;
  // Whether the moves of the victims not yet acted on can be placed on the
  // Host as things stand (before any of them changed).
  bool victim_moves_place(const CaptureTransaction& tx) const;
  // Releases the checked shared victims that go whole, in plan order.
  void close_offer(std::uint32_t lane) noexcept;
  // The victims' part of an outcome.
  void report_victims(const CaptureTransaction& tx, CaptureOutcome& out) const;
  void publish(CaptureTransaction& tx, CaptureOutcome& out);
  ContextResources register_private_anchor(PrivateContinuation& c, const CaptureOpportunity& opportunity,
                                           const StateImageHandle& checkpoint,
                                           const std::optional<LongAnchorReplacement>& replacement);
  void record_observations(CaptureTransaction& tx);
  void begin_timer(std::uint8_t resource_class);
  void end_timer(std::uint8_t resource_class, CaptureTransaction& tx);

  RoundEnvironment* env_;
  ProgramEpoch* epoch_;
  const SequenceStorageHooks* hooks_;
  CaptureDevice device_;
  std::optional<CaptureTransaction> slot_;
};

}  // namespace drelix::models::qwen3_5
