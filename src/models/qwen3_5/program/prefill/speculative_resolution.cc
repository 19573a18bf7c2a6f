/*
 * Commits the outcome of a speculative decode round for a batch of pending lanes: a row keeps its
 * first k round tokens, or none if it was cancelled. resolve_speculative_batch works in three
 * stages. It checks the rows against the bases in their PendingTokenRecord, then queues the device
 * work (replay fold, token counts, hidden row selection, draft context), and after a synchronise
 * moves the host ledger, identity, frontiers and KV extents forward. The pending records of kept
 * rows are cleared only in that last stage, because the device stage still reads them.
 */
#include "models/qwen3_5/program/prefill/speculative_resolution.h"

#include <array>
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/decode/dflash_decode.h"
#include "models/qwen3_5/program/decode/sequence_rebuild.h"
#include "models/qwen3_5/program/prefill/pending_batch_resolution.h"
#include "models/qwen3_5/program/program_config.h"
#include "models/qwen3_5/program/transactions/commit/generated_prefix_commit.h"
#include "ops/launcher/scatter.h"
#include "ops/sampling/sample.h"
#include "ops/sampling/speculative_round.h"

namespace drelix::models::qwen3_5 {
namespace {

// Backends other than MTP are measured by the DFlash draft context.
std::uint32_t backend_frontier_of(const RoundEnvironment& env, const PrivateContinuation& c) {
  return env.decode_backend() == DecodeBackend::mtp ? c.mtp_frontier : c.dflash_frontier;
}

// True while nothing has moved the sequence since the round was recorded: ledger, identity and
// shortlist lengths match, and so do the Main and backend frontiers. The shortlist holds one entry
// more than the ledger; the empty test comes first because size() - 1 would wrap on an empty list.
bool at_recorded_base(const RoundEnvironment& env, const PrivateContinuation& c,
                      const PendingTokenRecord& p) {
  const std::uint64_t length = p.base_ledger_length;
  return c.verified_frontier == p.base_frontier && c.verified_ledger_length == length &&
         c.candidate_tokens.size() == length && c.identity.length() == length &&
         !c.shortlist.entries.empty() && c.shortlist.entries.size() - 1 == length &&
         c.committed_frontier == p.base_frontier && backend_frontier_of(env, c) == p.base_frontier;
}

// Rows that end keep the features of their committed tokens in the draft
// context: k columns from the round's base frontier.
void append_finished_features(RoundEnvironment& env, std::span<const std::uint32_t> lanes,
                              std::span<const std::uint32_t> accepted, std::span<const std::uint8_t> finish,
                              std::span<const std::uint8_t> cancel) {
  std::array<std::uint32_t, kMaxRequestLanes> rows{}, frontiers{}, counts{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (cancel[i] != 0 || finish[i] == 0) continue;
    // Packs the finished rows to the front: lanes {2, 5, 7} with finish {1, 0, 1} give rows {2, 7}
    // and n = 2.
    rows[n] = lanes[i];
    frontiers[n] = env.storage->lane(lanes[i]).pending.base_frontier;
    counts[n] = accepted[i];
    ++n;
  }
  if (n == 0) return;
  append_dflash_context(env, *env.dflash, std::span<const std::uint32_t>(rows.data(), n),
                        std::span<const std::uint32_t>(frontiers.data(), n),
                        std::span<const std::uint32_t>(counts.data(), n));
}

// The sparse acceptance of a DFlash2 round leaves the token counts as they
// were: each kept row that counts tokens adds its k committed round tokens
// (the device egress, row r in column r) to its count row.
void count_committed_tokens(RoundEnvironment& env, std::span<const std::uint32_t> lanes,
                            std::span<const std::uint32_t> accepted, std::span<const std::uint8_t> cancel) {
  const std::int32_t domain = checked_tensor_dim(env.public_token_domain);
  const Tensor& egress = env.dflash->device->views.egress_tokens;  // [K + 1, B]
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const std::uint64_t counts = env.storage->lane(lanes[i]).sampling.token_counts;
    // A zero address means the lane has no count column, as upload_request_sampling leaves it when
    // no penalty needs one.
    if (cancel[i] != 0 || counts == 0) continue;
    // The egress column is chosen by batch position i, the count column by lane; the view covers
    // only the k accepted tokens, so rejected ones are not counted.
    const Tensor row(egress.data + i * static_cast<std::uint64_t>(egress.nb[1]), DType::I32,
                     {static_cast<std::int32_t>(accepted[i])});
    ops::increment_token_counts(row, Tensor(counts, DType::I32, {domain}), env.device->stream());
  }
}

double seconds_between(std::uint64_t from_ns, std::uint64_t to_ns) {
  // Clamped at zero, since the unsigned difference would wrap if the clock readings were out of
  // order.
  return to_ns > from_ns ? static_cast<double>(to_ns - from_ns) * 1e-9 : 0.0;
}

}  // namespace

