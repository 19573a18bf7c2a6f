/*
 * Appends caller-given tokens to decode-ready sequences. force_tokens checks the whole membership,
 * adds the tokens to the penalty counts in one batch, then takes the rows one after another
 * through run_row. There the candidate ledger grows first, the committed and draft frontiers
 * follow pass by pass, and only after the device has finished do the prefix identity and the
 * verified frontier move to the new end. The rows share one phase timer, the device stream and the
 * scratch memory, so they never overlap. An exception while they run gives up the lanes of the
 * whole call.
 */
#include "models/qwen3_5/program/transactions/commit/forced_tokens.h"

#include <array>
#include <limits>
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/program/decode/dflash_decode.h"
#include "models/qwen3_5/program/decode/pending_round_resolution.h"
#include "models/qwen3_5/program/decode/sequence_rebuild.h"
#include "models/qwen3_5/program/program_config.h"
#include "models/qwen3_5/program/transactions/commit/generated_prefix_commit.h"
#include "ops/sampling/sample.h"

namespace drelix::models::qwen3_5 {
namespace {

// Uploads the tokens of all rows in one copy, then adds each row's slice to its lane's device
// counters. A lane whose sampling.token_counts is 0 has no counters and is skipped; when no lane
// has any, nothing is uploaded.
void count_penalty_tokens(RoundEnvironment& env, std::span<const std::uint32_t> lanes,
                          std::span<const TokenId> tokens, std::uint32_t per_row) {
  SequenceStorage& storage = *env.storage;
  bool any = false;
  for (const std::uint32_t l : lanes) any |= storage.lane(l).sampling.token_counts != 0;
  if (!any) return;
  // Tensor dimensions are int32, so the size is checked before the cast below narrows it.
  if (tokens.size() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::overflow_error("forced-token batch exceeds int32");
  }
  const std::int32_t domain = checked_tensor_dim(env.public_token_domain);
  const cudaStream_t stream = env.device->stream();
  const Tensor ids = env.scratch->allocate_tensor(DType::I32, {static_cast<std::int32_t>(tokens.size())});
  // The copy and the increments go to the same stream, so each increment reads ids that have
  // already arrived.
  CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(ids.data), tokens.data(), tokens.size_bytes(),
                             cudaMemcpyHostToDevice, stream));
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const std::uint64_t counts = storage.lane(lanes[i]).sampling.token_counts;
    if (counts == 0) continue;
    // Row i starts i * per_row ids into the upload: with per_row 3, row 2 starts at id 6, which is
    // 24 bytes in.
    const Tensor row(ids.data + i * per_row * sizeof(std::int32_t), DType::I32,
                     {static_cast<std::int32_t>(per_row)});
    ops::increment_token_counts(row, Tensor(counts, DType::I32, {domain}), stream);
  }
  env.scratch->reset();
}

bool is_dflash(const RoundEnvironment& env) {
  return env.decode_backend() == DecodeBackend::dflash || env.decode_backend() == DecodeBackend::dflash2;
}

// A DFlash lane's draft context trails its frontier by the tokens of its
// last round: the gap's stored target features join the context first.
void close_dflash_gap(RoundEnvironment& env, PhaseTimer& timer, std::uint32_t lane_index,
                      PrivateContinuation& c) {
  // With the verified frontier f at 120 and the draft context d at 117, three positions are
  // appended starting at 117. A context already at f needs nothing.
  const std::uint32_t f = c.verified_frontier, d = c.dflash_frontier;
  if (d >= f) return;
  const std::uint32_t count = f - d;
  append_dflash_context(env, *env.dflash, std::span<const std::uint32_t>(&lane_index, 1),
                        std::span<const std::uint32_t>(&d, 1), std::span<const std::uint32_t>(&count, 1));
  // The append must have finished on the device before the draft frontier is recorded as caught
  // up.
  timer.enter_device_wait();
  env.device->synchronize();
  timer.enter_post();
  c.dflash_frontier = f;
  // The main KV keeps its committed frontier here. The backend frontier is asked for only after
  // dflash_frontier has moved.
  env.storage->commit_kv(c, c.committed_frontier, env.storage->backend_frontier(c));
  if (env.scratch != nullptr) env.scratch->reset();
  timer.switch_to(Phase::Submit);
}

