// Construction and destruction of the Program's implementation: the plan's
// sizes become live resources in a fixed order, and go back in the reverse
// order (member declaration order).
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/cuda_check.h"
#include "core/host_kv_layout.h"
#include "models/qwen3_5/program/decode/decode_io_records.h"
#include "models/qwen3_5/program/facade/program_capacities.h"
#include "models/qwen3_5/program/facade/program_impl.h"

namespace drelix::models::qwen3_5 {
namespace {

// Turns a frozen sequence plan into the live memory, tables and stores of a Program. The
// constructor checks the plan, allocates the arenas and pinned buffers, then calls the builders
// one after another, and later builders use members set by earlier ones. One persistent span is
// shared by the KV caches, state images, replay records and round state, which find their tensors
// in it through the plan's layouts. Optional parts follow the speculative backend number and the
// scoring flag, and a plan that disagrees with them is refused by an exception. Buffer clearing is
// queued on the device and waited for at the end of construction.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Tests by division before multiplying, so the product never wraps. For a = b = 2^32 the quotient
// is 2^32 - 1, b is larger and the call throws, where the bare product would be 0. The test for a
// = 0 avoids a division by zero.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const char* message) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) throw std::overflow_error(message);
  return a * b;
}

// Counts the whole pages that fit in the host bytes and adds the physical ones. With 1,000,000
// host bytes, a stride of 65,536 and 100 physical pages the result is 15 + 100 = 115; with no host
// bytes it is just the physical count. The stride must not be zero.
std::uint32_t logical_page_capacity(std::uint64_t host_kv_bytes, std::uint64_t stride,
                                    std::uint32_t physical) {
  const std::uint64_t capacity = host_kv_bytes / stride + physical;
  if (capacity > kU32Max) throw std::overflow_error("Qwen3.5 logical KV page capacity exceeds uint32");
  return static_cast<std::uint32_t>(capacity);
}

// Treats the start of a raw buffer as an Ingress record and fills its sampling rows. The record's
// other fields keep what the buffer held, so the caller zeroes the buffer first.
template <class Ingress>
void write_default_sampling_rows(void* ingress) {
  auto* record = static_cast<Ingress*>(ingress);
  for (ops::SamplingConfig& row : record->sampling) row = ops::default_sampling_row();
}

}  // namespace