// Index of the round position whose hidden state the sequence continues from. With 5 produced and
// 3 kept by a finishing row it is 2; a row that keeps all 5, or is cancelled, gets 4. `produced`
// must be at least 1, and so must `kept` for a finishing row, or the subtraction wraps.
std::uint32_t speculative_hidden_selector(std::uint32_t kept, std::uint32_t produced, bool finish,
                                          bool cancel) {
  const bool partial = !cancel && finish && kept < produced;
  return partial ? kept - 1 : produced - 1;
}

// The spans run in parallel: index i is the same row in each of them and in the frame's tokens,
// selectors and hidden rows. It is a batch position, not a lane number.
void resolve_speculative_batch(RoundEnvironment& env, std::span<const std::uint32_t> lanes,
                               std::span<const std::uint32_t> accepted, std::span<const std::uint8_t> finish,
                               std::span<const std::uint8_t> cancel,
                               std::span<const std::optional<std::uint32_t>> splits, PhaseTimer& timer) {
  SequenceStorage& storage = *env.storage;
  const SpeculativeRoundFrame* frame = env.speculative;
  if (frame == nullptr || frame->fold == nullptr) {
    throw std::logic_error("speculative pending batch has no ReplaySSM records");
  }
  const std::size_t n = lanes.size();
  std::array<ops::GdnReplayFoldRow, kMaxRequestLanes> folds{};
  std::array<std::int32_t, kMaxRequestLanes> selectors{};
  bool partial = false;
  // All rows are checked before any device work is queued, so a mismatch in a later row throws
  // before an earlier one has been folded.
  for (std::size_t i = 0; i < n; ++i) {
    if (lanes[i] >= env.lane_count() || storage.lane(lanes[i]).state != LaneState::pending ||
        storage.lane(lanes[i]).pending.kind != PendingKind::Speculative) {
      throw std::logic_error("speculative pending batch no longer matches Program state");
    }
    const PendingTokenRecord& p = storage.lane(lanes[i]).pending;
    const PrivateContinuation& c = storage.active_sequence(lanes[i]);
    if (!at_recorded_base(env, c, p))
      throw std::logic_error("speculative pending row is not at its recorded base");
    const std::uint32_t k = accepted[i];
    // A cancelled row keeps nothing. Others keep 1 to pending_count tokens, and fewer than all
    // only when they finish: with 4 pending, k = 2 is accepted with finish set and refused without
    // it.
    const bool valid =
        cancel[i] != 0 ? k == 0 : k >= 1 && k <= p.pending_count && (k == p.pending_count || finish[i] != 0);
    if (!valid) throw std::logic_error("speculative pending row has an invalid committed prefix");
    const ExecutionSlots slots = storage.active_state_binding(c);
    // Cancelled rows stay in the fold batch with a count of 0, which keeps folds aligned with the
    // batch index.
    folds[i] = {static_cast<std::int32_t>(slots.source), static_cast<std::int32_t>(slots.destination),
                static_cast<std::int32_t>(k)};
    selectors[i] = static_cast<std::int32_t>(
        speculative_hidden_selector(k, p.pending_count, finish[i] != 0, cancel[i] != 0));
    partial |= cancel[i] == 0 && finish[i] != 0 && k < p.pending_count;
  }
  if (env.decode_backend() == DecodeBackend::dflash2 &&
      (env.dflash == nullptr || env.dflash->device == nullptr)) {
    throw std::logic_error("DFlash2 pending batch has no DFlash decode buffers");
  }
  if (partial && (frame->target_hidden.data == 0 || frame->selectors.data == 0)) {
    throw std::logic_error("partial speculative commit has no target frame");
  }
  const std::uint64_t checked = PhaseTimer::steady_now();

  const cudaStream_t stream = env.device->stream();
  timer.switch_to(Phase::Submit);
  frame->fold->fold(std::span<const ops::GdnReplayFoldRow>(folds.data(), n), stream);
  if (env.decode_backend() == DecodeBackend::dflash2) count_committed_tokens(env, lanes, accepted, cancel);
  if (partial) {
    // One partial row makes the gather run for the whole batch; the other rows select their last
    // produced position. The gathered rows are then scattered to the continuation slots named by
    // destination_slots.
    const auto rows = static_cast<std::int32_t>(n);
    const Tensor selector_view = frame->selectors.slice(0, 0, rows);
    CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(selector_view.data), selectors.data(),
                               n * sizeof(std::int32_t), cudaMemcpyHostToDevice, stream));
    const Tensor gathered = frame->selected_hidden.slice(1, 0, rows);
    ops::speculative_select_accepted_hidden(frame->target_hidden.slice(2, 0, rows), selector_view, gathered,
                                            stream);
    ops::scatter(gathered, frame->destination_slots.slice(0, 0, rows), frame->continuation_hidden, stream);
  }
  // Must run before the loop below, which clears the pending records that supply the base
  // frontiers.
  if (env.dflash != nullptr) append_finished_features(env, lanes, accepted, finish, cancel);
  timer.enter_device_wait();
  // Releasing lanes, settling forks, trimming KV and resetting scratch all wait until the queued
  // work has finished with that storage.
  env.device->synchronize();
  timer.enter_post();
  if (env.scratch != nullptr) env.scratch->reset();
  const std::uint64_t synchronized = PhaseTimer::steady_now();

  // Each row owns draft_window + 1 token places: with a window of 4, row 2 starts at token 10.
  const std::uint32_t stride = env.draft_window + 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (cancel[i] != 0) {
      release_cancelled_lane(env, lanes[i], "cancelled speculative lane is not strictly releasable");
      continue;
    }
    RequestLane& lane = storage.lane(lanes[i]);
    PrivateContinuation& c = storage.active_sequence(lanes[i]);
    const PendingTokenRecord p = lane.pending;
    const std::uint32_t k = accepted[i];
    const bool ends = finish[i] != 0;
    // The fold has already used the source and destination slots read during the checks, so the
    // fork can be settled now.
    storage.settle_state_fork(c);
    const std::span<const TokenId> tokens(frame->tokens + i * stride, k);
    c.candidate_tokens.insert(c.candidate_tokens.end(), tokens.begin(), tokens.end());
    // Runs after the tokens joined the ledger; base_ledger_length marks where they begin.
    commit_generated_prefix_identity(c.candidate_tokens, c.identity, c.shortlist, c.rope_delta,
                                     p.base_ledger_length, tokens, splits[i]);
    const std::uint32_t frontier = p.base_frontier + k;
    // Takes the old verified_frontier, so it has to precede the assignment below.
    account_sequence_rebuild(c.endpoint_work, c.verified_frontier, c.rebuild_base_frontier, frontier,
                             env.prefill_chunk);
    c.verified_frontier = frontier;
    c.verified_ledger_length = p.base_ledger_length + k;
    c.committed_frontier = frontier;
    c.tail_hidden_present = true;
    if (env.decode_backend() == DecodeBackend::mtp) {
      c.mtp_frontier = frontier;
      c.mtp_draft_count = 0;
      // An ending lane keeps a draft count of 0. Otherwise the next drafts are copied up to the
      // window: a count of 6 with a window of 4 stores 4.
      if (!ends && frame->mtp_egress != nullptr) {
        const MtpDecodeEgress& out = *frame->mtp_egress;
        const auto count = static_cast<std::uint32_t>(out.next_draft_count[i]);
        for (std::uint32_t j = 0; j < count && j < env.draft_window; ++j) {
          c.mtp_drafts[j] = static_cast<std::uint32_t>(
              out.next_drafts[next_draft_index(static_cast<std::uint32_t>(i), j, env.lane_count())]);
        }
        c.mtp_draft_count = std::min(count, env.draft_window);
      }
    } else {
      // Only finished rows had their features appended above, so a continuing row's draft context
      // stays at the old base. It has to catch up with the committed frontier before
      // at_recorded_base accepts its next round.
      c.dflash_frontier = ends ? frontier : p.base_frontier;
    }
    // Both calls read the frontiers, which therefore have to be updated first.
    storage.commit_kv(c, c.committed_frontier, storage.backend_frontier(c));
    storage.trim_kv(c, c.committed_frontier, storage.backend_frontier(c));
    lane.state = ends ? LaneState::terminal : LaneState::decode_ready;
    lane.pending = PendingTokenRecord{};
    // Each kept row is charged the full interval from the end of the checks to the synchronise; it
    // is not divided among the batch.
    lane.statistics.decode_seconds += seconds_between(checked, synchronized);
  }
}

}  // namespace drelix::models::qwen3_5
