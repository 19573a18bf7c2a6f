// What the round code of a Program works on: its sequence storage, its
// device and the fixed figures of its plan. The Program builds one at
// construction; the decode, prefill and commit functions take it by
// reference. Scheduler thread only.
#pragma once

#include <cstdint>

#include "core/arena.h"
#include "core/device.h"
#include "models/qwen3_5/execution/vision_workspace_plan.h"
#include "models/qwen3_5/program/decode/decode_io_records.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_replay.h"

namespace drelix::models::qwen3_5 {

struct DFlashDecodeIo;

// What the resolution of a speculative round reads beside the storage: the
// round's host egress record, its device target frame and the state fold.
// Owned by the Program; bound once.
struct SpeculativeRoundFrame {
  const ops::GdnReplayFoldPlan* fold = nullptr;
  // The host egress tokens (row r's tokens start at r x (K + 1)) and, for
  // MTP, the whole host egress record with the next drafts.
  const std::int32_t* tokens = nullptr;
  const MtpDecodeEgress* mtp_egress = nullptr;
  Tensor target_hidden;        // BF16 [hidden, K + 1, B]: the round's target hidden columns
  Tensor selectors;            // I32 [B] device: the hidden column kept per row
  Tensor selected_hidden;      // BF16 [hidden, B]
  Tensor destination_slots;    // I32 [B]: the round ingress's destination slots
  Tensor continuation_hidden;  // BF16 [hidden, state slots]
};

struct RoundEnvironment {
  SequenceStorage* storage = nullptr;
  const CudaDevice* device = nullptr;
  std::uint32_t prefill_chunk = 0;
  std::uint32_t max_context = 0;
  std::uint64_t public_token_domain = 0;
  std::uint32_t draft_window = 0;                      // K of the speculative backends; 0 for ordinary rounds
  const SpeculativeRoundFrame* speculative = nullptr;  // speculative backends only
  const DFlashDecodeIo* dflash = nullptr;              // DFlash and DFlash2 only
  // Device records the lanes' sampling reads: one SamplingConfig per lane
  // and one I32 count column of the public token domain per lane; absent
  // (data 0) in a Program that does not generate.
  Tensor sampling_rows;
  Tensor token_counts;
  Tensor step_rope_delta;          // the one-row step's RoPE delta scalar (I32 [1])
  DeviceArena* scratch = nullptr;  // the Program's scratch arena
  // The start-up vision request workspace; null without the encoder.
  const execution::VisionRequestWorkspace* vision_workspace = nullptr;
  // The encoder and the device workspace its offsets count from; null and
  // empty without the encoder.
  const VisionConfig* vision_config = nullptr;
  const VisionWeights* vision_weights = nullptr;
  DeviceSpan vision_span;

  std::uint32_t lane_count() const { return storage->config().lanes; }
  DecodeBackend decode_backend() const { return storage->config().decode_backend; }
};

// The Main KV execution row of a sequence's live, active bundle; -1 when its
// binding went stale.
std::int32_t main_kv_row(const SequenceStorage& storage, const PrivateContinuation& c);

// The Backend (MTP) KV execution row of a sequence's live, active bundle;
// -1 when it has none or its binding went stale.
std::int32_t backend_kv_row(const SequenceStorage& storage, const PrivateContinuation& c);

// Every token must lie in [0, domain): std::overflow_error "model dimension
// exceeds the Tensor integer domain" for a domain beyond int32,
// std::runtime_error "target returned a token outside the public token
// domain" otherwise.
void check_public_tokens(const RoundEnvironment& env, const std::int32_t* tokens, std::uint64_t count);

}  // namespace drelix::models::qwen3_5
