/*
 * Lays out and binds the device buffers used by a decode round. Planning reserves named regions in
 * a WorkspaceLayout, completion adds those of the speculative backend, and binding resolves them
 * against one backing span into tensors. The three steps must run in that order; the stored config
 * carries the sizes from one to the next, and the complete flag guards against a second completion
 * or an early bind. Ingress and egress are flat byte records, viewed at fixed offsets that are
 * spaced for the largest batch and window rather than the configured ones.
 */
#include "models/qwen3_5/program/round_state_layout.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kAlign = 256;
// Record sizes are fixed for 8 lanes and the largest window, whatever the config. Each ingress
// record ends in 320 bytes from its sampling offset: 512 - 192, 992 - 672 and 1184 - 864.
constexpr std::uint64_t kOrdinaryIngressBytes = 512;
constexpr std::uint64_t kOrdinaryEgressBytes = 32;
constexpr std::uint64_t kMtpIngressBytes = 992;
constexpr std::uint64_t kMtpEgressBytes = 448;
constexpr std::uint64_t kDFlashIngressBytes = 1184;
constexpr std::uint64_t kDFlashEgressBytes = 576;
constexpr std::int32_t kDFlash2Candidates = 16;
// These three limits are built into the field offsets below: a row of 8 I32 values takes 32 bytes,
// and the wider fields hold window or window + 1 columns of such rows. Raising a limit means
// moving offsets and resizing records as well.
constexpr std::uint32_t kMaxBatch = 8;
constexpr std::uint32_t kMaxMtpWindow = 5;
constexpr std::uint32_t kMaxDFlashWindow = 15;

// Runs at planning and again at completion. Backend 1 is MTP, 2 and 3 are DFlash, and 0 is
// ordinary decoding.
void validate(const RoundStateConfig& c) {
  // Scoring reserves neither an ordinary nor a speculative round, only part of the step regions,
  // and those are one element wide; hence batch 1 and no drafts.
  if (c.scoring && (c.decode_backend != 0 || c.draft_window != 0 || c.batch_capacity != 1)) {
    throw std::invalid_argument("scoring controls require one non-speculative sequence");
  }
  if (c.hidden <= 0) throw std::invalid_argument("RoundState hidden must be positive");
  if (c.output_rows <= 0) throw std::invalid_argument("RoundState output_rows must be positive");
  if (c.decode_backend == 1) {
    if (c.draft_window == 0) throw std::invalid_argument("RoundState cannot enable MTP with an empty draft window");
    if (c.draft_window > kMaxMtpWindow) {
      throw std::invalid_argument("RoundState MTP draft window exceeds the decode frame domain");
    }
  }
  if ((c.decode_backend == 2 || c.decode_backend == 3) && (c.draft_window == 0 || c.draft_window > kMaxDFlashWindow)) {
    throw std::invalid_argument("RoundState DFlash draft window exceeds the decode frame domain");
  }
  if (c.batch_capacity < 1 || c.batch_capacity > kMaxBatch) {
    throw std::invalid_argument("RoundState batch capacity must be in [1,8]");
  }
  // Dims narrows the window to int32 and adds 1, so the largest int32 value must be excluded too.
  // Backends 1 to 3 already have tighter limits above.
  if (c.draft_window >= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("RoundState draft window exceeds int32");
  }
}

// The derived sizes of a validated config.
struct Dims {
  // c is one column more than the window; d and s are raised to at least 1 so that no extent is
  // zero. A window of 5 gives c = 6, d = 5, s = 4; a window of 1 gives 2, 1, 1; a window of 0
  // gives 1, 1, 1.
  explicit Dims(const RoundStateConfig& config)
      : b(static_cast<std::int32_t>(config.batch_capacity)),
        w(static_cast<std::int32_t>(config.draft_window)),
        c(w + 1),
        d(std::max(w, 1)),
        s(std::max(w - 1, 1)),
        hidden(config.hidden),
        rows(config.output_rows) {}
  // The declaration order matters: members are initialised in this order, and c, d and s are
  // computed from w.
  std::int32_t b, w, c, d, s, hidden, rows;
};

TensorRegion i32(WorkspaceLayout& layout, const char* name, std::initializer_list<std::int32_t> shape) {
  return layout.reserve_tensor(name, DType::I32, shape, kAlign);
}
TensorRegion bf16(WorkspaceLayout& layout, const char* name, std::initializer_list<std::int32_t> shape) {
  return layout.reserve_tensor(name, DType::BF16, shape, kAlign);
}

