/*
 * Advances one prefilling lane by at most one chunk of its prompt. Before any forward pass, a
 * capture at the cursor ends the step at once, a wholly reused prompt samples from its stored
 * hidden state, and a resumed MTP prefix runs its bridge. Otherwise passes run in a loop, and each
 * moves the cursor and commits KV. Both ways of sampling share one tail that downloads the token,
 * books it and makes the lane pending. An issued offer blocks further steps until pending_offer is
 * cleared.
 */
#include "models/qwen3_5/program/prefill/staged_prefill_step.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/cuda_check.h"

namespace drelix::models::qwen3_5 {
namespace {

// Bounds the host array for the first drafts; it equals the largest MTP draft window that
// check_speculation accepts.
constexpr std::uint32_t kMaxInitialDrafts = 5;

double seconds_since(std::uint64_t start_ns) {
  const std::uint64_t now = PhaseTimer::steady_now();
  return now > start_ns ? static_cast<double>(now - start_ns) * 1e-9 : 0.0;
}

// The first rewrite execution frontier strictly after the cursor.
std::optional<std::uint32_t> next_split(const std::vector<std::uint32_t>& frontiers, std::uint32_t cursor) {
  // upper_bound needs ascending frontiers. With {128, 256} and the cursor at 128 it gives 256, so
  // a pass that has just stopped at a frontier is not told to stop there again.
  const auto it = std::upper_bound(frontiers.begin(), frontiers.end(), cursor);
  return it == frontiers.end() ? std::nullopt : std::optional<std::uint32_t>(*it);
}

// The three RoPE positions of prompt position `p`.
std::array<std::int32_t, 3> prompt_rope_positions(const PreparedPromptContents& prompt, std::uint32_t p) {
  const std::uint64_t n = prompt.ids.size();
  // The positions lie as three planes of n entries, one per axis: with n = 10, p = 4 reads entries
  // 4, 14 and 24. This check keeps all three reads in bounds.
  if (p >= n || prompt.positions.size() != 3 * n)
    throw std::invalid_argument("MTP bridge position is outside prepared prompt metadata");
  return {prompt.positions[p], prompt.positions[n + p], prompt.positions[2 * n + p]};
}

// The bridge of a prompt with media: a Vision token at the reused frontier
// enters the MTP head as its encoder row. Returns that row (an empty tensor
// for a text token); the session encodes the item when it has not yet.
Tensor visual_bridge_embeddings(StagedPrefill& staged, const Tensor& tail_hidden, std::uint32_t position) {
  const std::uint32_t cursor = staged.cursor;
  // The head runs at position cursor - 1 but takes in the token at the cursor, so the kind and the
  // encoder row below are looked up for the cursor.
  if (tail_hidden.data == 0 || cursor == 0 || position != cursor - 1)
    throw std::logic_error("multimodal MTP bridge does not match the reusable frontier");
  const std::uint8_t kind = cursor < staged.prompt.token_kinds.size() ? staged.prompt.token_kinds[cursor] : 0;
  if (kind == 0) return Tensor{};
  const execution::VisionChunk chunk = staged.vision->next_chunk(cursor, 1);
  if (chunk.item == nullptr || chunk.output.data == 0)
    throw std::logic_error("visual MTP bridge has no encoded Vision item");
  const std::vector<std::int32_t>& at = chunk.item->scatter_indices;
  // The search needs ascending scatter indices, whose order is also the order of the encoder rows:
  // for {7, 8, 9} and cursor 8 it ends at entry 1, so row 1 of the output is returned.
  const auto it = std::lower_bound(at.begin(), at.end(), static_cast<std::int32_t>(cursor));
  const std::uint8_t item_kind = chunk.item->modality == 2 ? 2 : 1;
  if (it == at.end() || *it != static_cast<std::int32_t>(cursor) || item_kind != kind ||
      chunk.output.ne[1] != static_cast<std::int32_t>(at.size())) {
    throw std::logic_error("visual MTP bridge does not match Vision scatter metadata");
  }
  return chunk.output.slice(1, static_cast<std::int32_t>(it - at.begin()), 1);
}

// The staged MTP bridge of a resumed prefix (bridge kind 1).
void run_staged_mtp_bridge(RoundEnvironment& env, PrivateContinuation& c, StagedPrefill& staged,
                           const MtpBridge& bridge) {
  // Valid only before the first suffix token is prefilled, while the stored hidden state still
  // belongs to the position just before the cursor. A wholly reused prompt is refused because no
  // prompt token follows it.
  if (staged.cursor != staged.reused_tokens || staged.reused_tokens == 0 ||
      staged.reused_tokens >= staged.prompt_tokens) {
    throw std::logic_error("staged MTP bridge is outside the reusable suffix");
  }
  if (!bridge || c.execution_hidden.data == 0) throw std::logic_error("MTP bridge requires MTP storage");
  MtpBridgeRequest request;
  request.position = staged.reused_tokens - 1;
  checked_nonnegative(request.position, "MTP bridge position");
  request.rope = prompt_rope_positions(staged.prompt, request.position);
  request.multimodal_rope = staged.vision != nullptr;
  request.token = staged.prompt.ids[staged.cursor];
  request.tail_hidden = c.execution_hidden;
  request.backend_kv_row = backend_kv_row(*env.storage, c);
  // Declared outside the branch because the request holds a pointer to it until `bridge` returns.
  Tensor embeddings;
  if (staged.vision) {
    embeddings = visual_bridge_embeddings(staged, request.tail_hidden, request.position);
    if (embeddings.data != 0) request.input_embeddings = &embeddings;
  }
  bridge(request);
}

// The whole prompt was reused (cursor at the prompt's end): the first token
// comes from the continuation's tail hidden state; an MTP lane runs the
// exact-hit bridge with it.
void resume_zero_suffix(RoundEnvironment& env, PrivateContinuation& c, std::uint32_t lane_index,
                        const RequestLane& lane, StagedPrefill& staged, const PromptEndResume& resume) {
  if (!c.tail_hidden_present || c.execution_hidden.data == 0)
    throw std::logic_error("zero-suffix reuse has no target tail hidden");
  const bool mtp = staged.mtp != 0;
  if (mtp && staged.mtp_bridge != 2) throw std::logic_error("zero-suffix MTP reuse has no exact-hit bridge");
  if (!resume) throw std::logic_error("zero-suffix reuse is unavailable");
  checked_nonnegative(staged.prompt_tokens, "sample position");
  checked_nonnegative(std::int64_t{staged.prompt_tokens} + c.rope_delta, "rope position");
  PromptEndRequest request;
  request.lane = lane_index;
  request.tokens = staged.prompt.ids;
  request.tail_hidden = c.execution_hidden;
  request.rope_delta = c.rope_delta;
  request.sampling = &lane.sampling;
  if (mtp) {
    const std::uint32_t position = staged.prompt_tokens - 1;
    checked_nonnegative(position, "MTP full-prefix bridge position");
    // The prompt ends in text: one rotation axis.
    request.rope = prompt_rope_positions(staged.prompt, position);
    request.backend_kv_row = backend_kv_row(*env.storage, c);
    request.draft_extent = staged.initial_mtp_extent;
  }
  resume(request);
  // The MTP frontier moves only after the resume has returned, so a throw leaves the old one in
  // place. The target's own frontier is committed unchanged.
  if (mtp) {
    c.mtp_frontier = staged.prompt_tokens;
    env.storage->commit_kv(c, c.committed_frontier, env.storage->backend_frontier(c));
    staged.mtp_bridge = 0;
  }
}

}  // namespace

// Progress lives in lane.staged, so a long prompt takes repeated calls: with a chunk of 128, a
// prompt of 300, no reuse and no captures, the steps advance 128, 128 and 44, and the last one
// samples.
PrefillStepResult staged_prefill_step(RoundEnvironment& env, const PrefillStepIo& io,
                                      std::uint32_t lane_index, const PrefillPass& pass, PhaseTimes* sink,
                                      const MtpBridge& bridge, const PromptEndResume& resume) {
  if (lane_index >= env.lane_count()) throw std::out_of_range("request lane is out of range");
  PhaseTimer timer(Phase::Submit, sink);
  const std::uint64_t start = PhaseTimer::steady_now();
  SequenceStorage& storage = *env.storage;
  RequestLane& lane = storage.lane(lane_index);
  if (lane.state != LaneState::prefilling || !lane.staged) {
    throw std::logic_error("staged prefill step requires an active concurrent request");
  }
  PrivateContinuation& c = storage.active_sequence(lane_index);
  StagedPrefill& staged = *lane.staged;
  if (staged.pending_offer != 0)
    throw std::logic_error("prefill cannot advance while a capture offer is pending");

  PrefillStepResult result;
  result.prompt_tokens = staged.prompt_tokens;
  result.reused_tokens = staged.reused_tokens;
  result.reuse_path = staged.reuse_path;

  // Returns without advancing. capture_cursor is not moved here, so if the offer is cleared while
  // the same opportunity is still current, the next step offers it again.
  if (const CaptureOpportunity* at = staged.current_capture();
      at != nullptr && at->frontier == staged.cursor) {
    // A capture of the reused prefix itself: only a shared promotion.
    if (staged.cursor != staged.reused_tokens || !at->shared_marker || at->rewrite_tag || at->private_marker)
      throw std::logic_error("zero-prefill capture is not a shared base promotion");
    staged.pending_offer = storage.issue_offer_id();
    result.times = timer.stop();
    return result;
  }
  const bool mtp = staged.mtp != 0;
  const bool dflash =
      env.decode_backend() == DecodeBackend::dflash || env.decode_backend() == DecodeBackend::dflash2;
  if (staged.mtp_bridge > 2 || (staged.mtp_bridge != 0 && !mtp) ||
      mtp != (env.decode_backend() == DecodeBackend::mtp) ||
      (env.decode_backend() != DecodeBackend::ordinary && !mtp && !dflash)) {
    throw std::logic_error("speculative prefill is not supported by this Program yet");
  }
  const bool zero_suffix = staged.cursor >= staged.prompt_tokens;
  if (zero_suffix) {
    resume_zero_suffix(env, c, lane_index, lane, staged, resume);
  }
  // A zero-suffix MTP resume has already reset the flag, so only one bridge runs. The reset here
  // matters too: in a later step the cursor has left the reused prefix and the bridge's own check
  // would throw.
  if (staged.mtp_bridge == 1) {
    run_staged_mtp_bridge(env, c, staged, bridge);
    c.mtp_frontier = staged.reused_tokens;
    storage.commit_kv(c, c.committed_frontier, storage.backend_frontier(c));
    staged.mtp_bridge = 0;
  }

  // Zero after a zero-suffix resume, which skips the loop. With 1000 prompt tokens, the cursor at
  // 900 and a chunk of 128 it is 100.
  std::uint32_t budget = std::min(staged.prompt_tokens - staged.cursor, env.prefill_chunk);
  bool sampled = zero_suffix;
  while (budget > 0) {
    const CaptureOpportunity* capture = staged.current_capture();
    const std::optional<std::uint32_t> offer =
        capture != nullptr ? std::optional<std::uint32_t>(capture->frontier) : std::nullopt;
    const std::optional<std::uint32_t> split = next_split(staged.prompt.rewrite_frontiers, staged.cursor);
    // The nearer stop wins and a tie goes to the capture. Split 256 with offer 384 stops at 256
    // without capturing the hidden state; split and offer both at 256 keep the offer, so
    // capture_hidden is set.
    const std::optional<std::uint32_t> stop = split && (!offer || *split < *offer) ? split : offer;
    PrefillPassRequest request;
    request.lane = lane_index;
    request.tokens = staged.prompt.ids;
    request.cursor = staged.cursor;
    request.count = budget;
    request.stop = stop;
    // Stays true when a stop lies inside the range; such a pass ends early without sampling, and
    // the next one works the flag out again.
    request.final = staged.cursor + budget == staged.prompt_tokens;
    request.capture_hidden = offer && stop == offer;
    request.slots = storage.active_state_binding(c);
    request.kv_row = main_kv_row(storage, c);
    request.rope_delta = c.rope_delta;
    request.sampling = &lane.sampling;
    if (mtp) {
      request.backend_kv_row = backend_kv_row(storage, c);
      request.draft_extent = staged.initial_mtp_extent;
    }
    // The draft's Full KV row; 0 when the draft keeps no Full KV.
    if (dflash) request.backend_kv_row = c.bundle.has_backend ? backend_kv_row(storage, c) : 0;
    if (staged.vision) {
      if (env.vision_workspace == nullptr)
        throw std::logic_error("active Vision prefill lost its workspace plan");
      request.vision = staged.vision.get();
      request.prompt = &staged.prompt;
    }
    // The pass reports its own times, which are added afterwards; leaving the submit phase
    // meanwhile keeps that interval from being counted twice.
    timer.switch_to(Phase::None);
    const PrefillPassResult r = pass(request);
    timer.add(r.times);
    timer.switch_to(Phase::Submit);
    // Zero progress would repeat the loop without end, and more than the budget would wrap the
    // unsigned subtraction below.
    if (r.consumed < 1 || r.consumed > budget)
      throw std::logic_error("ordinary prefill chunk made invalid progress");
    // A pass returns once the stream has passed its work, so the encodes
    // that read the pixel payloads are done.
    if (staged.vision) staged.vision->release_encoded_items();
    // Cursor and frontiers move after each pass, not once per step, so if a later pass throws the
    // lane still stands at the tokens already processed.
    staged.cursor += r.consumed;
    result.advanced += r.consumed;
    budget -= r.consumed;
    c.committed_frontier = staged.cursor;
    if (mtp) c.mtp_frontier = staged.cursor;
    if (dflash) c.dflash_frontier = staged.cursor;
    storage.commit_kv(c, c.committed_frontier, storage.backend_frontier(c));
    storage.settle_state_fork(c);
    // Tested before the offer, because a capture at the prompt's end coincides with sampling and
    // the token must still be booked.
    if (r.sampled) {
      sampled = true;
      break;
    }
    // The rest of the budget is given up: a chunk of 512 that meets an offer after 192 tokens
    // advances 192.
    if (offer && staged.cursor == *offer) {
      staged.prefill_seconds += seconds_since(start);
      staged.pending_offer = storage.issue_offer_id();
      result.times = timer.stop();
      return result;
    }
  }
  if (!sampled) {
    if (staged.cursor == staged.prompt_tokens)
      throw std::logic_error("staged prefill reached the prompt without sampling");
    staged.prefill_seconds += seconds_since(start);
    result.times = timer.stop();
    return result;
  }
  if (staged.cursor != staged.prompt_tokens)
    throw std::logic_error("staged prefill sampled before the prompt frontier");

  // This copy and the one below are only queued: neither host buffer may be read, and `drafts` may
  // not go out of scope, before the synchronize.
  CUDA_CHECK(cudaMemcpyAsync(io.host_token, reinterpret_cast<const void*>(io.step_token.data),
                             sizeof(std::int32_t), cudaMemcpyDeviceToHost, env.device->stream()));
  std::array<std::int32_t, kMaxInitialDrafts> drafts{};
  const std::uint32_t extent = mtp ? staged.initial_mtp_extent : 0;
  if (extent > kMaxInitialDrafts || (extent > 0 && io.mtp_drafts.elements() < extent)) {
    throw std::logic_error("MTP bridge proposal extent is outside the configured window");
  }
  if (extent > 0) {
    CUDA_CHECK(cudaMemcpyAsync(drafts.data(), reinterpret_cast<const void*>(io.mtp_drafts.data),
                               std::uint64_t{extent} * sizeof(std::int32_t), cudaMemcpyDeviceToHost,
                               env.device->stream()));
  }
  timer.enter_device_wait();
  env.device->synchronize();
  timer.enter_post();
  staged.prefill_seconds += seconds_since(start);
  const double vision_seconds = staged.vision ? staged.vision->encode_seconds() : 0.0;

  // The token and the ledger length are checked before the first append, so a refusal leaves
  // tokens, identity and shortlist as they were.
  check_public_tokens(env, io.host_token, 1);
  if (c.candidate_tokens.size() != staged.prompt_tokens) {
    throw std::logic_error("candidate token ledger does not match prompt length");
  }
  const TokenId token = *io.host_token;
  // The ledger now runs one ahead of the committed frontier: a prompt of 300 gives 301 tokens and
  // a frontier of 300, since the sampled token has no KV yet.
  c.candidate_tokens.push_back(token);
  append_generated_prefix_identity(c.identity, 1, c.rope_delta);
  append_generated_shortlist(c.shortlist, std::span<const TokenId>(&token, 1), c.rope_delta);
  c.committed_frontier = staged.prompt_tokens;
  if (mtp) {
    if (c.mtp_frontier != staged.prompt_tokens)
      throw std::logic_error("staged MTP prefill did not reach the prompt frontier");
    for (std::uint32_t j = 0; j < extent; ++j) c.mtp_drafts[j] = static_cast<std::uint32_t>(drafts[j]);
    c.mtp_draft_count = extent;
  }
  if (dflash && c.dflash_frontier != staged.prompt_tokens)
    throw std::logic_error("staged DFlash prefill did not reach the prompt frontier");
  c.tail_hidden_present = true;
  lane.statistics.vision_seconds = vision_seconds;
  // Splits the total: 0.30 s with 0.12 s of encoding leaves 0.18 s for text.
  lane.statistics.text_prefill_seconds = std::max(staged.prefill_seconds - vision_seconds, 0.0);
  lane.statistics.prefill_seconds = staged.prefill_seconds;
  staged.prompt.payloads.clear();
  if (staged.vision) staged.vision->forget_last_encoded();
  // Copied first because `staged` refers into lane.staged and dangles after the reset below. A
  // capture at the prompt's end keeps the record, so its opportunity stays readable after the
  // step.
  const std::uint32_t prompt_tokens = staged.prompt_tokens;
  const CaptureOpportunity* at = staged.current_capture();
  if (at == nullptr || at->frontier != prompt_tokens) lane.staged.reset();
  lane.pending = PendingTokenRecord{PendingKind::Prefill, 0, 0, prompt_tokens, 1};
  lane.state = LaneState::pending;

  result.sampled = true;
  // Points at the caller's cell, so the next step that samples into the same `io` overwrites it.
  result.sampled_tokens = io.host_token;
  result.sampled_count = 1;
  result.times = timer.stop();
  return result;
}

}  // namespace drelix::models::qwen3_5
