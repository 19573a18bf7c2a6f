// The device work of an MTP round over the round state's MTP frame: the
// target verifies each row's anchor and drafts with greedy acceptance, the
// next round's inputs are derived on the device, and the MTP head runs its
// alignment pass over the kept columns and K proposal steps. Enqueues only,
// so a graph can capture it.
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/speculative/speculative_verify.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/program/decode/text/text_round_model.h"
#include "ops/launcher/mtp_round.h"
#include "ops/sampling/speculative_round.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5 {
namespace {

// Runs the stages in the order their data needs: verification yields the accepted counts and
// target hidden states, the preparation step turns them into MTP inputs, and each proposal step
// feeds on the one before. A window of k takes k + 1 envelopes: index 0 for the target, 1 for the
// alignment pass and j + 1 for proposal step j, so k = 3 uses 0 to 3.
void mtp_round(const TextRoundResources& r, std::int32_t batch, std::uint32_t window,
               const MtpCausalAttentionEnvelopes& envelopes) {
  const MtpDecodeBuffers& m = *r.io->mtp_decode;
  const MtpDecodeViews& v = m.views;
  const cudaStream_t stream = r.device->stream();
  const auto k = static_cast<std::int32_t>(window);
  const std::int32_t h = m.ar_hidden.ne[0];
  // The first `batch` rows of a per-row view, and of the row axis of a plane.
  const auto rows = [batch](const Tensor& t) { return t.slice(0, 0, batch); };
  const auto lanes = [batch](const Tensor& t, std::int32_t axis) { return t.slice(axis, 0, batch); };
  // Column j of a row-pitched [B, S] matrix as the [1, batch] of a step.
  const auto step = [batch](const Tensor& t, std::int32_t j) { return t.slice(1, j, 1).slice(0, 0, batch); };

  // The MTP row view is empty because the batched MTP calls take their KV rows from backend_kv_row
  // instead of one row fixed in the context.
  execution::TextContext text(*r.device, *r.weights, *r.scratch, execution::PagedKVExecutionView{},
                              *r.text_kv, r.backend_kv, *r.state_pool, *r.io, r.prefill_hidden,
                              r.prefill_chunk, 0);
  const Tensor verify_ids = lanes(m.verify_ids, 1);
  const Tensor positions = lanes(m.target_positions, 1);
  const Tensor target_hidden = lanes(m.target_hidden, 2);
  // Results that outlive a stage sit in the frame's own tensors, so scratch can be emptied between
  // stages.
  r.scratch->reset();
  ops::speculative_prepare_verify_inputs(rows(v.token), lanes(v.drafts, 1), rows(v.frontier),
                                         rows(v.draft_extent), verify_ids, positions, stream);
  {
    TraceRange range(TraceMessage::DecodeMtpTarget, TraceCategory::Mtp, (k + 1) * batch);
    execution::SpeculativeVerifyFrame frame;
    frame.verify_ids = verify_ids;
    frame.cache_positions = positions;
    frame.rope_positions = lanes(v.rope_position, 1);
    frame.valid_columns = rows(v.round_length);
    frame.kv_rows = rows(v.kv_row);
    frame.slots = rows(v.linear_attention_source_slot);
    frame.continuation_rows = rows(v.linear_attention_destination_slot);
    frame.target_hidden = target_hidden;
    frame.target_logits = lanes(m.target_logits, 2);
    frame.target_argmax = lanes(m.target_argmax, 1);
    frame.drafts = lanes(v.drafts, 1);
    frame.current_extents = rows(v.draft_extent);
    // The frontier goes in here, while the per-row column counts in v.round_length went to
    // valid_columns above; the similar names must not be swapped.
    frame.round_lengths = rows(v.frontier);
    frame.round_anchors = rows(v.token);
    frame.licensed_tokens = lanes(v.egress_tokens, 1);
    frame.licensed_counts = rows(v.produced);
    frame.accepted = rows(v.accepted);
    frame.accepted_hidden = lanes(m.target_continuation_hidden, 1);
    frame.replay_records = r.replay_records;
    frame.sampling_configs = v.sampling;
    text.speculative_target_verify(r.continuation_hidden, frame, envelopes[0]);
  }
  // Declared at function scope, so this range also covers the preparation step and the alignment
  // pass; the verification range closed with its block.
  TraceRange range(TraceMessage::DecodeMtpDraft, TraceCategory::Mtp, k * batch);
  const Tensor alignment_ids = lanes(m.alignment_ids, 1);
  ops::mtp_prepare_next_round(verify_ids, rows(v.token), rows(v.accepted), rows(v.frontier),
                              rows(v.remaining_budget), rows(v.produced), rows(v.rope_delta), alignment_ids,
                              rows(v.next_draft_count), rows(m.ar_positions), rows(m.ar_rope_positions),
                              rows(m.ar_valid_columns), r.max_context, stream);
  const Tensor alignment_hidden = lanes(m.alignment_hidden, 2);
  r.scratch->reset();
  // Reuses the target's hidden states and positions from verification. The produced counts stand
  // where the later steps pass ar_valid_columns, limiting each row to the columns it kept.
  text.mtp_decode_batch(alignment_ids, target_hidden, positions, lanes(v.rope_position, 1), rows(v.produced),
                        rows(v.backend_kv_row), envelopes[1], alignment_hidden);
  const Tensor ar_hidden = lanes(m.ar_hidden, 1);
  const Tensor next_hidden = lanes(m.next_hidden, 1);
  const Tensor logits = lanes(m.proposal_logits, 1);
  // Rows accept different numbers of drafts, so the column that seeds the proposals is picked per
  // row by its accepted count.
  ops::speculative_select_accepted_hidden(alignment_hidden, rows(v.accepted), ar_hidden, stream);
  r.scratch->reset();
  text.mtp_proposal_batch(ar_hidden, logits, step(v.next_drafts, 0).view({batch}));
  // Draft 0 is already made, so k = 1 skips the loop. With k = 3, step 1 feeds draft 0 with AR
  // column 0 and envelope 2 to get draft 1, and step 2 feeds draft 1 with AR column 1 and envelope
  // 3 to get draft 2.
  for (std::int32_t j = 1; j < k; ++j) {
    r.scratch->reset();
    text.mtp_decode_batch(step(v.next_drafts, j - 1).view({1, batch}), ar_hidden.view({h, 1, batch}),
                          step(m.ar_positions, j - 1).view({1, batch}),
                          step(m.ar_rope_positions, j - 1).view({1, batch}),
                          step(m.ar_valid_columns, j - 1).view({batch}), rows(v.backend_kv_row),
                          envelopes[static_cast<std::size_t>(j) + 1], next_hidden.view({h, 1, batch}));
    r.scratch->reset();
    text.mtp_proposal_batch(next_hidden, logits, step(v.next_drafts, j).view({batch}));
    // The decode step reads ar_hidden and writes next_hidden, so the result is copied back for the
    // next step. Stream order places the copy after the proposal without a host wait.
    CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(ar_hidden.data),
                               reinterpret_cast<const void*>(next_hidden.data), next_hidden.bytes(),
                               cudaMemcpyDeviceToDevice, stream));
  }
}

}  // namespace

MtpForward make_mtp_forward(const TextRoundResources& resources) {
  if (resources.io == nullptr || !resources.io->mtp_decode || resources.backend_kv == nullptr ||
      resources.replay_records == nullptr) {
    throw std::logic_error("MTP batch execution requires the MTP backend");
  }
  // The closure copies the resource struct but not what its pointers name, so those objects must
  // outlive it.
  return [resources](std::int32_t batch, std::uint32_t k, const MtpCausalAttentionEnvelopes& envelopes) {
    mtp_round(resources, batch, k, envelopes);
  };
}

}  // namespace drelix::models::qwen3_5
