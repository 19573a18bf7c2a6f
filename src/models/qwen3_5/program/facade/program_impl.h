// The implementation behind Program: every resource a Program owns (arenas,
// KV caches, stores, pools, lane and owner tables, pinned frames, events)
// and the operations the facade forwards to. Built and destroyed on the
// engine's start-up thread; used on the scheduler thread (or the scoring
// worker) afterwards, never concurrently. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/arena.h"
#include "core/cuda_event.h"
#include "core/gdn_replay_layout.h"
#include "core/host_kv_arena.h"
#include "models/qwen3_5/execution/paged_kv_cache_pair.h"
#include "models/qwen3_5/execution/speculative/masked_draft_context.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/host_kv_extents.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/logical_kv_pages.h"
#include "models/qwen3_5/program/planning/request_planning.h"
#include "models/qwen3_5/program/prompt_identity.h"
#include "models/qwen3_5/program/round_state_layout.h"
#include "models/qwen3_5/program/sequence_planner.h"
#include "models/qwen3_5/program/state_image_store.h"
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/context/pressure_page_scratch.h"
#include "models/qwen3_5/program/storage/context/pressure_recovery.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"
#include "models/qwen3_5/program/transactions/program_rounds.h"
#include "models/qwen3_5/state/host_state_pool.h"
#include "models/qwen3_5/state/state_image_slots.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_replay.h"
#include "runtime/engine/public/statistics.h"
#include "runtime/planning/pressure/session_program.h"

namespace drelix::models::qwen3_5 {

// The page-locked host buffers of the Program: the token read back after a
// prefill sample (generation) or the log-probabilities of causal scoring, and
// the decode frame of the Program's decode kind, ingress then egress.
struct ProgramPinnedBuffers {
  PinnedHostBuffer host_tokens;          // 4 bytes, generation only
  PinnedHostBuffer score_logprobs_host;  // 4096 bytes, causal scoring only
  PinnedHostBuffer decode_frame;         // ordinary, MTP or DFlash frame
  void* ingress = nullptr;
  void* egress = nullptr;
};

// The scratch a context transaction stages a prompt in; reserved once.
struct TransactionScratch {
  std::vector<TokenId> tokens;
  ResidentPrefixIdentity identity;
  PrefixShortlist shortlist;
  std::uint64_t stamp = 1;
};

// The victim row of an owner giving way with `option` (its whole release,
// or the option's actions).
PressureVictim private_pressure_row(const ContinuationHandle& owner,
                                    const runtime::PressureOwnerTarget& option);
SharedPressureVictim shared_pressure_row(const SharedPrefixHandle& owner,
                                         const runtime::PressureOwnerTarget& option);

class ProgramImpl final : private SequenceStorageHooks {
 public:
  // Builds every resource the plan describes, reports start-up phases
  // through `observer` and leaves the epoch at 1. `owner` is the Program the
  // capability tokens will name. A refusal unwinds what was built in reverse
  // order. Refuses, before anything is allocated, plans whose reservations
  // cannot be sized, and the features whose construction is not built yet
  // (the MTP and DFlash decode graphs).
  ProgramImpl(const Program* owner, const LoadedModel& model, const SequencePlanImpl& plan,
              const CudaDevice& device, const StartupObserver& observer);
  ~ProgramImpl() override;
  ProgramImpl(const ProgramImpl&) = delete;
  ProgramImpl& operator=(const ProgramImpl&) = delete;

  const LoadedModel& model() const noexcept { return *model_; }
  const CudaDevice& device() const noexcept { return *device_; }
  ProgramEpoch epoch() const noexcept { return epoch_; }
  // Advances the epoch (2^64 - 1 is followed by 1).
  void advance_epoch() noexcept { epoch_ = next_program_epoch(epoch_); }