// Runs one validated row. The caller has checked that the committed frontier equals the verified
// one and that the forced tokens fit the context.
void run_row(RoundEnvironment& env, PhaseTimer& timer, std::uint32_t lane_index,
             std::span<const TokenId> forced, std::optional<std::uint32_t> split, const PrefillPass& pass) {
  SequenceStorage& storage = *env.storage;
  RequestLane& lane = storage.lane(lane_index);
  PrivateContinuation& c = storage.active_sequence(lane_index);
  timer.switch_to(Phase::Submit);
  const std::uint64_t start = PhaseTimer::steady_now();
  const std::uint32_t f = c.verified_frontier;
  const std::uint32_t base = c.verified_ledger_length;
  const std::uint32_t t = f + static_cast<std::uint32_t>(forced.size());
  // With MTP the passes also fill the MTP KV cache of the forced positions,
  // with DFlash the draft context (and the draft's Full KV when it has one).
  const bool mtp = env.decode_backend() == DecodeBackend::mtp;
  const bool dflash = is_dflash(env);
  const bool draft_full_kv = dflash && storage.stores().backend_kv != nullptr && c.bundle.has_backend;
  // Checked before the ledger or the KV grows: the draft needs the stored tail hidden state and,
  // where a backend KV store exists, the sequence's own backend part.
  if (dflash) {
    if (env.dflash == nullptr || env.dflash->device == nullptr || !c.tail_hidden_present ||
        (storage.stores().backend_kv != nullptr && !c.bundle.has_backend)) {
      throw std::logic_error("DFlash forced continuation state is incomplete");
    }
    close_dflash_gap(env, timer, lane_index, c);
  }
  // KV has to reach t before the passes write there. The backend extent is 0 when neither MTP nor
  // a draft with Full KV would fill it.
  storage.materialize_kv(c, t, mtp || draft_full_kv ? t : 0);
  c.candidate_tokens.insert(c.candidate_tokens.end(), forced.begin(), forced.end());
  // The ledger is one token longer than the frontier, because its last token has not been run yet.
  // With f = 100, 101 tokens and 4 forced ones, t is 104 and the ledger holds 105: the passes run
  // positions 100 to 103, and the last forced token waits as the next input.
  if (c.candidate_tokens.size() != std::uint64_t{t} + 1) {
    throw std::logic_error("forced-token continuation ledger has an invalid shape");
  }
  for (std::uint32_t cursor = f; cursor < t;) {
    PrefillPassRequest request;
    request.lane = lane_index;
    request.tokens = c.candidate_tokens;
    request.cursor = cursor;
    // Ten positions with a chunk of 4 go as 4, 4 and 2. A pass may consume less than it was
    // offered; the next one starts where it stopped.
    request.count = std::min(t - cursor, env.prefill_chunk);
    request.slots = storage.active_state_binding(c);
    request.kv_row = main_kv_row(storage, c);
    request.sampling = &lane.sampling;
    if (mtp) request.backend_kv_row = backend_kv_row(storage, c);
    // The draft's Full KV row; 0 when the draft keeps no Full KV.
    if (dflash) request.backend_kv_row = c.bundle.has_backend ? backend_kv_row(storage, c) : 0;
    // The pass reports its own times, so this timer pauses to avoid counting them twice.
    timer.switch_to(Phase::None);
    const PrefillPassResult r = pass(request);
    timer.add(r.times);
    timer.switch_to(Phase::Submit);
    // A pass that consumed nothing would keep this loop from ending, and one that consumed too
    // much would move the frontiers past t.
    if (r.consumed < 1 || r.consumed > request.count || r.sampled) {
      throw std::logic_error("forced-token prefill made invalid progress");
    }
    cursor += r.consumed;
    // Frontiers advance after each pass because the next request takes its state binding and KV
    // rows from c again.
    c.committed_frontier = cursor;
    if (mtp) c.mtp_frontier = cursor;
    if (dflash) c.dflash_frontier = cursor;
    storage.commit_kv(c, cursor, storage.backend_frontier(c));
    storage.settle_state_fork(c);
  }
  // Identity and verified frontier change only once all passes of the row have completed on the
  // device.
  timer.enter_device_wait();
  env.device->synchronize();
  timer.enter_post();
  if (env.scratch != nullptr) env.scratch->reset();
  // base is the ledger length before the append, so the ledger from base on is exactly the forced
  // tokens, and the split counts from there.
  commit_generated_prefix_identity(c.candidate_tokens, c.identity, c.shortlist, c.rope_delta, base, forced,
                                   split);
  account_sequence_rebuild(c.endpoint_work, f, c.rebuild_base_frontier, t, env.prefill_chunk);
  c.verified_frontier = t;
  c.verified_ledger_length = t + 1;
  // The sequence now ends in a forced token, so no MTP drafts from before the append are kept.
  c.mtp_draft_count = 0;
  c.tail_hidden_present = true;
  if (!sequence_is_consistent(c) || c.candidate_tokens.back() != forced.back()) {
    throw std::logic_error("forced-token commit did not establish a valid frontier");
  }
  storage.trim_kv(c, c.committed_frontier, storage.backend_frontier(c));
  const std::uint64_t now = PhaseTimer::steady_now();
  if (now > start) lane.statistics.decode_seconds += static_cast<double>(now - start) * 1e-9;
}

}  // namespace