// The owner, model and device are kept as pointers and must outlive this object; the destructor
// still uses the device. The checks on the plan come before the first arena, so a refused plan
// allocates no device memory here.
ProgramImpl::ProgramImpl(const Program* owner, const LoadedModel& model, const SequencePlanImpl& plan,
                         const CudaDevice& device, const StartupObserver& observer)
    : owner_(owner),
      model_(&model),
      device_(&device),
      inputs_(plan.inputs),
      kv_capacity_tokens_(plan.kv_capacity_tokens),
      graph_allowance_(plan.graph_allowance),
      persistent_(plan.persistent),
      workspace_dims_(plan.workspace),
      planning_context_(make_request_planning_context(plan)) {
  const ContextCacheOptions& cache = inputs_.context_cache;
  // The private count must be present and above zero. The shared count is only checked for
  // presence, further down in kv_address_space_capacity, so zero shared prefixes are allowed.
  if (!cache.max_private_continuations || *cache.max_private_continuations == 0)
    throw std::logic_error("Qwen3.5 context cache private capacity is not normalized");
  if (plan.model != &model || inputs_.component_key.packed() != model.options.packed())
    throw std::invalid_argument("Program parameters do not match the frozen sequence plan");
  const bool scoring = inputs_.causal_scoring != 0;
  const WorkspaceDimensions& ws = workspace_dims_;
  // The vision flag, the input flag and the optional vision plan must agree. Text and vision share
  // one workspace arena from the same base, so the prefix that vision reserves must be exactly the
  // text maximum; another value would make the two layouts disagree about where text ends.
  const bool vision_matches = ws.vision_present == inputs_.vision &&
                              ws.vision.has_value() == (ws.vision_present != 0) &&
                              (!ws.vision || ws.vision->reserved_prefix_bytes == ws.text_maximum);
  if (ws.text_maximum == 0 || !vision_matches || (ws.causal_scoring != 0) != scoring ||
      persistent_.causal_score_hidden_staging.has_value() != scoring)
    throw std::invalid_argument("Qwen3.5 workspace plan does not match startup features");
  address_space_capacity_ = kv_address_space_capacity(cache);
  // Called for its check alone: the returned size is dropped, but an overflow is thrown here,
  // before the arenas are allocated.
  sequence_reservation_bytes(inputs_, address_space_capacity_,
                             persistent_.main_kv.tables.logical_page_capacity);

  persistent_arena_ = std::make_unique<DeviceArena>(persistent_.persistent_bytes);
  workspace_arena_ = std::make_unique<DeviceArena>(ws.workspace_bytes);
  // The text workspace is laid over the first text_maximum bytes of the workspace arena, so the
  // workspace arena has to exist first.
  text_workspace_ = std::make_unique<DeviceArena>(DeviceSpan{workspace_arena_->base(), ws.text_maximum});

  if (scoring) {
    pinned_.score_logprobs_host = PinnedHostBuffer(4096);
  } else {
    pinned_.host_tokens = PinnedHostBuffer(sizeof(TokenId));
  }
  // One pinned allocation holds the ingress record followed directly by the egress record;
  // initialise_device_buffers splits it with the same backend cases, so the two chains must change
  // together. Scoring without a speculative backend allocates no frame, and the buffer's null data
  // is tested there.
  if (inputs_.speculative_backend == 1) {
    pinned_.decode_frame = PinnedHostBuffer(sizeof(MtpDecodeIngress) + sizeof(MtpDecodeEgress));
  } else if (inputs_.speculative_backend == 2 || inputs_.speculative_backend == 3) {
    pinned_.decode_frame = PinnedHostBuffer(sizeof(DFlashDecodeIngress) + sizeof(DFlashDecodeEgress));
  } else if (!scoring) {
    pinned_.decode_frame = PinnedHostBuffer(sizeof(OrdinaryDecodeIngress) + sizeof(OrdinaryDecodeEgress));
  }
  compute_done_ = CudaCompletionEvent(device);
  transfer_done_ = CudaCompletionEvent(device);
  for (auto& timer : transfer_timers_) timer.emplace(device, device.transfer_stream());

  // The whole persistent arena is taken as one span. The builders below resolve their layouts
  // against it, so it must be set before the first of them runs.
  persistent_span_ = persistent_arena_->allocate(persistent_.persistent_bytes, 256);
  // The order of these calls matters. The masked draft takes its local part from the state slots,
  // the backend KV stores and the host arena look for a backend cache in either kv_ or the masked
  // draft, and the sequence storage collects pointers to what the earlier calls built.
  bind_kv_caches();
  build_state_images(observer);
  build_masked_draft();
  private_marks_.assign(*cache.max_private_continuations, 0);
  shared_marks_.assign(*cache.max_shared_prefixes, 0);
  state_image_list_.reserve(state_store_->capacity());
  bind_replay_records();
  build_backend_kv_stores();
  build_host_kv(observer);
  bind_round_state();
  build_sequence_storage();
  // The transaction scratch gets the same room as one private continuation. For a max_context of
  // 4096 that is 4097 tokens and identity positions and 4098 shortlist entries. Widening to 64
  // bits first keeps the addition from wrapping.
  scratch_.tokens.reserve(std::uint64_t{inputs_.max_context} + 1);
  reserve_resident_prefix_identity(scratch_.identity, std::uint64_t{inputs_.max_context} + 1);
  reserve_prefix_shortlist(scratch_.shortlist, std::uint64_t{inputs_.max_context} + 2);
  initialise_device_buffers();
  build_rounds();
  // Graph preparation comes after build_rounds, which binds the weights and fills the decode
  // records with their buffers, graph holders and forwards.
  if (inputs_.cuda_graphs != 0) {
    StartupPhaseScope phase(&observer, StartupPhase::CudaGraphPreparation, StartupUnit::None, 0);
    prepare_cuda_graphs();
    phase.finish(0, 0);
  }
  // Waits for the device before the text workspace is reset, so startup work no longer uses that
  // memory. Clearing the peak as well keeps startup use out of later peak readings.
  device.synchronize();
  text_workspace_->reset();
  text_workspace_->reset_peak();
}