  RequestPlan plan_request(const frontend::FrontendPrompt& prompt, const ResolvedRequestOptions& options);
  bool request_fits_capacity(const RequestPlan& plan) const;
  IdentityMaterializationAssessment assess_identity_materialization(
      const frontend::FrontendPrompt& prompt, const RequestPlan& plan, std::uint32_t lane,
      const PrivateContinuationHandle* private_source, const SharedPrefixHandle* shared_source,
      const std::optional<CheckpointSelector>& checkpoint, std::uint8_t retain_source);
  std::vector<RecoveryAlternative> checkpoint_recovery_alternatives(const PrivateContinuationHandle& owner,
                                                                    const CheckpointSelector& checkpoint);
  std::vector<RecoveryAlternative> shared_checkpoint_recovery_alternatives(
      const SharedPrefixHandle& owner, const CheckpointSelector& checkpoint);
  std::optional<PressurePlanningCandidate> prepare_pressure_candidate(
      const IdentityMaterializationAssessment& assessment, const frontend::FrontendPrompt& prompt,
      std::span<const std::uint32_t> selection);
  // Composes the pressure of the owners chosen to give way (parallel
  // spans: handle, the chooser's key, the option taken) into `candidate`:
  // each owner is checked against the Program as it stands and recorded as
  // a victim, their combined effect is projected, and the Host KV room
  // their moves ask for is fitted to the extent store (the record's
  // host_kv_shortfall, 0 when it fits); the transfer-work flag follows.
  // False when an owner is gone or changed, the choice no longer applies,
  // or a copy it leaves to the source alone cannot become a move; the
  // candidate is then partly changed and must be discarded.
  // std::invalid_argument "materialization pressure composition is
  // invalid" (uneven spans, victims already recorded, a shortfall already
  // set), "materialization pressure option is null", "materialization
  // shared pressure option is null", "materialization pressure owner is
  // invalid" / "materialization shared pressure owner is invalid" (null or
  // foreign handle, key -1, a key used twice across both lists),
  // "materialization pressure owner is duplicated" / "materialization
  // shared pressure owner is duplicated" (the source chosen, or one owner
  // chosen twice).
  bool compose_materialization_pressure(PressurePlanningCandidate& candidate,
                                        std::span<const ContinuationHandle* const> private_handles,
                                        std::span<const std::int32_t> private_keys,
                                        std::span<const runtime::PressureOwnerTarget* const> private_options,
                                        std::span<const SharedPrefixHandle* const> shared_handles,
                                        std::span<const std::int32_t> shared_keys,
                                        std::span<const runtime::PressureOwnerTarget* const> shared_options);
  // The Host KV bytes the owners' moves (shared, then private) ask for when
  // they do not fit the extent store once the Host copies the choice gives
  // back are released: those of the owners' Host releases and the
  // selection's own (`selection_releases`, CombinedPressureSelection); 0
  // when they fit or nothing moves; all ones when an action no longer
  // applies to its pages or would take the record's source pages.
  // std::overflow_error "materialization Host KV request size overflow",
  // "materialization Host KV request total overflow" when a request's bytes
  // or their sum leave 64 bits.
  std::uint64_t pressure_host_kv_shortfall(const AdmissionAssessmentRecord& record,
                                           std::span<const PressureVictim> victims,
                                           std::span<const SharedPressureVictim> shared_victims,
                                           std::span<const HostKvPageRef> selection_releases) const;
  // Applies a selection of the candidate's shared capture opportunities to
  // its record: the selected frontiers become prefill boundaries at which
  // the request offers its prefix for publication. The refusals of the
  // projection.
  void select_shared_capture(PressurePlanningCandidate& candidate, const frontend::FrontendPrompt& prompt,
                             std::span<const std::uint32_t> selection);
  // Whether begin_materialization would install the candidate now, its
  // victims giving way first: 0 yes, 1 not as things stand (or a stale
  // candidate), 2 the candidate is inconsistent with the prompt or names its
  // victims wrongly. Reads only; std::logic_error "Program is empty" in a
  // causal-scoring Program.
  std::uint8_t check_pressure_candidate(const PressurePlanningCandidate& candidate,
                                        const frontend::FrontendPrompt& prompt) const;
  PrefillWork project_shared_capture(const PressurePlanningCandidate& candidate,
                                     const frontend::FrontendPrompt& prompt,
                                     std::span<const std::uint32_t> selection);
  bool check_persistent_backfill(const RequestPlan& plan, const PressurePlanningCandidate& candidate,
                                 std::span<const SequenceCapability> persistent);
  std::uint8_t begin_materialization(const PressurePlanningCandidate& candidate,
                                     frontend::FrontendPrompt& prompt, const bool* stop);
  // The same with a cancel flag the transaction keeps (shared) and reads at
  // every step, so a cancelled materialization aborts at its next check
  // point: 1 without any change (the prompt stays with the caller) when the
  // flag is set or the candidate's epoch is 0 or stale. The facade offers
  // only the stop flag.
  std::uint8_t begin_materialization(const PressurePlanningCandidate& candidate,
                                     frontend::FrontendPrompt&& prompt,
                                     std::shared_ptr<const std::atomic<bool>> cancel);
  bool has_context_transaction() const noexcept override;
  void release_context_transaction();
  void abort_all();
  ProgramResourceUsage resource_usage() const;
  std::vector<float> score_causal(frontend::FrontendPrompt& prompt, std::uint32_t first_target);

