/*
 * Verifies the drafts a sequence already holds when the round starts, so the held count limits a
 * row along with its budget and the context. decode_mtp_batch checks the rows, fills the pinned
 * ingress record, launches the work, waits, then validates and books each row. Direct rounds and
 * graph capture share mtp_decode_batch_body, which surrounds the caller's forward with the record
 * copies. Of the drafts proposed for the next round only the count is examined here; the drafts
 * themselves are left in the egress record. mtp_draft_extent also sets the limits of the DFlash
 * round.
 */
#include "models/qwen3_5/program/decode/mtp_decode.h"

#include <algorithm>
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/decode/decode_batch_rows.h"
#include "models/qwen3_5/program/decode/round_graph.h"
#include "models/qwen3_5/program/decode/speculative_row_booking.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kMaxMtpWindow = 5;

// Stricter than the other backends: the row must have a backend binding, and the MTP cache must
// stand exactly at the verified frontier, with no lag allowed. As an example, a frontier of 20
// needs 21 candidate tokens and 22 shortlist entries. Bounding the held draft count by K keeps it
// within the columns the ingress record has for one row.
bool decode_ready(const RoundEnvironment& env, const RequestLane& lane, std::uint32_t budget,
                  const PrivateContinuation& c) {
  const SequenceStorage& storage = *env.storage;
  const std::uint64_t length = std::uint64_t{c.verified_frontier} + 1;
  return lane.state == LaneState::decode_ready && budget != 0 && c.bundle.has_backend &&
         main_kv_row(storage, c) >= 0 && backend_kv_row(storage, c) >= 0 &&
         c.verified_frontier < env.max_context && c.verified_frontier == c.mtp_frontier &&
         c.verified_ledger_length == length && c.candidate_tokens.size() == length &&
         c.identity.length() == length && !c.shortlist.entries.empty() &&
         c.shortlist.entries.size() - 1 == length && c.mtp_draft_count <= env.draft_window;
}

// The egress record of one row must describe a round the row could make.
bool egress_row_valid(const MtpDecodeEgress& out, std::uint32_t row, std::uint32_t k, std::uint32_t budget,
                      std::uint32_t frontier, std::uint32_t max_context) {
  const std::int32_t produced = out.produced[row];
  const std::int32_t accepted = out.accepted[row];
  const std::int32_t next = out.next_draft_count[row];
  // Signs are tested before the casts to unsigned. A next draft count of zero is valid. With
  // frontier 96 and max_context 100, accepted = 3 and produced = 4 just fits, while produced = 5
  // is refused.
  return produced >= 1 && static_cast<std::uint32_t>(produced) <= k + 1 && accepted >= 0 &&
         produced == accepted + 1 && next >= 0 && static_cast<std::uint32_t>(next) <= k &&
         static_cast<std::uint32_t>(produced) <= budget &&
         std::uint64_t{frontier} + static_cast<std::uint32_t>(produced) <= max_context;
}

}  // namespace

// Example: held = 5, K = 5, budget = 3, frontier = 100 and max_context = 104 give limits of 5, 5,
// 2 and 3, so two drafts are verified. A result of 0 is valid and leaves a round that yields only
// the target's token.
std::uint32_t mtp_draft_extent(std::uint32_t held, std::uint32_t k, std::uint32_t budget,
                               std::uint32_t frontier, std::uint32_t max_context) {
  // Budgets of 0 and 1 both give 0; subtracting without the test would wrap a zero budget to a
  // huge limit.
  const std::uint32_t by_budget = budget < 2 ? 0 : budget - 1;
  // One position is set aside for the anchor token. A frontier at max_context - 1 therefore leaves
  // no room for drafts, and the comparison keeps the subtraction from wrapping.
  const std::uint32_t by_context = frontier + 1 < max_context ? max_context - frontier - 1 : 0;
  return std::min({held, k, by_budget, by_context});
}

