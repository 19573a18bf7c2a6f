#include "models/qwen3_5/program/prefill/request_materialization.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/decode/dflash_decode.h"
#include "models/qwen3_5/program/program_config.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "models/qwen3_5/program/storage/context/state_image_forks.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"
#include "models/qwen3_5/program/transactions/forks/kv_prefix_fork_publication.h"

namespace drelix::models::qwen3_5 {
namespace {

bool needs_token_counts(const ops::SamplingConfig& s) {
  // A NaN penalty counts as non-zero.
  return !(s.presence_penalty == 0.0f) || !(s.frequency_penalty == 0.0f);
}

// Binds the lane's state images: `source` (a fork source when it differs
// from the first reserved image, which the lane executes on) and, with two
// reserved images, the second as the destination of a later fork. The
// continuation's KV bundle and checkpoint references are released first.
void bind_reserved_images(SequenceStorage& storage, PrivateContinuation& c, MaterializationTransaction& tx,
                          const StateImageHandle& source, ForkSource fork_source) {
  storage.release_kv_bundle(c);
  storage.release_checkpoint_references(c);
  c.primary = source;
  c.execution = tx.reserved_images[0];
  c.fork_pending = !(source == tx.reserved_images[0]);
  c.fork_source = fork_source;
  if (tx.reserved_count == 2) {
    c.reserved_destination = tx.reserved_images[1];
    c.reserved_destination_present = true;
  }
  tx.reserved_images = {};
  tx.reserved_count = 0;
}

void bind_root_reservations(RoundEnvironment& env, PrivateContinuation& c, MaterializationTransaction& tx) {
  SequenceStorage& storage = *env.storage;
  const bool backend = tx.plan->backend_kv_pages != 0;
  if (tx.reserved_count != tx.state_images || tx.state_images == 0 || !tx.main_destination ||
      !tx.main_activation || tx.backend_destination.has_value() != backend ||
      tx.backend_activation.has_value() != backend) {
    throw std::logic_error("root materialization reservations are incomplete");
  }
  bind_reserved_images(storage, c, tx, tx.reserved_images[0], ForkSource::none);
  c.bundle.main = *tx.main_destination;
  tx.main_destination.reset();
  if (tx.backend_destination) {
    c.bundle.backend = *tx.backend_destination;
    c.bundle.has_backend = true;
    tx.backend_destination.reset();
  }
  c.bundle.present = true;
}

// The consumed continuation's endpoint image becomes the lane's execution
// image: a checkpoint only the continuation holds turns Active in place.
void move_endpoint_state(SequenceStorage& storage, PrivateContinuation& c) {
  StateImageStore& images = *storage.stores().state_images;
  const StateImageHandle s = c.primary;
  if (!images.is_live(s) || !(s == c.execution) || c.fork_pending ||
      images.slot(s).state != StateImageState::checkpoint) {
    throw std::logic_error("resident endpoint StateImage is not movable");
  }
  StateImageSlot& slot = images.slot(s);
  if (slot.checkpoint_references != 0) throw std::logic_error("planned StateImage Move is no longer valid");
  if (!slot.device_present || slot.pending_device_present || slot.pending_host_present || slot.binding ||
      slot.source_bindings != 0) {
    throw std::logic_error("StateImage checkpoint is not movable");
  }
  if (slot.host_present) {
    HostStateSlots* host = images.host_slots();
    if (host == nullptr || !host->release(slot.host))
      throw std::logic_error("StateImage Host replica could not be consumed by Move");
    slot.host = HostStateHandle{};
    slot.host_present = false;
  }
  slot.state = StateImageState::active;
  c.fork_source = ForkSource::none;
}

// What a fork reads of its source: a live shared prefix, or a retained
// private continuation that stays cached (checked against the generation
// the transaction recorded).
struct RetainedSource {
  const KvAddressBundle* bundle = nullptr;
  StateImageHandle image;
  std::uint32_t frontier = 0;          // Main KV tokens
  std::uint32_t mtp_frontier = 0;      // MTP KV entries
  std::uint32_t dflash_frontier = 0;   // DFlash draft context
  bool tail_hidden_present = false;    // the image holds the tail hidden state
  SharedPrefix* shared = nullptr;      // gains the lane's pin
};

RetainedSource retained_source(SequenceStorage& storage, const MaterializationTransaction& tx) {
  const char* incomplete = "retained materialization is incomplete";
  if (tx.has_shared_source) {
    if (tx.shared_slot >= storage.config().shared_capacity ||
        storage.shared_header(tx.shared_slot).state != SlotState::retained ||
        storage.shared_header(tx.shared_slot).generation != tx.shared_generation) {
      throw std::logic_error(incomplete);
    }
    SharedPrefix& s = storage.shared_prefix(tx.shared_slot);
    return {&s.bundle,        s.checkpoint, s.frontier, s.backend_frontier, s.frontier, s.tail_hidden_present != 0,
            &s};
  }
  if (!tx.has_private_source || tx.consumes_private_source ||
      tx.source_slot >= storage.config().private_capacity ||
      storage.private_header(tx.source_slot).state != SlotState::retained ||
      storage.private_header(tx.source_slot).generation != tx.source_generation) {
    throw std::logic_error(incomplete);
  }
  const PrivateContinuation& c = storage.continuation(tx.source_slot);
  // The image on the path holds the hidden row of its last position; the
  // continuation's flag says its state is whole.
  return {&c.bundle,       storage.materialization_path_state(c, tx.reuse_path, tx.anchor),
          c.committed_frontier, c.mtp_frontier, c.dflash_frontier, c.tail_hidden_present,
          nullptr};
}

// A request that forks its source: the lane runs on a fork of the source's
// checkpoint image (borrowed until its first committed round), its new Main
// space shares the prefix's full pages and its copied tail page, and a
// shared prefix gains the lane's pin.
void bind_retained_fork(RoundEnvironment& env, PrivateContinuation& c, MaterializationTransaction& tx,
                        std::uint32_t reused) {
  SequenceStorage& storage = *env.storage;
  const RetainedSource source = retained_source(storage, tx);
  if (tx.reserved_count != tx.state_images || tx.reserved_count == 0 || !tx.main_destination ||
      tx.main_fork.empty() || tx.backend_destination.has_value() != (tx.plan->backend_kv_pages != 0) ||
      tx.backend_destination.has_value() == tx.backend_fork.empty()) {
    throw std::logic_error("retained materialization is incomplete");
  }
  if (!tx.forks_prepared) throw std::logic_error("materialization prefix forks are incomplete");
  if (source.frontier < reused || !source.bundle->present)
    throw std::logic_error("retained prefix has incomplete Text KV");
  const DecodeBackend backend = env.decode_backend();
  const bool dflash = backend == DecodeBackend::dflash || backend == DecodeBackend::dflash2;
  const std::uint32_t bridge = reused == 0 ? 0 : reused - 1;
  if (backend == DecodeBackend::mtp && (source.mtp_frontier < bridge || !source.bundle->has_backend))
    throw std::logic_error("retained prefix has incomplete MTP KV");
  if (dflash && source.dflash_frontier < reused) throw std::logic_error("retained prefix has incomplete DFlash KV");
  if (source.shared != nullptr && source.shared->pin_count == std::numeric_limits<std::uint32_t>::max())
    throw std::overflow_error("shared-prefix active reference overflow");
  StateImageStore& images = *storage.stores().state_images;
  if (images.replica_state(source.image) == 2) {
    // The source's image is on the Host alone: its restore into the lane's
    // image was published (the DFlash rings came with it), so the lane runs
    // in place.
    const StateImageSlot& restored = images.slot(tx.reserved_images[0]);
    if (!tx.state_restored || restored.state != StateImageState::active || !restored.device_present ||
        restored.binding || restored.identity != images.slot(source.image).identity) {
      throw std::logic_error("Host retained Fork destination was not published");
    }
    tx.state_restored = false;
    bind_reserved_images(storage, c, tx, tx.reserved_images[0], ForkSource::none);
  } else if (tx.replica_split) {
    // The lane takes the source's Device replica (its DFlash rings with it)
    // and runs in place; the source keeps its Host replica.
    if (source.shared != nullptr || images.replica_state(source.image) != 3)
      throw std::logic_error("StateImage identity split source changed");
    split_replica_identity(images, source.image, tx.reserved_images[0]);
    tx.replica_split = false;
    bind_reserved_images(storage, c, tx, tx.reserved_images[0], ForkSource::none);
  } else {
    const ExecutionSlots slots = bind_fork(images, source.image, tx.reserved_images[0]);
    // The draft's local K/V rings live in the state image: the lane's copy
    // starts from the source's.
    if (dflash) {
      storage.stores().state_slots->copy_dflash_local(static_cast<std::int32_t>(slots.source),
                                                      static_cast<std::int32_t>(slots.destination),
                                                      env.device->stream());
    }
    bind_reserved_images(storage, c, tx, source.image, ForkSource::borrowed);
  }
  c.rewrite = StateImageHandle{};
  c.rewrite_present = false;
  c.rewrite_checkpoint = RewriteCheckpoint{};
  c.long_anchors.clear();

  KvAddressSpaceTable& main = *storage.stores().main_kv;
  publish_prefix_fork(main, tx.main_fork, env.device->stream());
  c.bundle.main = *tx.main_destination;
  tx.main_destination.reset();
  c.bundle.has_backend = false;
  if (tx.backend_destination) {
    publish_prefix_fork(*storage.stores().backend_kv, tx.backend_fork, env.device->stream());
    c.bundle.backend = *tx.backend_destination;
    c.bundle.has_backend = true;
    tx.backend_destination.reset();
  }
  c.bundle.present = true;
  tx.forks_prepared = false;
  tx.main_prefix_tokens.reset();
  tx.backend_prefix_tokens.reset();
  tx.staging_engaged = false;

  c.committed_frontier = reused;
  c.mtp_frontier = backend == DecodeBackend::mtp ? bridge : 0;
  c.dflash_frontier = dflash ? reused : 0;
  c.endpoint_present = false;
  c.tail_hidden_present = source.tail_hidden_present;
  if (source.shared != nullptr) {
    ++source.shared->pin_count;
    c.shared_pins.push_back(tx.shared_slot);
  }
  storage.bind_continuation_hidden(c);
  storage.activate_kv_bundle(c);
}

// A consumed continuation resumed at its rewrite checkpoint: the checkpoint's
// image, which only the continuation references, becomes the sequence's
// endpoint; the continuation's own endpoint was given up when the source was
// cut back to the checkpoint. A checkpoint that serves the request's own
// (`keep`) stays the continuation's: the lane then runs on a copy of it.
void take_rewrite_checkpoint(SequenceStorage& storage, PrivateContinuation& c, std::uint32_t reused,
                             bool keep) {
  StateImageStore& images = *storage.stores().state_images;
  if (!c.bundle.present || c.committed_frontier < reused) {
    throw std::logic_error("resident rewrite checkpoint has no complete KV allocation");
  }
  if (!c.rewrite_present || !images.is_live(c.rewrite) ||
      images.slot(c.rewrite).state != StateImageState::checkpoint) {
    throw std::logic_error("resident rewrite StateImage is not movable");
  }
  const StateImageHandle rewrite = c.rewrite;
  if (c.endpoint_present) {
    // The checkpoint stands where the endpoint does: the endpoint image goes.
    if (!images.is_live(c.primary) || !(c.primary == c.execution) || c.fork_pending ||
        images.slot(c.primary).state != StateImageState::checkpoint) {
      throw std::logic_error("resident rewrite StateImage is not movable");
    }
    if (c.primary == rewrite) throw std::logic_error("resident endpoint aliases its rewrite StateImage");
    if (!images.release(c.primary))
      throw std::logic_error("superseded endpoint StateImage could not be released");
    c.endpoint_present = false;
  }
  if (!keep) {
    release_checkpoint_reference(images, rewrite);
    c.rewrite = StateImageHandle{};
    c.rewrite_present = false;
    c.rewrite_checkpoint = RewriteCheckpoint{};
  }
  c.primary = rewrite;
  c.execution = rewrite;
  c.fork_pending = false;
}

// The speculative decoder's frontiers of a consumed continuation resumed at
// `reused`: the MTP KV one short of it (the staged MTP bridge writes that
// entry with the prompt's next token), the DFlash draft context at it.
void resume_speculative_frontiers(RoundEnvironment& env, PrivateContinuation& c, std::uint8_t path,
                                  std::uint32_t reused) {
  const SequenceStorage& storage = *env.storage;
  switch (env.decode_backend()) {
    case DecodeBackend::mtp: {
      const std::uint32_t bridge = reused == 0 ? 0 : reused - 1;
      if (c.mtp_frontier < bridge || storage.stores().backend_kv == nullptr || !c.bundle.has_backend) {
        throw std::logic_error(path == 1 ? "resident MTP KV is shorter than the bridge frontier"
                                         : "rewrite-checkpoint MTP KV is shorter than the bridge frontier");
      }
      c.mtp_frontier = bridge;
      return;
    }
    case DecodeBackend::dflash:
    case DecodeBackend::dflash2:
      if (path == 1) {
        if (c.dflash_frontier != reused)
          throw std::logic_error("resident DFlash context is not at the append frontier");
      } else if (env.dflash == nullptr || (storage.stores().backend_kv != nullptr && !c.bundle.has_backend) ||
                 c.dflash_frontier < reused) {
        throw std::logic_error("planned DFlash rewrite checkpoint is unavailable");
      }
      c.dflash_frontier = reused;
      return;
    default:
      return;
  }
}

// A taken-over continuation whose resumed image (its primary) others still
// reference: the lane runs on a copy in the reserved image, a fork of the
// Device replica (borrowed until the first committed round) or the restore
// of the Host one already published into it. The image stays its holders'.
void copy_resumed_state(RoundEnvironment& env, PrivateContinuation& c, MaterializationTransaction& tx) {
  SequenceStorage& storage = *env.storage;
  StateImageStore& images = *storage.stores().state_images;
  const StateImageHandle source = c.primary;
  if (!images.is_live(source) || !(source == c.execution) || c.fork_pending ||
      images.slot(source).state != StateImageState::checkpoint || images.checkpoint_references(source) == 0) {
    throw std::logic_error("resident StateImage copy source changed");
  }
  const StateImageHandle destination = tx.reserved_images[0];
  if (images.replica_state(source) == 2) {
    const StateImageSlot& restored = images.slot(destination);
    if (!tx.state_restored || restored.state != StateImageState::active || !restored.device_present ||
        restored.binding || restored.identity != images.slot(source).identity) {
      throw std::logic_error("resident StateImage copy source changed");
    }
    tx.state_restored = false;
    c.primary = destination;
    c.execution = destination;
    c.fork_pending = false;
    c.fork_source = ForkSource::none;
  } else {
    const ExecutionSlots slots = bind_fork(images, source, destination);
    const DecodeBackend backend = env.decode_backend();
    if (backend == DecodeBackend::dflash || backend == DecodeBackend::dflash2) {
      storage.stores().state_slots->copy_dflash_local(static_cast<std::int32_t>(slots.source),
                                                      static_cast<std::int32_t>(slots.destination),
                                                      env.device->stream());
    }
    c.execution = destination;
    c.fork_pending = true;
    c.fork_source = ForkSource::borrowed;
  }
  tx.reserved_images = {};
  tx.reserved_count = 0;
}

// Takes the retained continuation over at its endpoint or its rewrite
// checkpoint: its state image (or a copy of it, when others reference the
// image) and its KV, extended in place from the reused frontier.
void bind_consumed_endpoint(RoundEnvironment& env, PrivateContinuation& c, MaterializationTransaction& tx,
                            std::uint32_t reused) {
  SequenceStorage& storage = *env.storage;
  if (tx.reuse_path < 1 || tx.reuse_path > 3)
    throw std::logic_error("request plan has an invalid prefix reuse path");
  if (!c.bundle.present) throw std::logic_error("materialization destination has no KV address space");
  const bool backend_space = c.bundle.has_backend;
  if (tx.reserved_count != (tx.copies_source_state ? 1u : 0u) || tx.main_activation.has_value() == tx.main_cow ||
      tx.backend_activation.has_value() != (backend_space && !tx.backend_cow)) {
    throw std::logic_error("private materialization StateImage reservation is invalid");
  }
  if ((tx.main_cow || tx.backend_cow) && !tx.forks_prepared)
    throw std::logic_error("materialization prefix forks are incomplete");
  if (!(tx.main_cow || tx.backend_cow) && tx.forks_prepared)
    throw std::logic_error("private materialization StateImage reservation is invalid");
  if (tx.reuse_path == 1) {
    if (!c.bundle.present) throw std::logic_error("resident prefix has no KV allocation bundle");
    if (c.committed_frontier < reused)
      throw std::logic_error("resident Text KV is shorter than the append frontier");
  } else {
    if (!tx.consume_rewrite && !tx.copies_source_state)
      throw std::logic_error("private materialization StateImage reservation is invalid");
    take_rewrite_checkpoint(storage, c, reused, !tx.consume_rewrite);
    // The checkpoint's image holds the hidden row of its last position: a
    // prompt that ends there samples from it.
    c.tail_hidden_present = reused == tx.plan->view.prompt_tokens;
  }
  resume_speculative_frontiers(env, c, tx.reuse_path, reused);
  if (tx.copies_source_state) {
    copy_resumed_state(env, c, tx);
  } else {
    move_endpoint_state(storage, c);
  }
  // A space taken over in place is activated for the lane; one forked for
  // its shared tail gives way to the fork, which holds the prefix's pages.
  KvAddressSpaceTable& main = *storage.stores().main_kv;
  if (tx.main_cow) {
    publish_prefix_fork(main, tx.main_fork, env.device->stream());
    if (!main.release(c.bundle.main)) throw std::logic_error("consumed Text KV source remained pinned after COW");
    c.bundle.main = *tx.main_destination;
    tx.main_destination.reset();
    tx.main_prefix_tokens.reset();
  } else {
    main.activate(*tx.main_activation, env.device->stream());
    tx.main_activation.reset();
  }
  if (tx.backend_cow) {
    KvAddressSpaceTable& backend = *storage.stores().backend_kv;
    publish_prefix_fork(backend, tx.backend_fork, env.device->stream());
    if (!backend.release(c.bundle.backend))
      throw std::logic_error("consumed Backend KV source remained pinned after COW");
    c.bundle.backend = *tx.backend_destination;
    tx.backend_destination.reset();
    tx.backend_prefix_tokens.reset();
  } else if (tx.backend_activation) {
    storage.stores().backend_kv->activate(*tx.backend_activation, env.device->stream());
    tx.backend_activation.reset();
  }
  tx.forks_prepared = false;
  tx.staging_engaged = false;
  storage.activate_kv_bundle(c);
  storage.trim_kv(c, reused, storage.backend_frontier(c));
  // The plan's whole pages: those of the prefix the continuation shares
  // with other owners are mapped too, though its entitlement leaves them out.
  storage.resize_kv_entitlement(c, tx.plan->main_kv_pages, tx.plan->backend_kv_pages);
  c.committed_frontier = reused;
  c.candidate_tokens.resize(reused);
  truncate_prefix_shortlist(c.shortlist, reused);
  storage.check_state_entitlement(c, tx.requirements.entitlement.state_images);
  storage.bind_continuation_hidden(c);
  c.endpoint_present = false;
}

}  // namespace

namespace {

// The initial one-row DFlash ingress of the lane, uploaded for its prefill.
void upload_dflash_materialization_ingress(RoundEnvironment& env, const PrivateContinuation& c,
                                           std::uint32_t lane_index) {
  const SequenceStorage& storage = *env.storage;
  if (env.dflash == nullptr || env.dflash->device == nullptr || env.dflash->host_ingress == nullptr ||
      (storage.stores().backend_kv != nullptr && !c.bundle.has_backend)) {
    throw std::logic_error("DFlash prefill state is incomplete");
  }
  DFlashDecodeIngress& in = *env.dflash->host_ingress;
  reset_dflash_ingress(in);
  in.lane[0] = static_cast<std::int32_t>(lane_index);
  const ExecutionSlots slots = storage.active_state_binding(c);
  in.linear_attention_source_slot[0] = static_cast<std::int32_t>(slots.source);
  in.linear_attention_destination_slot[0] = static_cast<std::int32_t>(slots.destination);
  // 0xFFFFFFFF for a stale Backend row, 0 without a Backend space.
  in.backend_kv_row[0] = c.bundle.has_backend ? backend_kv_row(storage, c) : 0;
  CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(env.dflash->device->ingress.address), &in,
                             sizeof(DFlashDecodeIngress), cudaMemcpyHostToDevice, env.device->stream()));
}

}  // namespace