ProgramImpl::~ProgramImpl() {
  // Work still queued may read or write the memory released below.
  if (device_->transfer_stream() != nullptr) (void)cudaStreamSynchronize(device_->transfer_stream());
  // The results of both waits are discarded, because a destructor has no way to report a failure
  // to its caller.
  if (device_->stream() != nullptr) (void)cudaStreamSynchronize(device_->stream());
}

void ProgramImpl::bind_kv_caches() {
  execution::PagedKVLayerCache main = execution::build_paged_kv_cache(persistent_span_, persistent_.main_kv);
  std::optional<execution::PagedKVLayerCache> backend;
  if (persistent_.backend_kv)
    backend.emplace(execution::build_paged_kv_cache(persistent_span_, *persistent_.backend_kv));
  kv_.emplace(std::move(main), std::move(backend));
  // The pool is taken from kv_ and not from the local `main`, which was moved from just above.
  PagedKVCache& pool = kv_->main().pool();
  main_host_stride_ = make_host_kv_page_layout(pool.geometry()).page_stride;
  const std::uint64_t host_kv_bytes = inputs_.context_cache.host_kv_capacity_bytes;
  // The page store must exist before the address-space table, which is constructed from a
  // reference to it.
  main_pages_ = std::make_unique<LogicalKvPageStore>(
      pool, logical_page_capacity(host_kv_bytes, main_host_stride_, pool.physical_pages()));
  main_spaces_ = std::make_unique<KvAddressSpaceTable>(*main_pages_, kv_->main().tables(),
                                                       kv_->main().tables().logical_page_capacity(),
                                                       address_space_capacity_);
}

// Builds the device slots, the optional host pool and the store that numbers both. Without host
// slots the pool stays null and the store receives that null pointer.
void ProgramImpl::build_state_images(const StartupObserver& observer) {
  state_slots_ = std::make_unique<StateImageSlots>(persistent_span_, persistent_.state_image);
  const std::uint32_t host_slots = inputs_.context_cache.host_state_slots;
  if (host_slots > 0) {
    const StateImageHostLayout& layout = persistent_.state_image.host_layout;
    // The size is checked before the pinning phase begins, so an overflow is thrown before
    // progress is reported or host memory is pinned.
    const std::uint64_t total =
        checked_mul(host_slots, layout.image_bytes, "Qwen3.5 Host StateImage bytes exceed size_t");
    StartupPhaseScope phase(&observer, StartupPhase::HostStatePinning, StartupUnit::Bytes, total);
    host_state_pool_ = std::make_unique<HostStatePool>(layout, host_slots);
    phase.finish(total, total);
  }
  // Logical images cover device and host slots together: 12 device slots and 20 host slots give
  // 32.
  const std::uint64_t capacity = std::uint64_t{state_slots_->slot_count()} + host_slots;
  if (capacity > kU32Max) throw std::overflow_error("Qwen3.5 logical StateImage capacity exceeds uint32");
  state_store_ = std::make_unique<StateImageStore>(*state_slots_, host_state_pool_.get(),
                                                   static_cast<std::uint32_t>(capacity));
}