PhaseTimes force_tokens(RoundEnvironment& env, bool pending_batch, std::span<const SequenceCapability> rows,
                        std::span<const TokenId> tokens, std::uint32_t per_row,
                        std::span<const std::optional<std::uint32_t>> splits, const PrefillPass& pass,
                        PhaseTimes* sink) {
  PhaseTimer timer(Phase::Submit, sink);
  SequenceStorage& storage = *env.storage;
  // Tokens are row-major: two rows of 3 need 6 tokens, and row 1 owns tokens 3 to 5. The product
  // is taken in 64 bits so that it cannot wrap.
  if (pending_batch || rows.empty() || rows.size() > env.lane_count() || per_row == 0 ||
      splits.size() != rows.size() || tokens.size() != rows.size() * std::uint64_t{per_row}) {
    throw std::invalid_argument("forced-token membership is invalid");
  }
  const bool mtp = env.decode_backend() == DecodeBackend::mtp;
  const bool dflash = is_dflash(env);
  std::array<std::uint32_t, kMaxRequestLanes> lanes{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!storage.is_live_sequence(rows[i]))
      throw std::logic_error("forced-token sequence capability is invalid");
    const std::uint32_t l = rows[i].lane;
    bool repeated = false;
    // A lane named twice would run a second time from frontiers this validation never saw.
    for (std::size_t j = 0; j < i; ++j) repeated |= lanes[j] == l;
    if (repeated || storage.lane(l).state != LaneState::decode_ready) {
      throw std::logic_error("forced-token membership is duplicate or not active");
    }
    lanes[i] = l;
    const PrivateContinuation& c = storage.active_sequence(l);
    // MTP must stand exactly at the verified frontier, while a DFlash context may trail it, since
    // run_row closes that gap. The context limit is compared in 64 bits.
    if (!sequence_is_consistent(c) || c.committed_frontier != c.verified_frontier ||
        (mtp && c.mtp_frontier != c.verified_frontier) ||
        (dflash && c.dflash_frontier > c.verified_frontier) ||
        std::uint64_t{c.verified_frontier} + per_row > env.max_context) {
      throw std::logic_error("forced-token sequence frontier is invalid");
    }
    // Token ids index the penalty counters, which have public_token_domain entries, so they are
    // checked before any counting.
    check_public_tokens(env, tokens.data() + i * per_row, per_row);
    // A split counts tokens before it: with per_row 4, the values 1 to 4 are accepted, and 4 is
    // the end of the row.
    if (splits[i] && (*splits[i] == 0 || *splits[i] > per_row)) {
      throw std::logic_error("forced-token execution split is outside its row");
    }
  }
  const std::span<const std::uint32_t> members(lanes.data(), rows.size());
  count_penalty_tokens(env, members, tokens, per_row);
  try {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      run_row(env, timer, lanes[i], tokens.subspan(i * per_row, per_row), splits[i], pass);
    }
  } catch (...) {
    // Work already queued may still use the lanes' storage, so the stream is drained before they
    // are abandoned. Its status is not checked, which lets the first exception be the one that
    // leaves. Rows that had already finished are given up as well.
    timer.enter_device_wait();
    cudaStreamSynchronize(env.device->stream());
    timer.enter_post();
    if (env.scratch != nullptr) env.scratch->reset();
    storage.abandon_lanes(members);
    throw;
  }
  return timer.stop();
}

}  // namespace drelix::models::qwen3_5