  // The Program's part of the engine statistics. Never throws.
  EngineStatistics memory_report() const noexcept;
  // What the context cache can hold at most. Never throws.
  ContextResources capacity_totals() const noexcept;

  // The pressure owner side's reads of the owners (the planning session's
  // and the capture planning's).
  //
  // What releasing a live retained continuation would give back (the pages
  // and images it owns); std::invalid_argument "private continuation handle
  // is stale" otherwise.
  ContextResources continuation_resources(const PrivateContinuationHandle& handle) const;
  // What releasing the named live retained continuations and shared
  // prefixes whole, beside the checkpoint drops of the `dropping` rows,
  // gives back together beyond the sum of what each gives back alone: the
  // KV pages and checkpoint StateImages only they share (a dropping row
  // shares the pages its drops give up). std::invalid_argument "private
  // continuation handle is stale" / "shared prefix handle is stale"
  // otherwise.
  ContextResources joint_owner_release(std::span<const PrivateContinuationHandle> owners,
                                       std::span<const SharedPrefixHandle> shared_owners,
                                       std::span<const PressureVictim> dropping = {}) const;
  // The pressure actions on a retained continuation that keep its KV: its
  // state images moved to Host, one of its checkpoints dropped. Empty while
  // a transaction or pending batch exists or for a handle that is not live
  // and retained.
  ContinuationPressureOptions continuation_pressure_options(const PrivateContinuationHandle& handle) const;
  // The drop of `taken` and `key` together, extending an option that drops
  // `taken`, with the moves of what they keep; empty as above, or when the
  // drops cannot go together.
  std::optional<ContinuationPressureOptions::Drop> continuation_drop_option(
      const PrivateContinuationHandle& handle, std::span<const CheckpointKey> taken,
      const CheckpointKey& key) const;
  // The KV actions the transaction takes for the victim row `victim` (a
  // retained continuation staying with disposition 0 or 2), ascending, and
  // their size: Device pages given back, Host KV bytes taken (kind 2) and
  // released (kind 3), and the bytes a restore of the moved pages copies
  // back. Empty while a transaction or pending batch exists, for a row the
  // transaction would refuse, or one that moves nothing.
  struct PressureVictimKv {
    std::vector<PressureKvAction> actions;  // of the Main space
    std::vector<PressureKvAction> backend_actions;
    KvHostMoveSize size;
  };
  // No move takes a page `source` reuses.
  std::optional<PressureVictimKv> pressure_victim_kv(const PressureVictim& victim,
                                                     const KvSourcePages& source = {}) const;
  // Every checkpoint of the named owners as it would be once all their
  // actions ran, assessed together for `candidate` (the admission they make
  // room for): its recovery alternatives then (the root rebuild first) and
  // whether it survives. Private owners come with their victim actions
  // (disposition, StateImage actions, drops) or none, then the shared
  // prefixes; claim ids are positions in that order. Fills `out` through
  // `scratch` (sized by the caller for the owners: running out throws
  // std::logic_error). False when the actions cannot be assessed together:
  // the candidate's epoch is 0 or not the current one, a stale owner, an
  // action outside its owner's space, two actions that disagree on a page
  // or an image. Changes only the Program's pressure-page scratch.
  bool assess_pressure_recovery(const IdentityMaterializationAssessment& candidate,
                                std::span<const PrivateRecoveryOwner> privates,
                                std::span<const SharedRecoveryOwner> shared, PressureRecoveryScratch& scratch,
                                PressureRecoveryResult& out);
  // The same for a candidate assessed at `assessed_at` that reuses nothing
  // (a shared capture).
  bool assess_pressure_recovery(ProgramEpoch assessed_at, std::span<const PrivateRecoveryOwner> privates,
                                std::span<const SharedRecoveryOwner> shared, PressureRecoveryScratch& scratch,
                                PressureRecoveryResult& out);

