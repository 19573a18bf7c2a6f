/*
 * Drafts and verifies tokens within one device pass, so the host sends only each row's last token,
 * its frontiers and its limits. decode_dflash_batch checks the rows, works out how many drafts
 * each may keep, fills the shared pinned ingress record, launches the work, waits, and then
 * validates and books the egress row by row. Graph capture and direct rounds both go through
 * dflash_decode_batch_body, which keeps their sequence of copies and device work identical.
 * append_dflash_context reuses the same ingress record but only enqueues, so that record must not
 * be rewritten before its pending upload has run.
 */
#include "models/qwen3_5/program/decode/dflash_decode.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/decode/decode_batch_rows.h"
#include "models/qwen3_5/program/decode/mtp_decode.h"
#include "models/qwen3_5/program/decode/round_graph.h"
#include "models/qwen3_5/program/decode/speculative_row_booking.h"
#include "runtime/engine/public/trace.h"
#include "runtime/planning/decode_envelopes.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kMaxDFlashWindow = 15;

bool masked_draft_backend(const RoundEnvironment& env) {
  return env.decode_backend() == DecodeBackend::dflash || env.decode_backend() == DecodeBackend::dflash2;
}

// The backend store may be absent on this path, unlike in the MTP round; the row checks that
// depend on it are then skipped.
bool has_backend_cache(const RoundEnvironment& env) { return env.storage->stores().backend_kv != nullptr; }

// The Backend row an ingress row carries: the row (or -1 when stale) with a
// Backend binding, 0 without one.
std::int32_t ingress_backend_row(const RoundEnvironment& env, const PrivateContinuation& c) {
  return c.bundle.has_backend ? backend_kv_row(*env.storage, c) : 0;
}

// A row is ready when its token-side records run exactly one token ahead of the verified frontier.
// With a frontier of 100, the ledger, candidates and identity must have length 101 and the
// shortlist 102 entries. The draft context may lag by at most K + 1 positions, the most one round
// can verify: with K = 7 it must lie in 92..100.
bool decode_ready(const RoundEnvironment& env, const RequestLane& lane, std::uint32_t budget,
                  const PrivateContinuation& c) {
  const SequenceStorage& storage = *env.storage;
  // Widened to 64 bits before adding, so a frontier at the top of the 32-bit range cannot wrap to
  // a small length.
  const std::uint64_t length = std::uint64_t{c.verified_frontier} + 1;
  const std::uint32_t f = c.verified_frontier, d = c.dflash_frontier;
  // The order matters: d <= f is tested before f - d, because the unsigned difference would wrap
  // if the draft context were ahead.
  return lane.state == LaneState::decode_ready && budget != 0 && main_kv_row(storage, c) >= 0 &&
         (!has_backend_cache(env) || backend_kv_row(storage, c) >= 0) && f < env.max_context &&
         f == c.committed_frontier && d <= f && f - d <= env.draft_window + 1 &&
         c.verified_ledger_length == length && c.candidate_tokens.size() == length &&
         c.identity.length() == length && !c.shortlist.entries.empty() &&
         c.shortlist.entries.size() - 1 == length;
}

// Checks that the counts the device returned describe a round this row could have made. Accepting
// 2 of an extent of 4 must give produced = 3, the third being the target's own token. That count
// must also fit the budget and the context.
bool egress_row_valid(const DFlashDecodeEgress& out, std::uint32_t row, std::uint32_t k, std::uint32_t extent,
                      std::uint32_t budget, std::uint32_t frontier, std::uint32_t max_context) {
  const std::int32_t produced = out.produced[row];
  const std::int32_t accepted = out.accepted[row];
  // The signed lower bounds come first, so a negative count is rejected before its cast to
  // unsigned could turn it into a large one.
  return produced >= 1 && static_cast<std::uint32_t>(produced) <= k + 1 && accepted >= 0 &&
         produced == accepted + 1 && static_cast<std::uint32_t>(accepted) <= extent &&
         static_cast<std::uint32_t>(produced) <= budget &&
         std::uint64_t{frontier} + static_cast<std::uint32_t>(produced) <= max_context;
}

// Copies the whole record whatever the batch size. The copy is asynchronous and reads host memory
// when the stream reaches it, so the host record has to stay unchanged until then; captured in a
// graph, it reads the record's contents at each replay.
void upload_ingress(const DFlashDecodeIo& io, cudaStream_t stream) {
  CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(io.device->ingress.address), io.host_ingress,
                             sizeof(DFlashDecodeIngress), cudaMemcpyHostToDevice, stream));
}

}  // namespace