std::uint32_t backend_materialization_target(const RoundEnvironment& env, const StagedPrefill& staged) {
  const std::uint64_t p = staged.prompt_tokens;
  switch (env.decode_backend()) {
    case DecodeBackend::mtp: {
      const std::uint64_t e = staged.initial_mtp_extent;
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(e > 0 ? p + e - 1 : p, env.max_context));
    }
    case DecodeBackend::dflash:
      // A draft without full layers has no Backend cache to cover.
      return env.storage->stores().backend_kv != nullptr ? staged.prompt_tokens : 0;
    default:
      return 0;
  }
}

void upload_request_sampling(RoundEnvironment& env, std::uint32_t lane_index,
                             const ops::SamplingConfig& config) {
  RequestLane& lane = env.storage->lane(lane_index);
  lane.sampling = config;
  SpeculativeStatistics& spec = lane.statistics.speculative;
  spec = SpeculativeStatistics{};
  spec.decode_backend = static_cast<std::uint8_t>(env.decode_backend());
  spec.speculative = env.decode_backend() != DecodeBackend::ordinary ? 1 : 0;
  spec.draft_window = env.draft_window;
  spec.accepted_by_position.assign(env.draft_window, 0);
  lane.sampling.token_counts = 0;
  const cudaStream_t stream = env.device->stream();
  if (needs_token_counts(config) && env.token_counts.data != 0) {
    const std::int32_t domain = checked_tensor_dim(env.public_token_domain);
    const std::uint64_t column =
        env.token_counts.data + std::uint64_t{lane_index} * domain * sizeof(std::int32_t);
    CUDA_CHECK(cudaMemsetAsync(reinterpret_cast<void*>(column), 0,
                               std::uint64_t(domain) * sizeof(std::int32_t), stream));
    lane.sampling.token_counts = column;
  }
  if (env.sampling_rows.data != 0) {
    const std::uint64_t row =
        env.sampling_rows.data + std::uint64_t{lane_index} * sizeof(ops::SamplingConfig);
    CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(row), &lane.sampling, sizeof(ops::SamplingConfig),
                               cudaMemcpyHostToDevice, stream));
  }
}

