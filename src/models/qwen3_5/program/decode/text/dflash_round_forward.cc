// The device work of a DFlash round over the round state's DFlash frame:
// the features verified since each row's last round enter the draft
// context, the block draft head proposes K drafts per row, the target
// verifies them (greedy acceptance for DFlash, sparse for DFlash2) and its
// feature capture keeps the verified columns' features for the next round.
// Also the context append outside a round and the prefill feature sink.
// Enqueues only (the prefill pass waits, as every prefill pass does).
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/speculative/dflash_head.h"
#include "models/qwen3_5/execution/speculative/masked_draft_context.h"
#include "models/qwen3_5/execution/speculative/speculative_verify.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/program/decode/text/text_round_model.h"
#include "ops/launcher/prepare_ragged_prefix.h"
#include "ops/launcher/scalar.h"
#include "ops/sampling/speculative_round.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5 {
namespace {

execution::DraftAppendContext append_context(const TextRoundResources& r) {
  return {r.device->execution_device(), r.weights, r.scratch, r.io, r.masked_draft};
}

// Gathers the stored features of each row's positions [context frontier,
// frontier) and appends them to the draft context.
void append_pending(const TextRoundResources& r, std::int32_t rows, std::uint32_t k, std::int32_t lo,
                    std::int32_t hi) {
  const DFlashDecodeBuffers& d = *r.io->dflash_decode;
  const DFlashDecodeViews& v = d.views;
  const auto first = [rows](const Tensor& t) { return t.slice(0, 0, rows); };
  const Tensor& pending = r.masked_draft->pending_features();
  // A round verifies at most K + 1 columns, so with K = 4 a row has at most 5 features waiting.
  const auto columns = static_cast<std::int32_t>(k + 1);
  // The block lives in scratch, so the reset comes before its allocation, and nothing from an
  // earlier step may still be needed there.
  r.scratch->reset();
  const Tensor block = r.scratch->allocate_tensor(DType::BF16, {pending.ne[0], columns, rows}, 256);
  const Tensor positions = d.append_positions.slice(1, 0, rows);
  const Tensor counts = first(d.append_counts);
  // The per-row counts are worked out on the device from the two frontiers, so the host never sees
  // them and can give the append only the range lo to hi.
  ops::prepare_ragged_prefix(pending, first(v.lane), first(v.context_frontier), first(v.frontier), block,
                             positions, counts, r.device->stream());
  execution::append_masked_draft(append_context(r), block, positions, counts,
                                 first(v.linear_attention_destination_slot), first(v.backend_kv_row),
                                 {lo, hi});
}

void dflash_round(const TextRoundResources& r, std::int32_t batch, std::uint32_t window,
                  const execution::DFlashEnvelopes& envelopes, ops::CausalAttentionExecutionEnvelope target) {
  const DFlashDecodeBuffers& d = *r.io->dflash_decode;
  const DFlashDecodeViews& v = d.views;
  const cudaStream_t stream = r.device->stream();
  const auto k = static_cast<std::int32_t>(window);
  const auto rows = [batch](const Tensor& t) { return t.slice(0, 0, batch); };
  const auto lanes = [batch](const Tensor& t, std::int32_t axis) { return t.slice(axis, 0, batch); };

  // This append has to come first for two reasons: the proposal head works with a draft context
  // whose length is the row's frontier, and the target verification below writes new features into
  // the same pending store this reads. The range 0 to K + 1 covers rows with nothing waiting.
  append_pending(r, batch, window, 0, k + 1);

  execution::DFlashProposalFrame proposal;
  proposal.anchors = rows(v.token);
  proposal.context_lengths = rows(v.frontier);
  proposal.valid_columns = rows(v.window_columns);
  proposal.slots = rows(v.linear_attention_destination_slot);
  proposal.kv_rows = rows(v.backend_kv_row);
  proposal.block_ids = lanes(d.proposal_ids, 1);
  proposal.block_positions = lanes(d.proposal_positions, 1);
  proposal.drafts = lanes(d.proposal_draft_tokens, 1);
  // These two buffers are optional. When absent, the proposal keeps its default fields and the
  // verify frame below copies the same ones, so both steps work from the same setup.
  if (d.candidate_ids) proposal.candidate_ids = lanes(*d.candidate_ids, 2);
  if (d.sampled_proposal_q) proposal.proposal_q = lanes(*d.sampled_proposal_q, 2);
  proposal.sampling = v.sampling;
  const execution::DFlashHeadContext head{r.device->execution_device(),
                                          r.weights,
                                          r.scratch,
                                          r.masked_draft,
                                          static_cast<std::int32_t>(r.public_token_domain),
                                          r.optimized_head};
  execution::dflash_proposal_head(head, proposal, batch, k, envelopes);

  const Tensor verify_ids = lanes(d.target_verify_ids, 1);
  const Tensor positions = lanes(d.verify_cache_positions, 1);
  ops::speculative_prepare_verify_inputs(rows(v.token), proposal.drafts, rows(v.frontier),
                                         rows(v.draft_extent), verify_ids, positions, stream);
  execution::TextContext text(*r.device, *r.weights, *r.scratch, execution::PagedKVExecutionView{},
                              *r.text_kv, nullptr, *r.state_pool, *r.io, r.prefill_hidden, r.prefill_chunk,
                              0);
  execution::DFlashFeatureSink sink;
  // Features are stored by lane, not by batch row, since a lane may sit in another row next round;
  // append_pending finds them again by the same lane index.
  sink.batch_features = &r.masked_draft->pending_features();
  sink.batch_indices = rows(v.lane);
  sink.batch_counts = rows(v.round_length);
  sink.batch_width = k + 1;
  sink.batch_rows = batch;
  sink.layers = r.weights->model->config.draft->target_layer_ids;
  TraceRange range(TraceMessage::DecodeDflashTarget, TraceCategory::Dflash,
                   static_cast<std::uint64_t>((k + 1) * batch));
  execution::SpeculativeVerifyFrame frame;
  frame.verify_ids = verify_ids;
  frame.cache_positions = positions;
  frame.rope_positions = lanes(v.rope_position, 1);
  // Rows share a width of K + 1 columns, but only this many count for each row; the feature sink
  // gets the same counts.
  frame.valid_columns = rows(v.round_length);
  frame.kv_rows = rows(v.kv_row);
  // The target uses the source slot and its continuation hidden goes by destination slot; the
  // draft side above uses the destination slot throughout.
  frame.slots = rows(v.linear_attention_source_slot);
  frame.continuation_rows = rows(v.linear_attention_destination_slot);
  frame.target_hidden = lanes(d.target_hidden, 2);
  frame.target_logits = lanes(d.target_logits, 2);
  frame.target_argmax = lanes(d.target_argmax, 1);
  frame.drafts = proposal.drafts;
  frame.current_extents = rows(v.draft_extent);
  frame.candidate_ids = proposal.candidate_ids;
  frame.proposal_q = proposal.proposal_q;
  // Despite the field's name this is the row's frontier; the number of columns in the round went
  // into valid_columns above.
  frame.round_lengths = rows(v.frontier);
  frame.round_anchors = rows(v.token);
  frame.licensed_tokens = lanes(v.egress_tokens, 1);
  frame.licensed_counts = rows(v.produced);
  frame.accepted = rows(v.accepted);
  frame.accepted_hidden = lanes(d.target_continuation_hidden, 1);
  frame.replay_records = r.replay_records;
  frame.sampling_configs = v.sampling;
  frame.feature_sink = &sink;
  // Drafts, verify ids and positions sit in the round's own buffers, so this reset does not drop
  // them.
  r.scratch->reset();
  text.speculative_target_verify(r.continuation_hidden, frame, target);
}

// Tests io before looking inside it. The factories run this once, so the forwards they return do
// not check again.
void require_dflash(const TextRoundResources& r) {
  if (r.io == nullptr || !r.io->dflash_decode || r.masked_draft == nullptr || r.replay_records == nullptr) {
    throw std::logic_error("DFlash batch execution requires the DFlash backend");
  }
}

}  // namespace