void reset_dflash_ingress(DFlashDecodeIngress& ingress) {
  ingress = DFlashDecodeIngress{};
  // Runs after the zeroing, so rows that a caller leaves unfilled still carry a defined sampling
  // configuration.
  for (ops::SamplingConfig& row : ingress.sampling) row = ops::default_sampling_row();
}

// Upload, forward and download are enqueued in that order and nothing here waits. The host egress
// record holds this round's results only after the caller has waited for the stream.
void dflash_decode_batch_body(const DFlashDecodeIo& io, cudaStream_t stream, std::int32_t batch,
                              std::uint32_t k, const execution::DFlashEnvelopes& envelopes,
                              ops::CausalAttentionExecutionEnvelope target) {
  if (batch < 1 || batch > static_cast<std::int32_t>(kDecodeRowCapacity) || k < 1 || k > kMaxDFlashWindow ||
      io.device == nullptr || !io.forward) {
    throw std::logic_error("DFlash decode batch state is incomplete");
  }
  upload_ingress(io, stream);
  io.forward(batch, k, envelopes, target);
  CUDA_CHECK(cudaMemcpyAsync(io.host_egress, reinterpret_cast<const void*>(io.device->egress.address),
                             sizeof(DFlashDecodeEgress), cudaMemcpyDeviceToHost, stream));
}

void capture_dflash_decode_graph(const DFlashDecodeIo& io, cudaStream_t stream, DeviceArena& arena,
                                 std::int32_t batch, std::uint32_t k,
                                 const execution::DFlashEnvelopes& envelopes,
                                 ops::CausalAttentionExecutionEnvelope target, CudaGraphDefinition& out) {
  arena.reset();
  // Capturing the same body a direct round runs puts both record copies inside the graph, so a
  // replay picks up the ingress values the host wrote for that round.
  capture_decode_graph(out, stream,
                       [&] { dflash_decode_batch_body(io, stream, batch, k, envelopes, target); });
}

ops::CausalAttentionExecutionEnvelope dflash_graph_target_envelope(std::uint32_t last, std::uint32_t k,
                                                                   std::uint32_t max_context) {
  // Summed in 64 bits, then capped: last = 1000 with K = 7 reaches 1008, which a max_context of
  // 1004 reduces to 1004. The lower bound stays 1, so shorter rows fall inside the same envelope.
  const std::uint64_t reach = std::uint64_t{last} + k + 1;
  return {1, static_cast<std::uint32_t>(std::min<std::uint64_t>(reach, max_context))};
}