  // Transfer timing per context resource class (0 StateImage, 1 Main KV,
  // 2 Backend KV; std::invalid_argument "unknown context resource class"
  // otherwise): records on the transfer stream; the sample waits for the
  // stop record.
  void start_transfer_timer(std::uint8_t resource_class);
  void stop_transfer_timer(std::uint8_t resource_class);
  TransferTimingSample transfer_timing_sample(std::uint8_t resource_class, std::uint8_t flag,
                                              const TransferWork& work, std::uint32_t figure,
                                              std::uint64_t bytes);
  // Raises the recorded workspace peak to `bytes` when it is larger.
  void note_workspace_peak(std::uint64_t bytes) noexcept;
  // Restarts the high-water marks the memory report shows: the arenas'
  // peaks, the recorded workspace peak and the vision handoff peak start
  // again from what is in use now.
  void refresh_memory_peaks() noexcept;
  // The largest handoff byte count among the lanes in use with a vision
  // session; none when no such lane exists.
  std::optional<std::uint64_t> active_vision_handoff() const noexcept;

  // Resources, read by the rest of the Program.
  const PersistentLayout& persistent_layout() const noexcept { return persistent_; }
  const WorkspaceDimensions& workspace_dimensions() const noexcept { return workspace_dims_; }
  DeviceArena& text_workspace() noexcept { return *text_workspace_; }
  execution::PagedKVCachePair& kv_caches() noexcept { return *kv_; }
  // The masked draft context of a DFlash or DFlash2 Program, else null.
  const execution::MaskedDraftContext* masked_draft() const noexcept { return masked_draft_.get(); }
  // The cache the Backend KV spaces address: the MTP cache, or the masked
  // draft's Full KV cache; null without either.
  const execution::PagedKVLayerCache* backend_kv_layer_cache() const noexcept;
  LogicalKvPageStore& main_pages() noexcept { return *main_pages_; }
  KvAddressSpaceTable& main_spaces() noexcept { return *main_spaces_; }
  LogicalKvPageStore* backend_pages() noexcept { return backend_pages_.get(); }
  KvAddressSpaceTable* backend_spaces() noexcept { return backend_spaces_.get(); }
  HostKVArena* host_kv_arena() noexcept { return host_kv_arena_.get(); }
  HostKvExtentStore* host_kv_extents() noexcept { return host_kv_extents_.get(); }
  StateImageSlots& state_slots() noexcept { return *state_slots_; }
  HostStatePool* host_state_pool() noexcept { return host_state_pool_.get(); }
  StateImageStore& state_store() noexcept { return *state_store_; }
  RoundState& round_state() noexcept { return round_state_; }
  // The generation side (null in a causal-scoring Program).
  ProgramRounds* rounds() noexcept { return rounds_.get(); }
  const DecodeGraphFamily& ordinary_graphs() const noexcept { return ordinary_graphs_; }
  const DecodeGraphFamily& mtp_graphs() const noexcept { return mtp_graphs_; }
  const DecodeGraphFamily& dflash_graphs() const noexcept { return dflash_graphs_; }
  const Tensor& step_prefill_hidden() const noexcept { return step_prefill_hidden_; }
  SequenceStorage& storage() noexcept { return *storage_; }
  const SequenceStorage& storage() const noexcept { return *storage_; }
  ProgramPinnedBuffers& pinned() noexcept { return pinned_; }
  // The pressure-page scratch, one descriptor per Main and Backend logical
  // page slot (made on first use; the stores never change size).
  PressurePageScratch& pressure_pages();
  std::uint32_t prefill_chunk() const noexcept;