// These shapes have no batch extent: prefill buffers serve one sequence, while the decode buffers
// below are sized for b lanes.
MtpPrefillLayout plan_mtp_prefill(WorkspaceLayout& layout, const Dims& n) {
  MtpPrefillLayout p;
  p.position = i32(layout, "MTP prefill autoregressive position", {1});
  p.ar_hidden = bf16(layout, "MTP prefill autoregressive hidden", {n.hidden, 1});
  p.draft_tokens = i32(layout, "MTP prefill draft tokens", {n.d});
  p.target_input_ids = i32(layout, "MTP prefill target input ids", {n.c});
  p.target_positions = i32(layout, "MTP prefill target positions", {n.c});
  return p;
}

MtpDecodeLayout plan_mtp_decode(WorkspaceLayout& layout, const Dims& n) {
  MtpDecodeLayout m;
  m.ingress = layout.reserve_bytes("MTP decode ingress", kMtpIngressBytes, kAlign);
  m.egress = layout.reserve_bytes("MTP decode egress", kMtpEgressBytes, kAlign);
  m.verify_ids = i32(layout, "MTP decode verify ids", {n.c, n.b});
  m.target_positions = i32(layout, "MTP decode target positions", {n.c, n.b});
  m.target_argmax = i32(layout, "MTP decode target argmax", {n.c, n.b});
  // Holds a full row of logits for each column of each lane, so it grows with rows * c * b: a
  // window of 5 and 8 lanes means 48 rows of BF16 values.
  m.target_logits = bf16(layout, "MTP decode target logits", {n.rows, n.c, n.b});
  m.target_hidden = bf16(layout, "MTP decode target hidden", {n.hidden, n.c, n.b});
  m.target_continuation_hidden = bf16(layout, "MTP decode target continuation hidden", {n.hidden, n.b});
  m.proposal_logits = bf16(layout, "MTP decode proposal logits", {n.rows, n.b});
  m.alignment_ids = i32(layout, "MTP decode alignment ids", {n.c, n.b});
  m.alignment_hidden = bf16(layout, "MTP decode alignment hidden", {n.hidden, n.c, n.b});
  m.ar_hidden = bf16(layout, "MTP decode autoregressive hidden", {n.hidden, n.b});
  m.next_hidden = bf16(layout, "MTP decode next hidden", {n.hidden, n.b});
  // The autoregressive tables put the batch extent first, unlike the {c, b} tensors above.
  // bind_mtp_decode checks this order again after resolving them.
  m.ar_positions = i32(layout, "MTP decode autoregressive positions", {n.b, n.s});
  m.ar_rope_positions = i32(layout, "MTP decode autoregressive rope positions", {n.b, n.s});
  m.ar_valid_columns = i32(layout, "MTP decode autoregressive valid columns", {n.b, n.s});
  return m;
}

DFlashDecodeLayout plan_dflash_decode(WorkspaceLayout& layout, const Dims& n, bool dflash2) {
  DFlashDecodeLayout d;
  d.ingress = layout.reserve_bytes("DFlash decode ingress", kDFlashIngressBytes, kAlign);
  d.egress = layout.reserve_bytes("DFlash decode egress", kDFlashEgressBytes, kAlign);
  d.proposal_ids = i32(layout, "DFlash proposal ids", {n.c, n.b});
  d.proposal_positions = i32(layout, "DFlash proposal positions", {n.c, n.b});
  d.verify_cache_positions = i32(layout, "target verify cache positions", {n.c, n.b});
  // Only backend 3 gets these two tables, with 16 entries for each draft column of each lane.
  // Otherwise the optionals stay empty and binding leaves the matching tensors at their defaults.
  if (dflash2) {
    d.candidate_ids = i32(layout, "DFlash2 candidate ids", {kDFlash2Candidates, n.w, n.b});
    d.sampled_proposal_q =
        layout.reserve_tensor("DFlash2 sampled proposal q", DType::FP32, {kDFlash2Candidates, n.w, n.b}, kAlign);
  }
  d.append_positions = i32(layout, "DFlash append positions", {n.c, n.b});
  d.append_counts = i32(layout, "DFlash append counts", {n.b});
  // Sized by the window w, not c: it holds drafts only, while the verify ids next to it have one
  // column more.
  d.proposal_draft_tokens = i32(layout, "DFlash proposal draft tokens", {n.w, n.b});
  d.target_verify_ids = i32(layout, "DFlash target verify ids", {n.c, n.b});
  d.target_argmax = i32(layout, "DFlash target argmax", {n.c, n.b});
  d.target_logits = bf16(layout, "DFlash target logits", {n.rows, n.c, n.b});
  d.target_hidden = bf16(layout, "DFlash target hidden", {n.hidden, n.c, n.b});
  d.target_continuation_hidden = bf16(layout, "DFlash target continuation hidden", {n.hidden, n.b});
  return d;
}