// All three steps are enqueued without waiting, and both copies move the full record even for a
// small batch. The ingress must stay unchanged until the upload has run, and the egress may be
// read only after the caller's wait.
void mtp_decode_batch_body(const MtpDecodeIo& io, cudaStream_t stream, std::int32_t batch, std::uint32_t k,
                           const MtpCausalAttentionEnvelopes& envelopes, const MtpForward& forward) {
  if (batch < 1 || batch > static_cast<std::int32_t>(kDecodeRowCapacity) || k < 1 || k > kMaxMtpWindow) {
    throw std::logic_error("MTP decode batch state is incomplete");
  }
  CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(io.device->ingress.address), io.host_ingress,
                             sizeof(MtpDecodeIngress), cudaMemcpyHostToDevice, stream));
  forward(batch, k, envelopes);
  CUDA_CHECK(cudaMemcpyAsync(io.host_egress, reinterpret_cast<const void*>(io.device->egress.address),
                             sizeof(MtpDecodeEgress), cudaMemcpyDeviceToHost, stream));
}

void capture_mtp_decode_graph(const MtpDecodeIo& io, cudaStream_t stream, DeviceArena& arena,
                              std::int32_t batch, std::uint32_t k,
                              const MtpCausalAttentionEnvelopes& envelopes, const MtpForward& forward,
                              CudaGraphDefinition& out) {
  arena.reset();
  capture_decode_graph(out, stream, [&] { mtp_decode_batch_body(io, stream, batch, k, envelopes, forward); });
}