// Membership, readiness and extents are settled before the ingress record is touched. After the
// wait, rows are validated and booked one at a time, so when a later row fails, the rows before it
// have already been booked.
DecodeRoundOutput decode_dflash_batch(RoundEnvironment& env, const DFlashDecodeIo& io,
                                      std::span<const std::uint32_t> lanes,
                                      std::span<const std::uint32_t> budgets, PhaseTimes* sink) {
  TraceRange round_range(TraceMessage::DecodeDflashRound, TraceCategory::Dflash, lanes.size());
  PhaseTimer timer(Phase::Submit, sink);
  SequenceStorage& storage = *env.storage;
  if (!masked_draft_backend(env) || io.device == nullptr || io.host_ingress == nullptr) {
    throw std::logic_error("DFlash batch execution requires the DFlash backend");
  }
  // K sets the column layout for the whole batch; a row that may use fewer drafts is narrowed
  // through its extent, not through a smaller K.
  const std::uint32_t k = env.draft_window;
  const DecodeBatchRows batch = gather_decode_rows(env, lanes, budgets, "DFlash", &decode_ready);
  const std::size_t rows = lanes.size();
  const std::array<PrivateContinuation*, kDecodeRowCapacity>& sequences = batch.sequences;
  const std::uint32_t largest = batch.largest_frontier;
  std::array<std::uint32_t, kDecodeRowCapacity> extents{};
  std::uint64_t target_hi = 1;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t f = sequences[i]->verified_frontier;
    // K is passed as the held count because this round makes its own drafts, leaving budget and
    // context as the only other limits. With K = 7, a budget of 3 and a frontier of 100 far from
    // max_context, the extent is 2 and the row needs target positions up to 103.
    extents[i] = mtp_draft_extent(k, k, budgets[i], f, env.max_context);
    target_hi = std::max<std::uint64_t>(target_hi, std::uint64_t{f} + extents[i] + 1);
  }

  // Taken after the row checks and extents, so the decode time booked to the lanes leaves out that
  // preparation.
  const std::uint64_t submit_start = PhaseTimer::steady_now();
  {
    TraceRange submit_range(TraceMessage::DecodeDflashSubmit, TraceCategory::Dflash, rows);
    execution::DFlashEnvelopes envelopes = make_graph_frontier_window(largest, k);
    ops::CausalAttentionExecutionEnvelope target{1, static_cast<std::uint32_t>(target_hi)};
    const RoundGraph graph = select_round_graph(io.cuda_graphs, io.graphs, rows, largest, "DFlash batch");
    // A recorded graph has its shapes fixed at capture, so both envelopes must be rebuilt from the
    // profile's last position instead of this batch's largest frontier.
    if (graph.profile != nullptr) {
      envelopes = make_graph_frontier_window(graph.profile->last, k);
      target = dflash_graph_target_envelope(graph.profile->last, k, env.max_context);
    }
    // Only entries below `rows` are written; the others keep what an earlier use of the record
    // left in them.
    DFlashDecodeIngress& in = *io.host_ingress;
    for (std::size_t i = 0; i < rows; ++i) {
      PrivateContinuation& c = *sequences[i];
      const auto row = static_cast<std::uint32_t>(i);
      const std::uint32_t f = checked_nonnegative(c.verified_frontier, "DFlash batch frontier");
      const std::uint32_t e = extents[i];
      // The newest candidate is at index f, one past the verified positions, so it is the first
      // token the target has to process in this round.
      in.token[i] = c.candidate_tokens.back();
      in.frontier[i] = static_cast<std::int32_t>(f);
      in.context_frontier[i] =
          static_cast<std::int32_t>(checked_nonnegative(c.dflash_frontier, "DFlash context frontier"));
      in.draft_extent[i] = static_cast<std::int32_t>(e);
      // One column for the anchor token plus one per usable draft, while window_columns stays at
      // the full K + 1 for every row.
      in.round_length[i] = static_cast<std::int32_t>(e + 1);
      in.window_columns[i] = static_cast<std::int32_t>(k + 1);
      for (std::uint32_t j = 0; j <= k; ++j) {
        // Columns past the extent repeat the last real position. With f = 100, e = 2 and K = 4 the
        // positions are 100, 101, 102, 102, 102. rope_delta is added after the range check, so the
        // check covers the plain position only.
        const std::int64_t position = std::int64_t{f} + std::min(e, j);
        in.rope_position[dflash_rope_index(row, k, j)] =
            static_cast<std::int32_t>(checked_nonnegative(position, "DFlash target RoPE position")) +
            c.rope_delta;
      }
      in.kv_row[i] = main_kv_row(storage, c);
      in.backend_kv_row[i] = ingress_backend_row(env, c);
      in.lane[i] = static_cast<std::int32_t>(lanes[i]);
      const ExecutionSlots slots = storage.active_state_binding(c);
      in.linear_attention_source_slot[i] = static_cast<std::int32_t>(slots.source);
      in.linear_attention_destination_slot[i] = static_cast<std::int32_t>(slots.destination);
      in.sampling[i] = storage.lane(lanes[i]).sampling;
      // The target cache needs room for the anchor and e drafts. That cannot pass max_context,
      // since the extent already left a position for the anchor. The backend cache needs only f,
      // as the context append in this round stops at the verified frontier.
      storage.materialize_kv(c, f + e + 1, has_backend_cache(env) ? f : 0);
    }
    launch_round(env, graph, [&] {
      dflash_decode_batch_body(io, env.device->stream(), static_cast<std::int32_t>(rows), k, envelopes,
                               target);
    });
  }
  const std::uint64_t post_start = wait_for_round(env, timer, TraceMessage::DecodeDflashWait, rows);
  const DFlashDecodeEgress& out = *io.host_egress;
  for (std::size_t i = 0; i < rows; ++i) {
    PrivateContinuation& c = *sequences[i];
    RequestLane& lane = storage.lane(lanes[i]);
    const auto row = static_cast<std::uint32_t>(i);
    // Must come before the counts are used: `produced` sets how many tokens are read below, and
    // both counts go into the lane's bookkeeping.
    if (!egress_row_valid(out, row, k, extents[i], budgets[i], c.verified_frontier, env.max_context)) {
      throw std::runtime_error("DFlash batch returned invalid row metadata");
    }
    const auto produced = static_cast<std::uint32_t>(out.produced[i]);
    // Checks only the produced prefix of the row, and does so before booking, so a rejected token
    // leaves this row unbooked.
    check_public_tokens(env, out.tokens + round_token_index(row, k, 0), produced);
    book_speculative_row(lane, c, extents[i], static_cast<std::uint32_t>(out.accepted[i]), produced,
                         round_seconds(submit_start, post_start));
    // The round's append brought the draft context up to the verified
    // frontier.
    c.dflash_frontier = c.verified_frontier;
  }

  return speculative_round_output(out.tokens, out.produced, rows, k, timer.stop());
}