// I32 view of a record field at a byte offset.
Tensor field(const DeviceSpan& record, std::uint64_t offset, std::initializer_list<std::int32_t> shape) {
  // A view into the record, with no copy and no bounds check; the offset and shape passed in must
  // stay inside the record.
  return Tensor(record.address + offset, DType::I32, shape);
}
ops::SamplingConfig* sampling(const DeviceSpan& record, std::uint64_t offset) {
  // Only forms a typed pointer from the device address; nothing here reads through it.
  return reinterpret_cast<ops::SamplingConfig*>(record.address + offset);
}

Tensor resolve(const std::optional<TensorRegion>& region, DeviceSpan backing) {
  // A region that was not reserved becomes a default Tensor, so users of the bound state must know
  // from the config which fields are present.
  return region ? region->resolve(backing) : Tensor{};
}

// Fields start 32 bytes apart, room for 8 I32 lanes, whatever the batch. With b = 3 the token view
// needs 12 bytes, yet cache_position still starts at 32. Whoever fills the record must use the
// same offsets.
OrdinaryRoundBuffers bind_ordinary(DeviceSpan backing, const OrdinaryRoundLayout& o, const Dims& n) {
  OrdinaryRoundBuffers r;
  r.ingress = o.ingress.resolve(backing);
  r.egress = o.egress.resolve(backing);
  OrdinaryDecodeViews& v = r.views;
  v.token = field(r.ingress, 0, {n.b});
  v.cache_position = field(r.ingress, 32, {n.b});
  v.rope_position = field(r.ingress, 64, {n.b});
  v.kv_row = field(r.ingress, 96, {n.b});
  v.linear_attention_source_slot = field(r.ingress, 128, {n.b});
  v.linear_attention_destination_slot = field(r.ingress, 160, {n.b});
  // Follows the six lane rows: 6 * 32 = 192.
  v.sampling = sampling(r.ingress, 192);
  v.egress_token = field(r.egress, 0, {n.b});
  r.logits = o.logits.resolve(backing);
  r.hidden = o.hidden.resolve(backing);
  return r;
}

MtpDecodeBuffers bind_mtp_decode(DeviceSpan backing, const MtpDecodeLayout& m, const Dims& n) {
  // Dims is derived here from the stored config without calling validate again, and a larger batch
  // or window would make the fields below overlap.
  if (n.b < 1 || n.b > static_cast<std::int32_t>(kMaxBatch) || n.w < 1 ||
      n.w > static_cast<std::int32_t>(kMaxMtpWindow)) {
    throw std::invalid_argument("MTP decode state dimensions are outside the supported domain");
  }
  MtpDecodeBuffers r;
  r.ingress = m.ingress.resolve(backing);
  r.egress = m.egress.resolve(backing);
  MtpDecodeViews& v = r.views;
  v.token = field(r.ingress, 0, {n.b});
  v.frontier = field(r.ingress, 32, {n.b});
  v.remaining_budget = field(r.ingress, 64, {n.b});
  v.draft_extent = field(r.ingress, 96, {n.b});
  v.round_length = field(r.ingress, 128, {n.b});
  // The widest case is 5 * 8 * 4 = 160 bytes, which ends at 320, where rope_position begins. That
  // field has 6 columns and needs 192 bytes, ending at 512, the offset of kv_row.
  v.drafts = field(r.ingress, 160, {n.w, n.b});
  v.rope_position = field(r.ingress, 320, {n.c, n.b});
  v.kv_row = field(r.ingress, 512, {n.b});
  v.backend_kv_row = field(r.ingress, 544, {n.b});
  v.linear_attention_source_slot = field(r.ingress, 576, {n.b});
  v.linear_attention_destination_slot = field(r.ingress, 608, {n.b});
  v.rope_delta = field(r.ingress, 640, {n.b});
  v.sampling = sampling(r.ingress, 672);
  // Six columns for 8 lanes fill bytes 0 to 191, so produced starts at 192.
  v.egress_tokens = field(r.egress, 0, {n.c, n.b});
  v.produced = field(r.egress, 192, {n.b});
  v.accepted = field(r.egress, 224, {n.b});
  // Batch comes first here, while the ingress drafts are {w, b}; next_drafts therefore cannot be
  // copied into drafts as a flat block when both extents exceed 1. It ends at 256 + 160 = 416.
  v.next_drafts = field(r.egress, 256, {n.b, n.w});
  v.next_draft_count = field(r.egress, 416, {n.b});
  r.verify_ids = m.verify_ids.resolve(backing);
  r.target_positions = m.target_positions.resolve(backing);
  r.target_argmax = m.target_argmax.resolve(backing);
  r.target_logits = m.target_logits.resolve(backing);
  r.target_hidden = m.target_hidden.resolve(backing);
  r.target_continuation_hidden = m.target_continuation_hidden.resolve(backing);
  r.proposal_logits = m.proposal_logits.resolve(backing);
  r.alignment_ids = m.alignment_ids.resolve(backing);
  r.alignment_hidden = m.alignment_hidden.resolve(backing);
  r.ar_hidden = m.ar_hidden.resolve(backing);
  r.next_hidden = m.next_hidden.resolve(backing);
  r.ar_positions = m.ar_positions.resolve(backing);
  r.ar_rope_positions = m.ar_rope_positions.resolve(backing);
  r.ar_valid_columns = m.ar_valid_columns.resolve(backing);
  // Guards the batch-first order: a layout planned with other dimensions than the stored config is
  // rejected instead of being indexed wrongly.
  if (r.ar_positions.ne[0] != n.b || r.ar_positions.ne[1] != n.s) {
    throw std::logic_error("MTP decode AR layout does not match its configured dimensions");
  }
  return r;
}