void materialize_request(RoundEnvironment& env, std::uint32_t lane_index, PrivateContinuation& c,
                         MaterializationTransaction& tx) {
  SequenceStorage& storage = *env.storage;
  if (lane_index >= env.lane_count()) throw std::out_of_range("request lane is out of range");
  RequestLane& lane = storage.lane(lane_index);
  if (!tx.plan || !tx.staging_engaged || !lane.staged) {
    throw std::invalid_argument("materialization staging is incomplete");
  }
  if (lane.state == LaneState::prefilling || lane.state == LaneState::decode_ready ||
      lane.state == LaneState::pending) {
    throw std::logic_error("staged prefill requires a free request lane");
  }
  const std::uint64_t start = PhaseTimer::steady_now();
  const RequestPlanRecord& plan = *tx.plan;
  const std::uint32_t prompt_tokens = lane.staged->prompt_tokens;
  lane.state = LaneState::free;
  try {
    const bool dflash =
        env.decode_backend() == DecodeBackend::dflash || env.decode_backend() == DecodeBackend::dflash2;
    const std::uint32_t reused = lane.staged->reused_tokens;
    if (tx.consumes_private_source) {
      bind_consumed_endpoint(env, c, tx, reused);
    } else if (tx.has_shared_source || tx.has_private_source) {
      bind_retained_fork(env, c, tx, reused);
    } else {
      bind_root_reservations(env, c, tx);
      if (!c.bundle.present) throw std::logic_error("materialization destination has no KV address space");
      KvAddressSpaceTable& main = *storage.stores().main_kv;
      main.activate(*tx.main_activation, env.device->stream());
      tx.main_activation.reset();
      if (tx.backend_activation) {
        storage.stores().backend_kv->activate(*tx.backend_activation, env.device->stream());
        tx.backend_activation.reset();
      }
      tx.staging_engaged = false;

      c.rewrite_checkpoint = RewriteCheckpoint{};
      storage.reset_state_image(c);
      c.candidate_tokens.clear();
      c.shortlist.entries.clear();
      c.committed_frontier = 0;
      c.mtp_frontier = 0;
      c.dflash_frontier = 0;
      c.endpoint_present = false;
      storage.trim_kv(c, 0, storage.backend_frontier(c));
    }

    storage.activate_kv_bundle(c);
    storage.materialize_kv(c, prompt_tokens, backend_materialization_target(env, *lane.staged));
    upload_request_sampling(env, lane_index, plan.sampling);
    c.rope_delta = lane.staged->prompt.position_delta;
    if (env.step_rope_delta.data != 0)
      upload_device_scalar(env.device->stream(), env.step_rope_delta, c.rope_delta);
    lane.pending = PendingTokenRecord{};
    lane.retention = plan.view.capture_enabled ? 1 : 0;
    c.mtp_draft_count = 0;
    // A prompt reused to its end keeps the source's tail hidden state: its
    // first token is sampled from it.
    c.tail_hidden_present = c.tail_hidden_present && lane.staged->reused_tokens == prompt_tokens;
    std::swap(c.candidate_tokens, tx.staged_tokens);
    std::swap(c.identity, tx.staged_identity);
    std::swap(c.shortlist, tx.staged_shortlist);
    c.endpoint_work = plan.prompt_work;
    c.rebuild_base_frontier = plan.last_private_boundary;
    c.verified_frontier = 0;
    c.verified_ledger_length = 0;
    if (dflash) upload_dflash_materialization_ingress(env, c, lane_index);
    const std::uint64_t now = PhaseTimer::steady_now();
    lane.staged->prefill_seconds += now > start ? static_cast<double>(now - start) * 1e-9 : 0.0;
    lane.state = LaneState::prefilling;
  } catch (...) {
    cudaStreamSynchronize(env.device->stream());
    storage.unbind_lane(c, lane_index);
    throw;
  }
}

}  // namespace drelix::models::qwen3_5