 private:
  // The recovery assessment of the owners' actions, the moves leaving the
  // pages `reused` names.
  bool assess_recovery_leaving(const KvSourcePages& reused, std::span<const PrivateRecoveryOwner> privates,
                               std::span<const SharedRecoveryOwner> shared, PressureRecoveryScratch& scratch,
                               PressureRecoveryResult& out);
  // Construction steps, in order.
  void bind_kv_caches();
  void build_state_images(const StartupObserver& observer);
  void build_masked_draft();
  void bind_replay_records();
  void build_backend_kv_stores();
  void build_host_kv(const StartupObserver& observer);
  void bind_round_state();
  void build_sequence_storage();
  void initialise_device_buffers();
  void build_rounds();
  // Captures and instantiates the decode graph family of the Program's decode
  // kind; nothing when graphs are off or the Program does not generate.
  void prepare_cuda_graphs();

  // What graph preparation holds while it runs: one capture StateImage and
  // one capture KV space per lane on the target cache and, with MTP or a
  // DFlash Full KV cache, on the Backend cache.
  struct GraphCaptureResources {
    std::vector<StateImageHandle> images;
    std::vector<KvAddressSpaceHandle> target_spaces;
    std::vector<KvAddressSpaceHandle> backend_spaces;
  };
  GraphCaptureResources make_graph_capture_resources();
  // One space per lane on execution row r, its single Device page behind
  // every logical page of the row. std::invalid_argument "<name> cannot
  // provide one Paged KV page per concurrent request".
  void make_capture_kv_spaces(KvAddressSpaceTable& table, std::vector<KvAddressSpaceHandle>& list,
                              const char* name);
  void zero_capture_kv_pages(KvAddressSpaceTable& table, std::span<const KvAddressSpaceHandle> list,
                             std::uint32_t rows);
  // Resets the scratch arena and the round IO, zeroes the first `rows`
  // capture pages and StateImages and writes a host ingress record of `rows`
  // rows at context position `position`. std::logic_error "CUDA Graph
  // representative batch is invalid" for rows outside [1, lanes].
  void set_representative_batch(const GraphCaptureResources& capture, std::uint32_t position,
                                std::uint32_t rows);
  // Zeroes the RoundState step scalars and the prefill scalars of MTP and
  // DFlash.
  void zero_graph_io();
  // Leaves every Device StateImage slot, the round IO, the DFlash features
  // and the token counts zero and releases the capture resources.
  void restore_after_graph_capture(GraphCaptureResources& capture);

  // What the sequence-owner storage asks of the transaction state.
  bool has_pending_batch() const noexcept override {
    return pending_transaction_ || (rounds_ != nullptr && rounds_->has_pending_batch());
  }
  bool is_claimed_by_materialization(std::uint32_t slot, std::uint64_t generation) const noexcept override;