DFlashDecodeBuffers bind_dflash_decode(DeviceSpan backing, const DFlashDecodeLayout& d, const Dims& n) {
  // The same guard as for MTP, with the wider window limit that the DFlash offsets leave room for.
  if (n.b < 1 || n.b > static_cast<std::int32_t>(kMaxBatch) || n.w < 1 ||
      n.w > static_cast<std::int32_t>(kMaxDFlashWindow)) {
    throw std::invalid_argument("DFlash decode state dimensions are outside the supported domain");
  }
  DFlashDecodeBuffers r;
  r.ingress = d.ingress.resolve(backing);
  r.egress = d.egress.resolve(backing);
  DFlashDecodeViews& v = r.views;
  v.token = field(r.ingress, 0, {n.b});
  v.frontier = field(r.ingress, 32, {n.b});
  v.context_frontier = field(r.ingress, 64, {n.b});
  v.draft_extent = field(r.ingress, 96, {n.b});
  v.round_length = field(r.ingress, 128, {n.b});
  v.window_columns = field(r.ingress, 160, {n.b});
  // At most 16 columns for 8 lanes, or 512 bytes, so the field ends at 704, where kv_row starts.
  // The egress tokens have the same shape, which puts produced at 512.
  v.rope_position = field(r.ingress, 192, {n.c, n.b});
  v.kv_row = field(r.ingress, 704, {n.b});
  v.backend_kv_row = field(r.ingress, 736, {n.b});
  v.lane = field(r.ingress, 768, {n.b});
  v.linear_attention_source_slot = field(r.ingress, 800, {n.b});
  v.linear_attention_destination_slot = field(r.ingress, 832, {n.b});
  v.sampling = sampling(r.ingress, 864);
  v.egress_tokens = field(r.egress, 0, {n.c, n.b});
  v.produced = field(r.egress, 512, {n.b});
  v.accepted = field(r.egress, 544, {n.b});
  r.proposal_ids = d.proposal_ids.resolve(backing);
  r.proposal_positions = d.proposal_positions.resolve(backing);
  r.verify_cache_positions = d.verify_cache_positions.resolve(backing);
  // Depends on the region being present rather than on the backend number, so binding follows what
  // planning reserved.
  if (d.candidate_ids) r.candidate_ids = d.candidate_ids->resolve(backing);
  if (d.sampled_proposal_q) r.sampled_proposal_q = d.sampled_proposal_q->resolve(backing);
  r.append_positions = d.append_positions.resolve(backing);
  r.append_counts = d.append_counts.resolve(backing);
  r.proposal_draft_tokens = d.proposal_draft_tokens.resolve(backing);
  r.target_verify_ids = d.target_verify_ids.resolve(backing);
  r.target_argmax = d.target_argmax.resolve(backing);
  r.target_logits = d.target_logits.resolve(backing);
  r.target_hidden = d.target_hidden.resolve(backing);
  r.target_continuation_hidden = d.target_continuation_hidden.resolve(backing);
  return r;
}

}  // namespace