// Replay records and their fold must exist exactly when a speculative backend is selected.
// Backends 2 and 3 must also have the DFlash plan, while backend 1 needs the records without it.
// The fold uses the linear state layout, so the state slots must already be built.
void ProgramImpl::bind_replay_records() {
  if (persistent_.gdn_replay) {
    replay_records_ = GdnReplayLayout::resolve(persistent_span_, *persistent_.gdn_replay);
    replay_fold_ =
        ops::prepare_gdn_replay_fold(*replay_records_, state_slots_->linear_state().state_layout());
  }
  const bool speculative = inputs_.speculative_backend != 0;
  if (replay_records_.has_value() != speculative || replay_fold_.has_value() != replay_records_.has_value())
    throw std::logic_error("ReplaySSM records do not match the sequence plan");
  const bool masked_draft = inputs_.speculative_backend == 2 || inputs_.speculative_backend == 3;
  if (persistent_.dflash.has_value() != masked_draft)
    throw std::logic_error("DFlash state does not match the frozen sequence plan");
}

// A plan without DFlash leaves masked_draft_ null. Whether that suits the selected backend is
// decided later, in bind_replay_records.
void ProgramImpl::build_masked_draft() {
  if (!persistent_.dflash) return;
  if (!model_->config.draft) throw std::logic_error("DFlash state does not match the frozen sequence plan");
  masked_draft_ = std::make_unique<execution::MaskedDraftContext>(
      state_slots_->dflash_local(), persistent_span_, *persistent_.dflash, *model_->config.draft);
}

// The speculative KV cache has two possible homes: the backend cache inside kv_, tried first, or
// the full KV of the masked draft. Null means there is none, and callers test for it. It reads kv_
// without a check, so bind_kv_caches must have run, and asking before build_masked_draft would
// miss the second home.
const execution::PagedKVLayerCache* ProgramImpl::backend_kv_layer_cache() const noexcept {
  if (const execution::PagedKVLayerCache* mtp = kv_->backend()) return mtp;
  return masked_draft_ != nullptr ? masked_draft_->full_kv() : nullptr;
}

void ProgramImpl::build_backend_kv_stores() {
  const execution::PagedKVLayerCache* backend = backend_kv_layer_cache();
  if (backend == nullptr) return;
  PagedKVCache& pool = backend->pool();
  backend_host_stride_ = make_host_kv_page_layout(pool.geometry()).page_stride;
  // The main and backend stores each count the entire host byte capacity as if it were theirs.
  // With 64 MiB of host memory and strides of 2 MiB and 1 MiB, they count 32 and 64 host pages
  // over the same bytes, so these are numbering limits and not reservations.
  backend_pages_ = std::make_unique<LogicalKvPageStore>(
      pool, logical_page_capacity(inputs_.context_cache.host_kv_capacity_bytes, backend_host_stride_,
                                  pool.physical_pages()));
  backend_spaces_ = std::make_unique<KvAddressSpaceTable>(
      *backend_pages_, backend->tables(), backend->tables().logical_page_capacity(), address_space_capacity_);
}

void ProgramImpl::build_host_kv(const StartupObserver& observer) {
  const std::uint64_t bytes = inputs_.context_cache.host_kv_capacity_bytes;
  if (bytes == 0) return;
  std::vector<HostKVPageLayout> layouts{make_host_kv_page_layout(kv_->main().pool().geometry())};
  if (const execution::PagedKVLayerCache* cache = backend_kv_layer_cache()) {
    HostKVPageLayout backend = make_host_kv_page_layout(cache->pool().geometry());
    // A backend with the same page layout shares the main entry, so the arena receives one or two
    // distinct layouts.
    if (!(backend == layouts.front())) layouts.push_back(std::move(backend));
  }
  {
    StartupPhaseScope phase(&observer, StartupPhase::HostKvPinning, StartupUnit::Bytes, bytes);
    host_kv_arena_ = std::make_unique<HostKVArena>(bytes, layouts);
    phase.finish(bytes, bytes);
  }
  // The smallest stride gives the largest possible number of extents, and that worst case must fit
  // in 32 bits. With 64 MiB and strides of 2 MiB and 1 MiB it is 64. When the capacity is below
  // one page the count is 0 and no extent store is made, although the arena exists.
  std::uint64_t smallest = layouts.front().page_stride;
  for (const HostKVPageLayout& layout : layouts) smallest = std::min(smallest, layout.page_stride);
  const std::uint64_t extents = bytes / smallest;
  if (extents > kU32Max) throw std::overflow_error("Qwen3.5 Host KV extent capacity exceeds uint32");
  if (extents > 0) host_kv_extents_ = std::make_unique<HostKvExtentStore>(*host_kv_arena_, bytes);
}