DecodeRoundOutput decode_mtp_batch(RoundEnvironment& env, const MtpDecodeIo& io,
                                   std::span<const std::uint32_t> lanes,
                                   std::span<const std::uint32_t> budgets, PhaseTimes* sink,
                                   const MtpForward& forward) {
  TraceRange round_range(TraceMessage::DecodeMtpRound, TraceCategory::Mtp, lanes.size());
  PhaseTimer timer(Phase::Submit, sink);
  SequenceStorage& storage = *env.storage;
  // The proposal head keeps its own cache, so a missing backend store is refused here before any
  // row is looked at.
  if (env.decode_backend() != DecodeBackend::mtp || io.device == nullptr ||
      storage.stores().backend_kv == nullptr) {
    throw std::logic_error("MTP batch execution requires the MTP backend");
  }
  const std::uint32_t k = env.draft_window;
  const DecodeBatchRows batch = gather_decode_rows(env, lanes, budgets, "MTP", &decode_ready);
  const std::size_t rows = lanes.size();
  const std::array<PrivateContinuation*, kDecodeRowCapacity>& sequences = batch.sequences;
  const std::uint32_t largest = batch.largest_frontier;

  const std::uint64_t submit_start = PhaseTimer::steady_now();
  // Declared outside the submit block because the extents are needed again after the wait, when
  // the rows are booked.
  std::array<std::uint32_t, kDecodeRowCapacity> extents{};
  {
    TraceRange submit_range(TraceMessage::DecodeMtpSubmit, TraceCategory::Mtp, rows);
    MtpCausalAttentionEnvelopes envelopes = make_mtp_frontier_windows(largest, k, env.max_context);
    const RoundGraph graph = select_round_graph(io.cuda_graphs, io.graphs, rows, largest, "MTP batch");
    // A replay has to use the windows its graph was captured with, so those derived from the
    // batch's largest frontier are replaced by the profile's.
    if (graph.profile != nullptr)
      envelopes = make_mtp_frontier_windows(graph.profile->last, k, env.max_context);
    MtpDecodeIngress& in = *io.host_ingress;
    for (std::size_t i = 0; i < rows; ++i) {
      PrivateContinuation& c = *sequences[i];
      const auto row = static_cast<std::uint32_t>(i);
      const std::uint32_t f = checked_nonnegative(c.verified_frontier, "MTP batch frontier");
      const std::uint32_t e = mtp_draft_extent(c.mtp_draft_count, k, budgets[i], f, env.max_context);
      extents[i] = e;
      const TokenId anchor = c.candidate_tokens.back();
      in.token[i] = anchor;
      in.frontier[i] = static_cast<std::int32_t>(f);
      in.remaining_budget[i] =
          static_cast<std::int32_t>(checked_nonnegative(budgets[i], "MTP batch remaining budget"));
      in.draft_extent[i] = static_cast<std::int32_t>(e);
      in.round_length[i] = static_cast<std::int32_t>(e + 1);
      for (std::uint32_t j = 0; j < k; ++j) {
        // Columns past the extent get the anchor, so every one of the K slots holds a real token
        // id and no stale draft. With e = 2 and K = 4 the row reads d0, d1, anchor, anchor.
        in.drafts[mtp_draft_index(row, k, j)] = j < e ? static_cast<std::int32_t>(c.mtp_drafts[j]) : anchor;
      }
      for (std::uint32_t j = 0; j <= k; ++j) {
        // Clamping to the extent makes unused columns repeat the last used position: f = 50, e =
        // 2, K = 4 gives 50, 51, 52, 52, 52 before rope_delta is added.
        const std::int64_t position = std::int64_t{f} + std::min(e, j);
        in.rope_position[mtp_rope_index(row, k, j)] =
            static_cast<std::int32_t>(checked_nonnegative(position, "MTP batch RoPE position")) +
            c.rope_delta;
      }
      in.kv_row[i] = main_kv_row(storage, c);
      in.backend_kv_row[i] = backend_kv_row(storage, c);
      const ExecutionSlots slots = storage.active_state_binding(c);
      in.linear_attention_source_slot[i] = static_cast<std::int32_t>(slots.source);
      in.linear_attention_destination_slot[i] = static_cast<std::int32_t>(slots.destination);
      in.rope_delta[i] = c.rope_delta;
      in.sampling[i] = storage.lane(lanes[i]).sampling;
      // The two caches grow by different amounts, because the head goes on proposing beyond the
      // verified columns. With f = 100, e = 2 and K = 5 the target needs 103 positions and the
      // backend 107, the latter capped at max_context. This has to happen before the launch, as
      // the device work writes to these positions.
      storage.materialize_kv(
          c, f + e + 1,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{f} + e + k, env.max_context)));
    }
    launch_round(env, graph, [&] {
      mtp_decode_batch_body(io, env.device->stream(), static_cast<std::int32_t>(rows), k, envelopes, forward);
    });
  }
  const std::uint64_t post_start = wait_for_round(env, timer, TraceMessage::DecodeMtpWait, rows);
  const MtpDecodeEgress& out = *io.host_egress;
  for (std::size_t i = 0; i < rows; ++i) {
    PrivateContinuation& c = *sequences[i];
    RequestLane& lane = storage.lane(lanes[i]);
    const auto row = static_cast<std::uint32_t>(i);
    // Validated against the same frontier and budget the row was submitted with, since booking has
    // not yet changed this sequence.
    if (!egress_row_valid(out, row, k, budgets[i], c.verified_frontier, env.max_context)) {
      throw std::runtime_error("MTP batch returned invalid row metadata");
    }
    const auto produced = static_cast<std::uint32_t>(out.produced[i]);
    // Only the accepted prefix and the target's token are checked; the row's remaining token slots
    // are not part of the result.
    check_public_tokens(env, out.tokens + round_token_index(row, k, 0), produced);
    // Every row is charged the full duration of the shared round, not a fraction of it.
    book_speculative_row(lane, c, extents[i], static_cast<std::uint32_t>(out.accepted[i]), produced,
                         round_seconds(submit_start, post_start));
  }

  return speculative_round_output(out.tokens, out.produced, rows, k, timer.stop());
}

}  // namespace drelix::models::qwen3_5
