// The block draft heads: DFlash drafts all W tokens of a lane (W 1..15) in
// one pass over a masked block (the lane's anchor, then W mask tokens)
// through its draft layers, which attend to the masked draft context and to
// the block itself; one head pass over the W mask columns gives the drafts.
// DFlash2 wraps each layer in dynamic grouped convolutions, fuses the
// per-head norm with RoPE, runs every layer with sliding-window attention
// and picks drafts with a candidate selector that also records the sampled
// proposal probabilities of each position.
//
// Scheduler thread; enqueues on the context's stream; the arena is reset at
// the start and the end of a proposal.
#pragma once

#include <array>
#include <cstdint>

#include "core/arena.h"
#include "core/device.h"
#include "core/tensor.h"
#include "models/qwen3_5/execution/speculative/masked_draft_context.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "ops/sampling_config.h"
#include "ops/softmax_attention/causal_attention.h"

namespace drelix::models::qwen3_5::execution {

// The attention envelopes of the draft passes (sliding layers, full layers)
// and the column-count range of a round's context append, as
// make_graph_frontier_window gives them.
using DFlashEnvelopes = std::array<ops::CausalAttentionExecutionEnvelope, 3>;

// The per-lane round-state inputs and outputs of one proposal (the first B
// entries of each buffer).
struct DFlashProposalFrame {
  Tensor anchors;                                 // I32 [B]
  Tensor context_lengths;                         // I32 [B]: the draft context holds positions [0, length)
  Tensor valid_columns;                           // I32 [B]
  Tensor slots;                                   // I32 [B]: the lanes' local rings
  Tensor kv_rows;                                 // I32 [B]: the lanes' Full KV rows
  Tensor block_ids;                               // I32 [W + 1, B] out
  Tensor block_positions;                         // I32 [W + 1, B] out
  Tensor drafts;                                  // I32 [W, B] out
  Tensor candidate_ids;                           // DFlash2: I32 [top-k, W, B] out
  Tensor proposal_q;                              // DFlash2: FP32 [top-k, W, B] out
  const ops::SamplingConfig* sampling = nullptr;  // DFlash2: B device records
};

struct DFlashHeadContext {
  ExecutionDevice device;
  const ModelWeights* weights = nullptr;
  DeviceArena* arena = nullptr;
  const MaskedDraftContext* draft = nullptr;
  std::int32_t token_domain = 0;  // public tokens: the only ids ever drafted
  bool optimized_head = false;    // draft with the optimized proposal head
};

// Writes W drafts per lane for B lanes (1..8). Refusals before any device
// work: std::logic_error "masked draft schedule requires its weights and
// state", "optimized DFlash proposal head is unavailable"; DFlash2:
// std::invalid_argument "DFlash2: fused norm/RoPE requires epsilon=1e-6 and
// theta=1e7"; std::invalid_argument "DFlash proposal batch is invalid" for
// B or W out of range.
void dflash_proposal_head(const DFlashHeadContext& context, const DFlashProposalFrame& frame,
                          std::int32_t batch, std::int32_t window, const DFlashEnvelopes& envelopes);

// The arena bytes of a proposal of B lanes and W drafts within the
// envelopes (with the full head when the optimized one is selected but
// absent).
std::uint64_t dflash_proposal_workspace(const ModelWeights& weights, std::int32_t batch, std::int32_t window,
                                        const DFlashEnvelopes& envelopes, bool optimized_head);

}  // namespace drelix::models::qwen3_5::execution