void ProgramImpl::bind_round_state() {
  // The qualified name is needed: inside this member, the plain name would find the member itself
  // and not the free function.
  round_state_ = qwen3_5::bind_round_state(persistent_span_, persistent_.round_state);
  const std::uint8_t backend = inputs_.speculative_backend;
  const bool scoring = inputs_.causal_scoring != 0;
  const bool mtp = backend == 1;
  const bool masked_draft = backend == 2 || backend == 3;
  // The checks tie the optional frames to the backend number. Backend 0 has the ordinary frame
  // unless scoring, backend 1 has both MTP parts, and backends 2 and 3 have both DFlash parts.
  // Later code tests the optionals in place of the number and relies on this match.
  if (round_state_.mtp.has_value() != mtp)
    throw std::logic_error("round-state MTP extension does not match the sequence plan");
  if (round_state_.mtp_decode.has_value() != mtp)
    throw std::logic_error("MTP decode frame does not match the sequence plan");
  if (round_state_.ordinary.has_value() != (backend == 0 && !scoring))
    throw std::logic_error("ordinary decode frame does not match the sequence plan");
  if (round_state_.dflash_prefill.has_value() != masked_draft)
    throw std::logic_error("DFlash prefill scratch does not match the sequence plan");
  if (round_state_.dflash_decode.has_value() != masked_draft)
    throw std::logic_error("DFlash decode frame does not match the sequence plan");
  step_prefill_hidden_ = persistent_.step_prefill_hidden.resolve(persistent_span_);
  if (persistent_.causal_score_hidden_staging)
    causal_score_staging_ = persistent_.causal_score_hidden_staging->resolve(persistent_span_);
  if (persistent_.sampling_token_counts)
    token_counts_ = persistent_.sampling_token_counts->resolve(persistent_span_);
  if (persistent_.sampling_config) sampling_config_ = persistent_.sampling_config->resolve(persistent_span_);
}

void ProgramImpl::build_sequence_storage() {
  const ContextCacheOptions& cache = inputs_.context_cache;
  SequenceStorageConfig config;
  config.lanes = inputs_.lanes;
  config.private_capacity = *cache.max_private_continuations;
  config.shared_capacity = *cache.max_shared_prefixes;
  config.long_anchor_capacity = cache.max_long_anchors_per_continuation.value_or(0);
  config.max_context = inputs_.max_context;
  config.decode_backend = static_cast<DecodeBackend>(inputs_.speculative_backend);
  config.execution_options = {inputs_.proposal_head, inputs_.kv_dtype};
  // The stores are handed over as plain pointers while this object keeps ownership. The backend,
  // host state and host KV entries are null when those features were not built.
  SequenceStorageStores stores;
  stores.main_kv = main_spaces_.get();
  stores.backend_kv = backend_spaces_.get();
  stores.state_images = state_store_.get();
  stores.state_slots = state_slots_.get();
  stores.host_states = host_state_pool_.get();
  stores.host_kv_extents = host_kv_extents_.get();
  stores.host_kv_arena = host_kv_arena_.get();
  SequenceStorageDevice device;
  device.stream = device_->stream();
  device.step_text_kv_row = round_state_.step.text_kv_row;
  device.step_backend_kv_row = round_state_.step.backend_kv_row;
  device.step_token = round_state_.step.token;
  device.step_position = round_state_.step.pos;
  device.step_rope_delta = round_state_.step.rope_delta;
  if (round_state_.mtp) device.mtp_prefill_position = round_state_.mtp->position;
  device.scratch = text_workspace_.get();
  // The storage calls back through this interface, so this object must keep its address while the
  // storage lives.
  const SequenceStorageHooks* hooks = this;
  storage_ = std::make_unique<SequenceStorage>(owner_, config, stores, device, hooks);
  // Every list a sequence grows while it runs is reserved for its maximum.
  const std::uint64_t positions = std::uint64_t{inputs_.max_context} + 1;
  for (std::uint32_t slot = 0; slot < config.private_capacity; ++slot) {
    PrivateContinuation& c = storage_->continuation(slot);
    c.candidate_tokens.reserve(positions);
    reserve_resident_prefix_identity(c.identity, positions);
    reserve_prefix_shortlist(c.shortlist, positions + 1);
    c.long_anchors.reserve(config.long_anchor_capacity);
    c.shared_pins.reserve(8);
  }
}