// The closure copies the resource struct, but the pointers in it are shared, so the device,
// scratch, buffers and draft context must outlive the returned forward.
DFlashForward make_dflash_forward(const TextRoundResources& resources) {
  require_dflash(resources);
  return [resources](std::int32_t batch, std::uint32_t k, const execution::DFlashEnvelopes& envelopes,
                     ops::CausalAttentionExecutionEnvelope target) {
    dflash_round(resources, batch, k, envelopes, target);
  };
}

// Runs the append alone, with the caller giving the range of waiting columns; it needs the same
// backend setup as the full round, replay records included.
DFlashAppendForward make_dflash_append_forward(const TextRoundResources& resources) {
  require_dflash(resources);
  return [resources](std::int32_t rows, std::uint32_t k, std::int32_t lo, std::int32_t hi) {
    append_pending(resources, rows, k, lo, hi);
  };
}

// Fills row 0 of the ingress for one prefill pass and returns a sink whose consumer appends each
// delivered feature block to the draft context.
execution::DFlashFeatureSink make_dflash_prefill_sink(const TextRoundResources& r,
                                                      const PrefillPassRequest& request) {
  if (r.masked_draft == nullptr || r.dflash_ingress == nullptr || r.io == nullptr || !r.io->dflash_decode ||
      !r.io->dflash_prefill) {
    throw std::logic_error("DFlash prefill controls are unavailable");
  }
  // Each pass uploads its own one-row ingress: a round between two passes
  // rewrites the device record, and the sink reads row 0 of it.
  DFlashDecodeIngress& in = *r.dflash_ingress;
  reset_dflash_ingress(in);
  in.lane[0] = static_cast<std::int32_t>(request.lane);
  in.linear_attention_source_slot[0] = static_cast<std::int32_t>(request.slots.source);
  in.linear_attention_destination_slot[0] = static_cast<std::int32_t>(request.slots.destination);
  in.backend_kv_row[0] = request.backend_kv_row;
  const cudaStream_t stream = r.device->stream();
  const DFlashDecodeBuffers& d = *r.io->dflash_decode;
  // The copy is queued ahead of the appends that read these slots and rows, so the host record
  // must stay unchanged until it has run.
  CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(d.ingress.address), &in, sizeof(DFlashDecodeIngress),
                             cudaMemcpyHostToDevice, stream));
  execution::DFlashFeatureSink sink;
  sink.prefill_features = &r.masked_draft->prefill_features();
  sink.prefill_positions = &r.masked_draft->prefill_positions();
  sink.layers = r.weights->model->config.draft->target_layer_ids;
  const TextRoundResources resources = r;
  // The consumer runs after this call returns, so it holds its own copy of the resources. It
  // ignores the last flag.
  sink.consumer = [resources](const Tensor& features, const Tensor& positions, bool) {
    const auto n = features.ne[1];
    const Tensor& produced = resources.io->dflash_prefill->produced_count;
    const DFlashDecodeViews& v = resources.io->dflash_decode->views;
    // The count is set on the stream before the append that reads it. A block of 512 columns gives
    // count 512 and the range 512 to 512, as the host knows the exact size here.
    ops::set_i32_scalar(produced, n, resources.device->stream());
    // The views add a batch axis of one row, matching the row 0 slices of the ingress.
    execution::append_masked_draft(
        append_context(resources), features.view({features.ne[0], n, 1}), positions.view({n, 1}), produced,
        v.linear_attention_destination_slot.slice(0, 0, 1), v.backend_kv_row.slice(0, 0, 1), {n, n});
  };
  return sink;
}

}  // namespace drelix::models::qwen3_5
