/*
 * Decodes one token per row with the target model alone, without drafts or a backend cache.
 * decode_ordinary_batch validates the lanes, writes each row's last token and position into the
 * pinned ingress record, launches the work, waits, and appends the returned token to each
 * sequence. The copies and the caller's forward sit in ordinary_batch_body, used by direct rounds
 * and graph capture alike. A booked lane is left pending with its verified frontier unmoved, so it
 * cannot enter another round until that state has been resolved.
 */
#include "models/qwen3_5/program/decode/ordinary_decode.h"

#include <algorithm>
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/decode/decode_batch_rows.h"
#include "models/qwen3_5/program/decode/round_graph.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5 {
namespace {

// The sequence must hold exactly one token the target has not processed yet. At frontier 0 that
// means one candidate token and two shortlist entries; the 64-bit length keeps the + 1 from
// wrapping.
bool decode_ready(const RoundEnvironment& env, const RequestLane& lane, std::uint32_t budget,
                  const PrivateContinuation& c) {
  const std::uint64_t length = std::uint64_t{c.verified_frontier} + 1;
  return lane.state == LaneState::decode_ready && budget != 0 && main_kv_row(*env.storage, c) >= 0 &&
         c.verified_frontier < env.max_context && c.verified_ledger_length == length &&
         c.candidate_tokens.size() == length && c.identity.length() == length &&
         !c.shortlist.entries.empty() && c.shortlist.entries.size() - 1 == length;
}

}  // namespace

// Enqueues upload, forward and download on one stream and returns without waiting, so the host
// egress is stale until the caller has waited.
void ordinary_batch_body(const OrdinaryDecodeIo& io, cudaStream_t stream, std::int32_t batch,
                         ops::CausalAttentionExecutionEnvelope envelope, const OrdinaryForward& forward) {
  if (batch < 1 || batch > static_cast<std::int32_t>(kDecodeRowCapacity)) {
    throw std::logic_error("ordinary decode batch state is incomplete");
  }
  CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(io.device->ingress.address), io.host_ingress,
                             sizeof(OrdinaryDecodeIngress), cudaMemcpyHostToDevice, stream));
  forward(batch, envelope);
  CUDA_CHECK(cudaMemcpyAsync(io.host_egress, reinterpret_cast<const void*>(io.device->egress.address),
                             sizeof(OrdinaryDecodeEgress), cudaMemcpyDeviceToHost, stream));
}

void capture_ordinary_decode_graph(const OrdinaryDecodeIo& io, cudaStream_t stream, DeviceArena& arena,
                                   std::int32_t batch, ops::CausalAttentionExecutionEnvelope envelope,
                                   const OrdinaryForward& forward, CudaGraphDefinition& out) {
  // The arena has to be reset before the body runs, so that allocations made during capture start
  // from its beginning.
  arena.reset();
  capture_decode_graph(out, stream, [&] { ordinary_batch_body(io, stream, batch, envelope, forward); });
}