RoundStateLayout plan_round_state_layout(WorkspaceLayout& layout, const RoundStateConfig& config) {
  // Validation comes before the first reservation, so a rejected config leaves the workspace
  // layout untouched.
  validate(config);
  const Dims n(config);
  RoundStateLayout round;
  // The config is kept because completion and binding derive their sizes from it.
  round.config = config;
  if (config.decode_backend == 0 && !config.scoring) {
    OrdinaryRoundLayout o;
    o.ingress = layout.reserve_bytes("ordinary decode ingress", kOrdinaryIngressBytes, kAlign);
    o.egress = layout.reserve_bytes("ordinary decode egress", kOrdinaryEgressBytes, kAlign);
    o.logits = bf16(layout, "ordinary decode logits", {n.rows, n.b});
    o.hidden = bf16(layout, "ordinary decode hidden", {n.hidden, n.b});
    round.ordinary = o;
  }
  StepRoundLayout& s = round.step;
  // Scoring keeps only rope_delta and the Text KV row. The other step regions are optional and
  // stay empty, to be bound later as default tensors.
  const bool generation = !config.scoring;
  if (generation) s.token = i32(layout, "step token", {1});
  if (generation) s.pos = i32(layout, "step position", {1});
  if (generation) s.rope_position = i32(layout, "step rope position", {1});
  s.rope_delta = i32(layout, "step rope delta", {1});
  if (generation) s.logits = bf16(layout, "step logits", {n.rows, 1});
  s.text_kv_row = i32(layout, "step Text KV table row", {1});
  if (generation) s.backend_kv_row = i32(layout, "step backend KV table row", {1});
  return round;
}

void complete_round_state_layout(WorkspaceLayout& layout, RoundStateLayout& round) {
  // A second call would reserve the speculative regions again, so it is refused.
  if (round.complete) throw std::logic_error("RoundState layout is already complete");
  validate(round.config);
  const Dims n(round.config);
  const std::uint8_t backend = round.config.decode_backend;
  // Backend 0 adds nothing here but must still pass through, because binding requires the flag set
  // at the end.
  if (backend == 1) round.mtp = plan_mtp_prefill(layout, n);
  if (backend == 2 || backend == 3) round.dflash_prefill = i32(layout, "DFlash prefill produced count", {1});
  if (backend == 1) round.mtp_decode = plan_mtp_decode(layout, n);
  if (backend == 2 || backend == 3) round.dflash_decode = plan_dflash_decode(layout, n, backend == 3);
  // Set last, so an exception from a reservation leaves the layout marked incomplete and binding
  // refuses it.
  round.complete = true;
}

// Reserves nothing; it only maps regions to addresses, so one layout can be bound to different
// backings. The backing must be large enough for the planned workspace.
RoundState bind_round_state(DeviceSpan backing, const RoundStateLayout& layout) {
  if (!layout.complete) throw std::invalid_argument("RoundState layout is incomplete");
  const RoundStateConfig& config = layout.config;
  const Dims n(config);
  RoundState state;
  state.config = config;
  if (layout.ordinary) {
    // The ordinary record has room for 8 lanes, and validate is not called in this function, so
    // the batch is checked again before its views are formed.
    if (config.batch_capacity < 1 || config.batch_capacity > kMaxBatch) {
      throw std::invalid_argument("ordinary decode batch capacity must be in [1,8]");
    }
    state.ordinary = bind_ordinary(backing, *layout.ordinary, n);
  }
  const StepRoundLayout& s = layout.step;
  // These two regions are reserved in both modes and resolve directly; the five after them may be
  // absent and go through the optional helper.
  state.step.rope_delta = s.rope_delta.resolve(backing);
  state.step.text_kv_row = s.text_kv_row.resolve(backing);
  state.step.token = resolve(s.token, backing);
  state.step.pos = resolve(s.pos, backing);
  state.step.rope_position = resolve(s.rope_position, backing);
  state.step.logits = resolve(s.logits, backing);
  state.step.backend_kv_row = resolve(s.backend_kv_row, backing);
  if (layout.mtp) {
    const MtpPrefillLayout& m = *layout.mtp;
    // Initialised by position, so these values must stay in the member order of MtpPrefillBuffers.
    state.mtp = MtpPrefillBuffers{m.position.resolve(backing), m.ar_hidden.resolve(backing),
                                  m.draft_tokens.resolve(backing), m.target_input_ids.resolve(backing),
                                  m.target_positions.resolve(backing)};
  }
  if (layout.dflash_prefill) state.dflash_prefill = DFlashPrefillBuffers{layout.dflash_prefill->resolve(backing)};
  if (layout.mtp_decode) state.mtp_decode = bind_mtp_decode(backing, *layout.mtp_decode, n);
  if (layout.dflash_decode) state.dflash_decode = bind_dflash_decode(backing, *layout.dflash_decode, n);
  return state;
}

}  // namespace drelix::models::qwen3_5
