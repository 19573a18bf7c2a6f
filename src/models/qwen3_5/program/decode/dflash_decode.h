// One DFlash (or DFlash2) decode round: every row first appends to the
// draft context the target features of the positions verified since its
// last round, the block draft head proposes K drafts per row, and the
// target verifies them, keeping the accepted prefix plus one target token
// and storing the verified columns' features for the next round. The host
// side checks the rows, fills the pinned ingress record, runs the device
// body (one ingress upload, the device work, one egress download), waits
// once, checks the egress record and leaves the lanes pending with the
// round's tokens. Also the append of committed features outside a round
// (rows that end). Scheduler thread; device work on the compute stream.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "models/qwen3_5/execution/speculative/dflash_head.h"
#include "models/qwen3_5/program/decode/decode_graph_family.h"
#include "models/qwen3_5/program/decode/decode_io_records.h"
#include "models/qwen3_5/program/decode/pending_round.h"
#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/round_state_layout.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"
#include "ops/softmax_attention/causal_attention.h"

namespace drelix::models::qwen3_5 {

// The device work of one round between the record copies, over the device
// ingress views of the first `batch` rows. Enqueues only.
using DFlashForward =
    std::function<void(std::int32_t batch, std::uint32_t k, const execution::DFlashEnvelopes&,
                       ops::CausalAttentionExecutionEnvelope target)>;
// The device work of an append outside a round after its ingress upload:
// the stored features of each row's positions [context frontier, frontier)
// into the draft context, for count range {lo, hi}. Enqueues only.
using DFlashAppendForward =
    std::function<void(std::int32_t rows, std::uint32_t k, std::int32_t lo, std::int32_t hi)>;

struct DFlashDecodeIo {
  DFlashDecodeIngress* host_ingress = nullptr;  // pinned
  DFlashDecodeEgress* host_egress = nullptr;    // pinned
  const DFlashDecodeBuffers* device = nullptr;
  DFlashForward forward;
  DFlashAppendForward append;
  bool cuda_graphs = false;
  DecodeGraphFamily* graphs = nullptr;  // the family the rounds replay when `cuda_graphs` is set
};

// Zero tokens and rows, the greedy default sampling record in every row:
// the form an append or a materialization starts from.
void reset_dflash_ingress(DFlashDecodeIngress& ingress);

// Upload the ingress record, the forward, download the egress record.
// std::logic_error "DFlash decode batch state is incomplete" for a batch
// outside [1, 8] or K outside [1, 15].
void dflash_decode_batch_body(const DFlashDecodeIo& io, cudaStream_t stream, std::int32_t batch,
                              std::uint32_t k, const execution::DFlashEnvelopes& envelopes,
                              ops::CausalAttentionExecutionEnvelope target);

// Resets `arena` (every replay then finds the layout the capture saw) and
// captures the device work of one round of `batch` rows.
void capture_dflash_decode_graph(const DFlashDecodeIo& io, cudaStream_t stream, DeviceArena& arena,
                                 std::int32_t batch, std::uint32_t k,
                                 const execution::DFlashEnvelopes& envelopes,
                                 ops::CausalAttentionExecutionEnvelope target, CudaGraphDefinition& out);

// The target verification's envelope of a graph profile whose last context
// position is `last`: [1, min(last + k + 1, max_context)].
ops::CausalAttentionExecutionEnvelope dflash_graph_target_envelope(std::uint32_t last, std::uint32_t k,
                                                                   std::uint32_t max_context);

// The whole round for `lanes` with their remaining budgets. Refusals happen
// before any device work. With graphs the round replays the profile covering
// (rows, largest frontier) with that profile's envelopes; the egress checks after the wait raise
// std::runtime_error "DFlash batch returned invalid row metadata".
DecodeRoundOutput decode_dflash_batch(RoundEnvironment& env, const DFlashDecodeIo& io,
                                      std::span<const std::uint32_t> lanes,
                                      std::span<const std::uint32_t> budgets, PhaseTimes* sink);

// Appends, for each row, the stored target features of positions
// [context frontier, context frontier + count) (count 1..K + 1) to the draft
// context. Every row is checked before the upload; enqueues only.
void append_dflash_context(RoundEnvironment& env, const DFlashDecodeIo& io,
                           std::span<const std::uint32_t> lanes,
                           std::span<const std::uint32_t> context_frontiers,
                           std::span<const std::uint32_t> counts);

}  // namespace drelix::models::qwen3_5