DecodeRoundOutput decode_ordinary_batch(RoundEnvironment& env, const OrdinaryDecodeIo& io,
                                        std::span<const std::uint32_t> lanes,
                                        std::span<const std::uint32_t> budgets, PhaseTimes* sink,
                                        const OrdinaryForward& forward) {
  TraceRange round_range(TraceMessage::DecodeOrdinaryRound, TraceCategory::Decode, lanes.size());
  PhaseTimer timer(Phase::Submit, sink);
  SequenceStorage& storage = *env.storage;
  if (env.decode_backend() != DecodeBackend::ordinary) {
    throw std::logic_error("ordinary batch execution requires the ordinary backend");
  }
  const DecodeBatchRows batch = gather_decode_rows(env, lanes, budgets, "ordinary", &decode_ready);
  const std::size_t rows = lanes.size();
  const std::array<PrivateContinuation*, kDecodeRowCapacity>& sequences = batch.sequences;
  const std::uint32_t largest = batch.largest_frontier;

  const std::uint64_t submit_start = PhaseTimer::steady_now();
  {
    TraceRange submit_range(TraceMessage::DecodeOrdinarySubmit, TraceCategory::Decode, rows);
    // Without a graph the envelope is exact for the longest row: its cached positions plus the
    // token being processed.
    ops::CausalAttentionExecutionEnvelope envelope{largest + 1, largest + 1};
    const RoundGraph graph = select_round_graph(io.cuda_graphs, io.graphs, rows, largest, "ordinary batch");
    // A graph serves a whole range of frontiers, so its envelope spans the profile: first = 64 and
    // last = 127 give {65, 128}.
    if (graph.profile != nullptr) envelope = {graph.profile->first + 1, graph.profile->last + 1};
    OrdinaryDecodeIngress& in = *io.host_ingress;
    for (std::size_t i = 0; i < rows; ++i) {
      PrivateContinuation& c = *sequences[i];
      // This token is at index verified_frontier, which is also the cache position it is written
      // to below.
      in.token[i] = c.candidate_tokens.back();
      in.cache_position[i] =
          static_cast<std::int32_t>(checked_nonnegative(c.verified_frontier, "ordinary batch position"));
      // The cache position is the plain frontier, while the rotary position is shifted by the
      // sequence's rope_delta, added after the range check.
      in.rope_position[i] = static_cast<std::int32_t>(
                                checked_nonnegative(c.verified_frontier, "ordinary batch RoPE position")) +
                            c.rope_delta;
      in.kv_row[i] = main_kv_row(storage, c);
      const ExecutionSlots slots = storage.active_state_binding(c);
      in.linear_attention_source_slot[i] = static_cast<std::int32_t>(slots.source);
      in.linear_attention_destination_slot[i] = static_cast<std::int32_t>(slots.destination);
      in.sampling[i] = storage.lane(lanes[i]).sampling;
      // One more target position is needed for the input token; the backend extent is 0 because
      // this mode keeps no draft cache.
      storage.materialize_kv(c, c.verified_frontier + 1, 0);
    }
    launch_round(env, graph, [&] {
      ordinary_batch_body(io, env.device->stream(), static_cast<std::int32_t>(rows), envelope, forward);
    });
  }
  const std::uint64_t post_start = wait_for_round(env, timer, TraceMessage::DecodeOrdinaryWait, rows);
  // Every row is checked before any is booked, so a bad token leaves every
  // sequence as it was.
  check_public_tokens(env, io.host_egress->token, rows);
  for (std::size_t i = 0; i < rows; ++i) {
    PrivateContinuation& c = *sequences[i];
    RequestLane& lane = storage.lane(lanes[i]);
    // The committed frontier moves past the token just processed while the verified one stays put.
    // From a frontier of 100, committed becomes 101 and the candidates grow from 101 to 102
    // tokens.
    c.committed_frontier = c.verified_frontier + 1;
    storage.commit_kv(c, c.committed_frontier, 0);
    c.tail_hidden_present = true;
    const TokenId token = io.host_egress->token[i];
    c.candidate_tokens.push_back(token);
    // Identity and shortlist grow by the same single token as the candidates, which keeps the
    // three lengths in the relation decode_ready tests.
    append_generated_prefix_identity(c.identity, 1, c.rope_delta);
    append_generated_shortlist(c.shortlist, std::span<const TokenId>(&token, 1), c.rope_delta);
    // Records the frontier and ledger length from before this token, the base from which the
    // pending token is later resolved.
    lane.pending =
        PendingTokenRecord{PendingKind::Ordinary, c.verified_frontier, c.verified_ledger_length, 0, 1};
    lane.state = LaneState::pending;
    // The rows ran together, so each lane is charged the whole round's time.
    lane.statistics.decode_seconds += round_seconds(submit_start, post_start);
  }

  DecodeRoundOutput out;
  // The result refers to the pinned egress record, so the tokens have to be consumed before
  // another round overwrites it. A stride of 1 puts row i's token at index i.
  out.tokens = io.host_egress->token;
  out.token_slots = rows;
  out.stride = 1;
  const PhaseTimes times = timer.stop();
  out.submit_ns = times.submit_ns;
  out.wait_ns = times.wait_ns;
  out.post_ns = times.post_ns;
  return out;
}

}  // namespace drelix::models::qwen3_5
