// One MTP decode round: every row verifies the drafts its sequence holds
// against the target model, keeps the accepted prefix plus one target token,
// and proposes the drafts of its next round with the model's MTP head. The
// host side checks the rows, fills the pinned ingress record, runs the
// device body (one ingress upload, the verification, the MTP alignment pass
// and proposal steps, one egress download), waits once, checks the egress
// record and leaves the lanes pending with the round's tokens; which of them
// a request keeps is applied by the pending-batch resolution. Scheduler
// thread; device work on the compute stream.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "models/qwen3_5/program/decode/decode_graph_family.h"
#include "models/qwen3_5/program/decode/decode_io_records.h"
#include "models/qwen3_5/program/decode/pending_round.h"
#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/round_state_layout.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"
#include "runtime/planning/decode_envelopes.h"

namespace drelix::models::qwen3_5 {

// The device work of one MTP round between the record copies, over the
// device ingress views: target verification with greedy acceptance into the
// egress tokens, then the MTP head's alignment pass and K proposal steps into
// the egress next drafts. Enqueues only.
using MtpForward =
    std::function<void(std::int32_t batch, std::uint32_t k, const MtpCausalAttentionEnvelopes&)>;

struct MtpDecodeIo {
  MtpDecodeIngress* host_ingress = nullptr;  // pinned
  MtpDecodeEgress* host_egress = nullptr;    // pinned
  const MtpDecodeBuffers* device = nullptr;
  bool cuda_graphs = false;
  DecodeGraphFamily* graphs = nullptr;  // the family the rounds replay when `cuda_graphs` is set
};

// Upload the ingress record, the forward, download the egress record.
// std::logic_error "MTP decode batch state is incomplete" for a batch outside
// [1, 8] or K outside [1, 5].
void mtp_decode_batch_body(const MtpDecodeIo& io, cudaStream_t stream, std::int32_t batch, std::uint32_t k,
                           const MtpCausalAttentionEnvelopes& envelopes, const MtpForward& forward);

// Resets `arena` and captures the device work of one round of `batch` rows.
void capture_mtp_decode_graph(const MtpDecodeIo& io, cudaStream_t stream, DeviceArena& arena,
                              std::int32_t batch, std::uint32_t k,
                              const MtpCausalAttentionEnvelopes& envelopes, const MtpForward& forward,
                              CudaGraphDefinition& out);

// The whole round for `lanes` with their remaining budgets. Refusals happen
// before any device work; the egress checks after the wait raise
// std::runtime_error "MTP batch returned invalid row metadata" (rows before
// the offending one are booked).
DecodeRoundOutput decode_mtp_batch(RoundEnvironment& env, const MtpDecodeIo& io,
                                   std::span<const std::uint32_t> lanes,
                                   std::span<const std::uint32_t> budgets, PhaseTimes* sink,
                                   const MtpForward& forward);

// The number of held drafts a row verifies: the smallest of the held count,
// K, the budget less the token the round always produces, and the room left
// before max_context.
std::uint32_t mtp_draft_extent(std::uint32_t held, std::uint32_t k, std::uint32_t budget,
                               std::uint32_t frontier, std::uint32_t max_context);

}  // namespace drelix::models::qwen3_5