// Works in three passes: membership and counts, then storage and context limits, then filling. No
// cache is grown until every row has passed the first two. The start positions come from the
// caller, and c.dflash_frontier is not advanced here, so the caller has to keep it in step.
void append_dflash_context(RoundEnvironment& env, const DFlashDecodeIo& io,
                           std::span<const std::uint32_t> lanes,
                           std::span<const std::uint32_t> context_frontiers,
                           std::span<const std::uint32_t> counts) {
  SequenceStorage& storage = *env.storage;
  const std::size_t rows = lanes.size();
  if (!masked_draft_backend(env) || io.device == nullptr || io.host_ingress == nullptr || !io.append ||
      rows == 0 || rows > env.lane_count() || context_frontiers.size() != rows || counts.size() != rows) {
    throw std::logic_error("DFlash context append has invalid membership");
  }
  const std::uint32_t k = env.draft_window;
  DFlashDecodeIngress& in = *io.host_ingress;
  // An append fills only some of the fields, so the reset keeps tokens, extents and sampling of an
  // earlier round from being uploaded with it.
  reset_dflash_ingress(in);
  // Starting values for a running minimum and maximum over counts in 1..K + 1. Counts of 2 and 5
  // end as lo = 2 and hi = 5.
  std::uint32_t lo = k + 1, hi = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    bool repeated = false;
    // A lane listed twice would give two rows the same draft context to write, so repeats are
    // refused.
    for (std::size_t j = 0; j < i; ++j) repeated |= lanes[j] == lanes[i];
    if (lanes[i] >= env.lane_count() || counts[i] < 1 || counts[i] > k + 1 || repeated) {
      throw std::logic_error("DFlash context append contains an invalid row");
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const PrivateContinuation& c = storage.active_sequence(lanes[i]);
    // Added in 64 bits so that a large start position cannot wrap and slip under the max_context
    // test.
    const std::uint64_t end = std::uint64_t{context_frontiers[i]} + counts[i];
    if (main_kv_row(storage, c) < 0 || (has_backend_cache(env) && backend_kv_row(storage, c) < 0) ||
        end > env.max_context) {
      throw std::logic_error("DFlash context append is outside retained target storage");
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    PrivateContinuation& c = storage.active_sequence(lanes[i]);
    const std::uint32_t d = context_frontiers[i];
    in.context_frontier[i] =
        static_cast<std::int32_t>(checked_nonnegative(d, "DFlash append context frontier"));
    // The end of the appended range, exclusive: a start of 96 with a count of 4 covers positions
    // 96..99 and gives a frontier of 100.
    in.frontier[i] = static_cast<std::int32_t>(
        checked_nonnegative(std::int64_t{d} + counts[i], "DFlash append target frontier"));
    in.backend_kv_row[i] = ingress_backend_row(env, c);
    in.lane[i] = static_cast<std::int32_t>(lanes[i]);
    const ExecutionSlots slots = storage.active_state_binding(c);
    in.linear_attention_source_slot[i] = static_cast<std::int32_t>(slots.source);
    in.linear_attention_destination_slot[i] = static_cast<std::int32_t>(slots.destination);
    // Only the backend cache grows here; the target extent is given as the already committed
    // frontier, because an append adds no target tokens.
    if (c.bundle.has_backend) storage.materialize_kv(c, c.committed_frontier, d + counts[i]);
    lo = std::min(lo, counts[i]);
    hi = std::max(hi, counts[i]);
  }
  upload_ingress(io, env.device->stream());
  io.append(static_cast<std::int32_t>(rows), k, static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi));
}

}  // namespace drelix::models::qwen3_5
