// One ordinary decode round: every row of a batch of decode-ready lanes
// feeds the last token of its ledger at its frontier and samples one token.
// The host side checks the rows, fills the pinned ingress record, runs the
// device body (one ingress upload, the forward, one egress download), waits
// once and books each row's token into its sequence, leaving the lanes
// pending. Scheduler thread; device work on the compute stream.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/arena.h"
#include "models/qwen3_5/program/decode/decode_graph_family.h"
#include "models/qwen3_5/program/decode/decode_io_records.h"
#include "models/qwen3_5/program/decode/pending_round.h"
#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/round_state_layout.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"
#include "ops/softmax_attention/causal_attention.h"

namespace drelix::models::qwen3_5 {

// The text forward of one round over the device ingress views: embedding,
// layers, head and sampling of `batch` rows into the egress token view, and
// the scatter of each row's final hidden into its destination state slot.
// Enqueues only.
using OrdinaryForward =
    std::function<void(std::int32_t batch, ops::CausalAttentionExecutionEnvelope envelope)>;

struct OrdinaryDecodeIo {
  OrdinaryDecodeIngress* host_ingress = nullptr;  // pinned
  OrdinaryDecodeEgress* host_egress = nullptr;    // pinned
  const OrdinaryRoundBuffers* device = nullptr;
  bool cuda_graphs = false;
  // The captured family the rounds replay when `cuda_graphs` is set.
  DecodeGraphFamily* graphs = nullptr;
};

// The device work of one round: upload the ingress record, the forward,
// download the egress record. std::logic_error "ordinary decode batch state
// is incomplete" for a batch outside [1, 8].
void ordinary_batch_body(const OrdinaryDecodeIo& io, cudaStream_t stream, std::int32_t batch,
                         ops::CausalAttentionExecutionEnvelope envelope, const OrdinaryForward& forward);

// Resets `arena` (every replay then finds the layout the capture saw) and
// captures the device work of one round of `batch` rows for `envelope`.
void capture_ordinary_decode_graph(const OrdinaryDecodeIo& io, cudaStream_t stream, DeviceArena& arena,
                                   std::int32_t batch, ops::CausalAttentionExecutionEnvelope envelope,
                                   const OrdinaryForward& forward, CudaGraphDefinition& out);

// The whole round for `lanes` with their remaining budgets. Refusals happen
// before any device work. With graphs the round replays the profile covering
// (rows, largest frontier) with that profile's envelope; the egress check after the wait books the rows
// before the offending one.
DecodeRoundOutput decode_ordinary_batch(RoundEnvironment& env, const OrdinaryDecodeIo& io,
                                        std::span<const std::uint32_t> lanes,
                                        std::span<const std::uint32_t> budgets, PhaseTimes* sink,
                                        const OrdinaryForward& forward);

}  // namespace drelix::models::qwen3_5