  // Plan scalars and planning results (kept from the plan).
  const Program* owner_ = nullptr;
  const LoadedModel* model_ = nullptr;
  const CudaDevice* device_ = nullptr;
  PlanningInputs inputs_;
  std::uint32_t kv_capacity_tokens_ = 0;
  std::uint64_t graph_allowance_ = 0;
  PersistentLayout persistent_;
  WorkspaceDimensions workspace_dims_;
  RequestPlanningContext planning_context_;
  std::uint32_t address_space_capacity_ = 0;

  // Device memory: the persistent and workspace allocations and the text
  // workspace carved from the latter's start.
  std::unique_ptr<DeviceArena> persistent_arena_;
  std::unique_ptr<DeviceArena> workspace_arena_;
  std::unique_ptr<DeviceArena> text_workspace_;
  DeviceSpan persistent_span_;

  std::optional<execution::PagedKVCachePair> kv_;
  // Holds the Full KV cache the Backend page store and spaces below refer
  // to; its rings live in the StateImage slots (it uses them only while the
  // Program runs).
  std::unique_ptr<execution::MaskedDraftContext> masked_draft_;
  std::unique_ptr<HostKVArena> host_kv_arena_;
  std::unique_ptr<LogicalKvPageStore> main_pages_;
  std::unique_ptr<KvAddressSpaceTable> main_spaces_;
  std::unique_ptr<LogicalKvPageStore> backend_pages_;
  std::unique_ptr<KvAddressSpaceTable> backend_spaces_;
  std::unique_ptr<HostKvExtentStore> host_kv_extents_;
  std::uint64_t main_host_stride_ = 0;
  std::uint64_t backend_host_stride_ = 0;
  std::unique_ptr<StateImageSlots> state_slots_;
  std::unique_ptr<HostStatePool> host_state_pool_;
  std::unique_ptr<StateImageStore> state_store_;
  std::optional<GdnReplayRecords> replay_records_;
  std::optional<ops::GdnReplayFoldPlan> replay_fold_;
  RoundState round_state_;
  Tensor step_prefill_hidden_;
  std::optional<Tensor> causal_score_staging_;
  std::optional<Tensor> sampling_config_;
  std::optional<Tensor> token_counts_;
  // Lanes, private continuations and shared prefixes.
  std::unique_ptr<SequenceStorage> storage_;
  // The generation side: admission, prefill, decode rounds, commit and
  // settlement over the storage, on the bound weights' text forward.
  ModelWeights weights_;
  // The ordinary decode graphs, captured at construction when graphs are on;
  // the rounds replay them through `ordinary_io_`.
  DecodeGraphFamily ordinary_graphs_;
  OrdinaryDecodeIo ordinary_io_;
  OrdinaryForward ordinary_forward_;
  // The MTP rounds' graphs, records and device work (MTP Programs only), and
  // what the resolution of a speculative round reads.
  DecodeGraphFamily mtp_graphs_;
  MtpDecodeIo mtp_io_;
  // The DFlash and DFlash2 rounds' graphs (one family serves both).
  DecodeGraphFamily dflash_graphs_;
  DFlashDecodeIo dflash_io_;
  MtpForward mtp_forward_;
  SpeculativeRoundFrame speculative_frame_;
  std::unique_ptr<ProgramRounds> rounds_;
  std::unique_ptr<PressurePageScratch> pressure_pages_;

  ProgramPinnedBuffers pinned_;
  std::uint64_t reserved_counter_ = 0;
  ProgramEpoch epoch_ = 1;
  std::uint64_t workspace_peak_ = 0;
  std::vector<std::uint8_t> private_marks_;
  std::vector<std::uint8_t> shared_marks_;
  std::vector<StateImageHandle> state_image_list_;
  bool pending_transaction_ = false;
  std::uint64_t next_pending_transaction_ = 1;
  std::uint64_t pending_counter_ = 1;
  CudaCompletionEvent compute_done_;
  CudaCompletionEvent transfer_done_;
  TransactionScratch scratch_;
  std::array<std::optional<CudaTimer>, 3> transfer_timers_;
};

}  // namespace drelix::models::qwen3_5