// Clears the device tensors and prepares the pinned decode frame. The memsets are only queued
// here; the constructor's final synchronize waits for them.
void ProgramImpl::initialise_device_buffers() {
  const cudaStream_t stream = device_->stream();
  const bool scoring = inputs_.causal_scoring != 0;
  // Zero rows are written with memsets: nothing on the host has to outlive
  // the queued write.
  const StepRoundBuffers& step = round_state_.step;
  CUDA_CHECK(
      cudaMemsetAsync(reinterpret_cast<void*>(step.text_kv_row.data), 0, step.text_kv_row.bytes(), stream));
  if (!scoring && step.backend_kv_row.data != 0)
    CUDA_CHECK(cudaMemsetAsync(reinterpret_cast<void*>(step.backend_kv_row.data), 0,
                               step.backend_kv_row.bytes(), stream));
  if (pinned_.decode_frame.data() != nullptr) {
    // Zeroing comes before the sampling rows are written, since the reverse order would wipe the
    // defaults. Ingress starts at byte 0 and egress directly after it: an ingress record of 1024
    // bytes would put egress at byte 1024.
    std::memset(pinned_.decode_frame.data(), 0, pinned_.decode_frame.size());
    pinned_.ingress = pinned_.decode_frame.data();
    auto* bytes = static_cast<std::uint8_t*>(pinned_.decode_frame.data());
    if (inputs_.speculative_backend == 1) {
      pinned_.egress = bytes + sizeof(MtpDecodeIngress);
      write_default_sampling_rows<MtpDecodeIngress>(pinned_.ingress);
    } else if (inputs_.speculative_backend == 2 || inputs_.speculative_backend == 3) {
      pinned_.egress = bytes + sizeof(DFlashDecodeIngress);
      write_default_sampling_rows<DFlashDecodeIngress>(pinned_.ingress);
    } else {
      pinned_.egress = bytes + sizeof(OrdinaryDecodeIngress);
      write_default_sampling_rows<OrdinaryDecodeIngress>(pinned_.ingress);
    }
  }
  if (round_state_.dflash_prefill) {
    const Tensor& produced = round_state_.dflash_prefill->produced_count;
    CUDA_CHECK(cudaMemsetAsync(reinterpret_cast<void*>(produced.data), 0, produced.bytes(), stream));
  }
  CUDA_CHECK(
      cudaMemsetAsync(reinterpret_cast<void*>(step.rope_delta.data), 0, step.rope_delta.bytes(), stream));
  if (round_state_.mtp) {
    const Tensor& position = round_state_.mtp->position;
    CUDA_CHECK(cudaMemsetAsync(reinterpret_cast<void*>(position.data), 0, position.bytes(), stream));
  }
  if (token_counts_)
    CUDA_CHECK(
        cudaMemsetAsync(reinterpret_cast<void*>(token_counts_->data), 0, token_counts_->bytes(), stream));
  if (sampling_config_)
    CUDA_CHECK(cudaMemsetAsync(reinterpret_cast<void*>(sampling_config_->data), 0, sampling_config_->bytes(),
                               stream));
}

}  // namespace drelix::models::qwen3_5
