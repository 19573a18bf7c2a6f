// The record a speculative decode round (MTP or DFlash) hands to
// TextContext::speculative_target_verify: one target pass over C = 1 + W
// columns per lane (the anchor then the W drafts), the acceptance of the
// drafts on the device, and the hidden state of each lane's last accepted
// column. Plain value of device tensors; B lanes in [1, 8].
#pragma once

#include "core/gdn_replay_layout.h"
#include "core/tensor.h"
#include "ops/sampling_config.h"

namespace drelix::models::qwen3_5::execution {

struct DFlashFeatureSink;

struct SpeculativeVerifyFrame {
  Tensor verify_ids;         // I32 [C, B]: anchor, then the drafts
  Tensor cache_positions;    // I32 [C, B]
  Tensor rope_positions;     // I32 [C, B]
  Tensor valid_columns;      // I32 [B]
  Tensor kv_rows;            // I32 [B]
  Tensor slots;              // I32 [B]: linear-attention state slots
  Tensor continuation_rows;  // I32 [B]: columns of the continuation-hidden matrix
  Tensor target_hidden;      // BF16 [H, C, B]
  Tensor target_logits;      // BF16 [V, C, B]
  Tensor target_argmax;      // I32 [C, B]
  Tensor drafts;             // I32 [W, B]
  Tensor current_extents;    // I32 [B]
  Tensor candidate_ids;      // I32 [16, W, B]: sparse proposals only
  Tensor proposal_q;         // FP32 [16, W, B]; data 0 selects the greedy acceptance
  Tensor round_lengths;      // I32 [B], updated in place
  Tensor round_anchors;      // I32 [B], updated in place
  Tensor licensed_tokens;    // I32 [C, B] out
  Tensor licensed_counts;    // I32 [B] out
  Tensor accepted;           // I32 [B] out: accepted drafts = the last accepted column
  Tensor accepted_hidden;    // BF16 [H, B] out
  const GdnReplayRecords* replay_records = nullptr;
  const ops::SamplingConfig* sampling_configs = nullptr;  // device rows, one per lane
  DFlashFeatureSink* feature_sink = nullptr;              // DFlash only
};

}  // namespace drelix::models::qwen3_5::execution
