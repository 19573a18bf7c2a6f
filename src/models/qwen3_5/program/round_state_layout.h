// The decode RoundState: the fixed device buffers through which the Program
// exchanges data with the GPU in decode rounds and in the single-token steps
// of prefill and forced-token commits (ingress and egress records, logits and
// hidden rows, per-step scalars, the working tensors of the speculative
// kinds). Planned as named regions of the persistent layout in two steps
// (ordinary and step parts, then the speculative parts, with the sequence
// plan's own buffers in between) and bound once, so every buffer keeps one
// device address for the Program's life and captured graphs replay without
// rebinding.
//
// Pure host computation on the planning thread and in the Program's
// constructor; plain values, no locks. Binding owns no memory.
#pragma once

#include <cstdint>
#include <optional>

#include "core/device_span.h"
#include "core/tensor.h"
#include "core/workspace_layout.h"
#include "ops/sampling_config.h"

namespace drelix::models::qwen3_5 {

struct RoundStateConfig {
  std::int32_t hidden = 0;
  std::int32_t output_rows = 0;  // logits per token
  std::uint32_t batch_capacity = 0;
  std::uint32_t draft_window = 0;
  std::uint8_t decode_backend = 0;  // 0 ordinary, 1 MTP, 2 DFlash, 3 DFlash2
  bool scoring = false;
};

struct OrdinaryRoundLayout {
  LayoutRegion ingress;  // 512 bytes
  LayoutRegion egress;   // 32 bytes
  TensorRegion logits;   // BF16 [output_rows, B]
  TensorRegion hidden;   // BF16 [hidden, B]
};

// One row, for prefill and forced-token steps. Scoring plans only rope_delta
// and text_kv_row.
struct StepRoundLayout {
  std::optional<TensorRegion> token;
  std::optional<TensorRegion> pos;
  std::optional<TensorRegion> rope_position;
  TensorRegion rope_delta;
  std::optional<TensorRegion> logits;
  TensorRegion text_kv_row;
  std::optional<TensorRegion> backend_kv_row;
};

struct MtpPrefillLayout {
  TensorRegion position, ar_hidden, draft_tokens, target_input_ids, target_positions;
};

struct MtpDecodeLayout {
  LayoutRegion ingress;  // 992 bytes
  LayoutRegion egress;   // 448 bytes
  TensorRegion verify_ids, target_positions, target_argmax, target_logits, target_hidden,
      target_continuation_hidden, proposal_logits, alignment_ids, alignment_hidden, ar_hidden, next_hidden;
  TensorRegion ar_positions, ar_rope_positions, ar_valid_columns;  // batch innermost: [B, S]
};

struct DFlashDecodeLayout {
  LayoutRegion ingress;  // 1184 bytes
  LayoutRegion egress;   // 576 bytes
  TensorRegion proposal_ids, proposal_positions, verify_cache_positions;
  std::optional<TensorRegion> candidate_ids, sampled_proposal_q;  // DFlash2 only
  TensorRegion append_positions, append_counts, proposal_draft_tokens, target_verify_ids, target_argmax,
      target_logits, target_hidden, target_continuation_hidden;
};

struct RoundStateLayout {
  RoundStateConfig config;
  std::optional<OrdinaryRoundLayout> ordinary;  // ordinary backend, not scoring
  StepRoundLayout step;
  std::optional<MtpPrefillLayout> mtp;
  std::optional<TensorRegion> dflash_prefill;  // "DFlash prefill produced count"
  std::optional<MtpDecodeLayout> mtp_decode;
  std::optional<DFlashDecodeLayout> dflash_decode;
  bool complete = false;
};

// Validates the config and reserves the ordinary part (when present) and the
// step part. std::invalid_argument for an invalid config.
RoundStateLayout plan_round_state_layout(WorkspaceLayout& layout, const RoundStateConfig& config);
// Reserves the MTP or DFlash parts and marks the layout complete;
// std::logic_error "RoundState layout is already complete" the second time.
void complete_round_state_layout(WorkspaceLayout& layout, RoundStateLayout& round);

// Typed I32 views over the decode records: the first B entries of each
// per-row field, and the record's array of eight sampling configs.
struct OrdinaryDecodeViews {
  Tensor token, cache_position, rope_position, kv_row, linear_attention_source_slot,
      linear_attention_destination_slot;
  ops::SamplingConfig* sampling = nullptr;
  Tensor egress_token;
};

struct MtpDecodeViews {
  Tensor token, frontier, remaining_budget, draft_extent, round_length;
  Tensor drafts;         // [W, B]
  Tensor rope_position;  // [C, B]
  Tensor kv_row, backend_kv_row, linear_attention_source_slot, linear_attention_destination_slot, rope_delta;
  ops::SamplingConfig* sampling = nullptr;
  Tensor egress_tokens;  // [C, B]
  Tensor produced, accepted;
  Tensor next_drafts;  // [B, W]
  Tensor next_draft_count;
};

struct DFlashDecodeViews {
  Tensor token, frontier, context_frontier, draft_extent, round_length, window_columns;
  Tensor rope_position;  // [C, B]
  Tensor kv_row, backend_kv_row, lane, linear_attention_source_slot, linear_attention_destination_slot;
  ops::SamplingConfig* sampling = nullptr;
  Tensor egress_tokens;  // [C, B]
  Tensor produced, accepted;
};

struct OrdinaryRoundBuffers {
  DeviceSpan ingress, egress;
  Tensor logits, hidden;
  OrdinaryDecodeViews views;
};

struct StepRoundBuffers {
  Tensor token, pos, rope_position, rope_delta, logits, text_kv_row, backend_kv_row;  // data 0 when absent
};

struct MtpPrefillBuffers {
  Tensor position, ar_hidden, draft_tokens, target_input_ids, target_positions;
};

struct MtpDecodeBuffers {
  DeviceSpan ingress, egress;
  Tensor verify_ids, target_positions, target_argmax, target_logits, target_hidden, target_continuation_hidden,
      proposal_logits, alignment_ids, alignment_hidden, ar_hidden, next_hidden, ar_positions, ar_rope_positions,
      ar_valid_columns;
  MtpDecodeViews views;
};

struct DFlashPrefillBuffers {
  Tensor produced_count;
};

struct DFlashDecodeBuffers {
  DeviceSpan ingress, egress;
  Tensor proposal_ids, proposal_positions, verify_cache_positions;
  std::optional<Tensor> candidate_ids, sampled_proposal_q;
  Tensor append_positions, append_counts, proposal_draft_tokens, target_verify_ids, target_argmax, target_logits,
      target_hidden, target_continuation_hidden;
  DFlashDecodeViews views;
};

struct RoundState {
  RoundStateConfig config;
  std::optional<OrdinaryRoundBuffers> ordinary;
  StepRoundBuffers step;
  std::optional<MtpPrefillBuffers> mtp;
  std::optional<DFlashPrefillBuffers> dflash_prefill;
  std::optional<MtpDecodeBuffers> mtp_decode;
  std::optional<DFlashDecodeBuffers> dflash_decode;
};

// Resolves a complete layout against the persistent backing; the region
// refusals are those of LayoutRegion::resolve and TensorRegion::resolve.
RoundState bind_round_state(DeviceSpan backing, const RoundStateLayout& layout);

}  // namespace drelix::models::qwen3_5
