/*
 * Binds one set of device resources to the callables a scheduler runs for ordinary decoding,
 * prompt prefill, resuming a fully reused prompt and, where their storage exists, MTP and DFlash
 * work. The text and MTP bodies here each build a short-lived TextContext over the same scratch
 * arena, so whatever must survive a reset is kept in the round state or the hidden-state tensors.
 * Decode and prefill leave a final hidden state in the destination slot's continuation row. A
 * resumed prompt samples from such a tail state and then hands the sampled token to the MTP bridge
 * on the device.
 */
#include "models/qwen3_5/program/decode/text/text_round_model.h"

#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/tensor_checks.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/execution/vision/vision_session.h"
#include "models/qwen3_5/program/program_config.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"
#include "ops/launcher/scalar.h"
#include "ops/launcher/scatter.h"
#include "ops/sampling/sample.h"

namespace drelix::models::qwen3_5 {
namespace {

// An empty MTP row also withholds the MTP cache from the context, so a caller that wants the MTP
// head must pass a row view. The start argument is the sequence position the context begins at.
std::unique_ptr<execution::TextContext> context(const TextRoundResources& r, std::uint32_t start,
                                                execution::PagedKVExecutionView mtp_row = {}) {
  return std::make_unique<execution::TextContext>(*r.device, *r.weights, *r.scratch, mtp_row, *r.text_kv,
                                                  mtp_row.empty() ? nullptr : r.backend_kv, *r.state_pool,
                                                  *r.io, r.prefill_hidden, r.prefill_chunk, start);
}

// Works on the first `batch` rows of the round buffers. Hidden states and logits are written there
// and not to scratch, which lets the arena be reset between the forward and the sampler.
void ordinary_forward(const TextRoundResources& r, std::int32_t domain, std::int32_t batch,
                      ops::CausalAttentionExecutionEnvelope envelope) {
  const OrdinaryRoundBuffers& o = *r.io->ordinary;
  const OrdinaryDecodeViews& v = o.views;
  const auto rows = [batch](const Tensor& t) { return t.slice(0, 0, batch); };
  const Tensor hidden = o.hidden.slice(1, 0, batch);
  const Tensor logits = o.logits.slice(1, 0, batch);
  auto text = context(r, 0);
  // Decode writes every row's state in place; a context left replaying
  // records would silently skip the state updates.
  text->set_gdn_state_action(execution::GdnStateAction::in_place, nullptr);
  r.scratch->reset();
  text->decode_ordinary(rows(v.token), rows(v.cache_position), rows(v.rope_position), rows(v.kv_row),
                        rows(v.linear_attention_source_slot), rows(v.linear_attention_destination_slot),
                        envelope, hidden, logits);
  const cudaStream_t stream = r.device->stream();
  // Row i's hidden column lands in the column of its destination slot: a row 2 whose destination
  // slot is 5 writes column 5. This keeps the hidden state beside the recurrent state the decode
  // just wrote.
  ops::scatter(hidden, rows(v.linear_attention_destination_slot), r.continuation_hidden, stream);
  r.scratch->reset();
  ops::sample(logits, rows(v.egress_token), domain, v.sampling, rows(v.cache_position), 1, *r.scratch,
              stream);
}

// Runs one prompt chunk for one lane. The KV rows are uploaded and the context is configured
// before the single prefill call, which picks the window form by whether the request has vision
// items and adds a feature sink when a draft context exists. Negative KV rows mean none is active
// and are refused.
PrefillPassResult prefill_pass(const TextRoundResources& r, const PrefillPassRequest& request) {
  if (request.kv_row < 0) throw std::logic_error("prefill sequence has no active KV execution row");
  upload_device_scalar(r.device->stream(), r.io->step.text_kv_row, request.kv_row);
  execution::PagedKVExecutionView mtp_row;
  if (r.backend_kv != nullptr && r.io->mtp) {
    // The MTP head fills the lane's MTP KV row beside the text model's.
    if (request.backend_kv_row < 0) throw std::logic_error("MTP prefill sequence has no active MTP KV row");
    upload_device_scalar(r.device->stream(), r.io->step.backend_kv_row, request.backend_kv_row);
    const Tensor& table = r.backend_kv->tables().table();
    // Takes the lane's column of the cache table as a flat view; being non-empty, it makes
    // context() attach the MTP cache.
    mtp_row = execution::PagedKVExecutionView{r.backend_kv,
                                              table.slice(1, request.backend_kv_row, 1).view({table.ne[0]})};
  }
  auto text = context(r, request.cursor, mtp_row);
  text->set_draft_window(static_cast<std::int32_t>(request.draft_extent));
  text->set_linear_attention_slots(request.slots.source, request.slots.destination);
  text->set_gdn_state_action(execution::GdnStateAction::in_place, nullptr);
  // Lane 3 reads the config three structs past the base address. Without the rows no config is
  // set, and the prefill stays greedy.
  if (r.sampling_rows.data != 0) {
    text->set_sampling_configs(reinterpret_cast<const ops::SamplingConfig*>(
        r.sampling_rows.data + std::uint64_t{request.lane} * sizeof(ops::SamplingConfig)));
  }
  // The destination slot's continuation row: the hidden state the lane's
  // state image continues from.
  const Tensor tail_row =
      r.continuation_hidden.data != 0
          ? r.continuation_hidden.slice(1, static_cast<std::int32_t>(request.slots.destination), 1)
          : Tensor{};
  // The context receives a pointer to tail_row, which is why that tensor is a local of the whole
  // function and stays alive through the prefill call below.
  if (request.stop) {
    text->set_rewrite_checkpoint(*request.stop,
                                 request.capture_hidden && tail_row.data != 0 ? &tail_row : nullptr);
  }
  // Text after a reused prefix that holds the prompt's vision items.
  if (request.vision == nullptr) text->set_rope_delta(request.rope_delta);
  execution::PrefillChunkResult result;
  if (r.masked_draft != nullptr) {
    // The draft context takes the target features of every prompt position,
    // vision tokens included, at their cache positions.
    execution::DFlashFeatureSink sink = make_dflash_prefill_sink(r, request);
    result =
        request.vision != nullptr
            ? text->prefill_multimodal_window(request.prompt->ids, request.prompt->positions,
                                              request.prompt->position_delta, request.cursor, request.count,
                                              *request.vision, request.final, sink)
            : text->prefill_text_window(request.tokens, request.cursor, request.count, request.final, sink);
  } else {
    result = request.vision != nullptr
                 ? text->prefill_multimodal_window(request.prompt->ids, request.prompt->positions,
                                                   request.prompt->position_delta, request.cursor,
                                                   request.count, *request.vision, request.final)
                 : text->prefill_text_window(request.tokens, request.cursor, request.count, request.final);
  }
  // Just the chunk that sampled ends the prompt, so earlier chunks leave the row alone. If that
  // chunk processed 37 tokens, the copied column is 36.
  if (result.sampled && tail_row.data != 0) {
    // The prompt's last hidden column is the continuation's tail hidden
    // state (a later prompt that resumes here bridges the MTP head from it).
    const Tensor last = r.prefill_hidden.slice(1, result.processed_tokens - 1, 1);
    CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(tail_row.data),
                               reinterpret_cast<const void*>(last.data), tail_row.bytes(),
                               cudaMemcpyDeviceToDevice, r.device->stream()));
  }
  return PrefillPassResult{static_cast<std::uint32_t>(result.processed_tokens), result.sampled,
                           PhaseTimes{result.submit_ns, result.wait_ns, result.post_ns}};
}

// The MTP head over one column: the bridge token at `position` with the
// target's hidden state there (see MtpBridgeRequest), into the AR hidden
// state; with a proposal, draft 0 and the autoregressive drafts after it.
void run_mtp_bridge(const TextRoundResources& r, const MtpBridgeRequest& request) {
  if (r.backend_kv == nullptr || !r.io->mtp || request.backend_kv_row < 0 || request.tail_hidden.data == 0) {
    throw std::logic_error("MTP bridge requires MTP storage");
  }
  const std::int32_t axes = request.multimodal_rope ? 3 : 1;
  const cudaStream_t stream = r.device->stream();
  upload_device_scalar(stream, r.io->step.backend_kv_row, request.backend_kv_row);
  const Tensor& table = r.backend_kv->tables().table();
  const execution::PagedKVExecutionView mtp_row{
      r.backend_kv, table.slice(1, request.backend_kv_row, 1).view({table.ne[0]})};
  auto text = context(r, request.position, mtp_row);
  const MtpPrefillBuffers& mtp = *r.io->mtp;
  r.scratch->reset();
  const Tensor ids = mtp.target_input_ids.slice(0, 0, 1);
  // A token sampled on the device may not be known to the host yet, so its 4 bytes are copied in
  // stream order; otherwise the host value is written.
  if (request.device_token != nullptr) {
    CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(ids.data),
                               reinterpret_cast<const void*>(request.device_token->data), 4,
                               cudaMemcpyDeviceToDevice, stream));
  } else {
    ops::set_i32_scalar(ids, static_cast<std::int32_t>(request.token), stream);
  }
  const std::uint32_t a = request.position;
  const Tensor position = mtp.target_positions.slice(0, 0, 1);
  ops::set_i32_scalar(position, checked_nonnegative(a, "MTP bridge position"), stream);
  const Tensor logits = execution::matrix_window(r.io->step.logits, 1);
  const auto draft = [&](std::uint32_t i) {
    return mtp.draft_tokens.slice(0, static_cast<std::int32_t>(i), 1);
  };
  const std::int32_t hidden = request.tail_hidden.ne[0];
  {
    const ArenaMark mark = r.scratch->mark();
    // These positions live in scratch, so the arena must not be reset between filling them and the
    // forward that reads them. Text prompts use one axis, multimodal ones three.
    const Tensor rope = r.scratch->allocate_tensor(DType::I32, {1, axes}, 256);
    for (std::int32_t i = 0; i < axes; ++i)
      ops::set_i32_scalar(rope.slice(1, i, 1).view({1}), request.rope[static_cast<std::size_t>(i)], stream);
    const Tensor first = draft(0);
    // The column at position a brings the extent to a + 1: position 99 gives {100, 100}. A draft
    // index of -1 asks for no proposal, so the pass only advances the MTP cache and the AR hidden
    // state.
    text->mtp_window_forward(ids, request.tail_hidden.view({hidden, 1}), position, {a + 1, a + 1},
                             mtp.ar_hidden, request.propose ? 0 : -1, &logits, &first, &rope,
                             request.input_embeddings);
  }
  if (!request.propose) return;
  const std::uint32_t c = request.draft_extent;
  // Tested after the early return because an extent of 0 is valid when nothing is proposed.
  if (c < 1 || c > static_cast<std::uint32_t>(mtp.draft_tokens.ne[0])) {
    throw std::logic_error("MTP bridge proposal extent is outside the configured window");
  }
  ops::set_i32_scalar(mtp.position, static_cast<std::int32_t>(a + 1), stream);
  // Draft 0 came from the bridge pass. With a = 99 and c = 3, step 1 feeds draft 0 at position 100
  // with extent 101 to make draft 1, and step 2 feeds draft 1 at position 101 with extent 102 to
  // make draft 2.
  for (std::uint32_t i = 1; i < c; ++i) {
    // Borrows column i of the prefill output as a temporary that survives the scratch reset. It
    // overwrites what a prompt chunk left there, so those columns must have been consumed before a
    // bridge proposes.
    const Tensor out = r.prefill_hidden.slice(1, static_cast<std::int32_t>(i), 1);
    r.scratch->reset();
    text->mtp_autoregressive_step(draft(i - 1), mtp.ar_hidden, mtp.position, {a + i + 1, a + i + 1}, out,
                                  logits, draft(i));
    CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(mtp.ar_hidden.data),
                               reinterpret_cast<const void*>(out.data), mtp.ar_hidden.bytes(),
                               cudaMemcpyDeviceToDevice, stream));
    ops::increment_i32_scalar(mtp.position, stream);
  }
}

// The first token of a prompt reused up to its end (see PromptEndRequest):
// sampled from the tail hidden state; an MTP lane then bridges the MTP head
// over the last position with the sampled token.
void resume_prompt_end(const TextRoundResources& r, const PromptEndRequest& request) {
  // Refused before anything is enqueued; the bridge's own check would come after the first token
  // was already sampled.
  if (request.backend_kv_row >= 0 && (r.backend_kv == nullptr || !r.io->mtp)) {
    throw std::logic_error("MTP bridge requires MTP storage");
  }
  {
    // This context starts just past the last token and has no MTP row. It is gone before the
    // bridge builds its own.
    auto text = context(r, static_cast<std::uint32_t>(request.tokens.size()));
    text->set_rope_delta(request.rope_delta);
    if (r.sampling_rows.data != 0) {
      text->set_sampling_configs(reinterpret_cast<const ops::SamplingConfig*>(
          r.sampling_rows.data + std::uint64_t{request.lane} * sizeof(ops::SamplingConfig)));
    }
    const Tensor hidden = request.tail_hidden.view({request.tail_hidden.ne[0], 1});
    text->resume_at_prompt_end(request.tokens, hidden);
  }
  if (request.backend_kv_row < 0) return;
  MtpBridgeRequest bridge;
  // Passing the step token's tensor lets the bridge use the sampled token without reading it back
  // to the host.
  bridge.device_token = &r.io->step.token;
  // The bridge covers the last prompt position: 100 tokens give 99. The token list must not be
  // empty, or the subtraction would wrap.
  bridge.position = static_cast<std::uint32_t>(request.tokens.size()) - 1;
  bridge.rope = request.rope;
  bridge.multimodal_rope = request.multimodal_rope;
  bridge.tail_hidden = request.tail_hidden;
  bridge.backend_kv_row = request.backend_kv_row;
  // With a draft extent of 0 the bridge still fills the MTP cache but returns before its extent
  // check.
  bridge.propose = request.draft_extent > 0;
  bridge.draft_extent = request.draft_extent;
  run_mtp_bridge(r, bridge);
}

}  // namespace

// Each callable made here captures a copy of the resource struct, whose pointers must stay valid
// as long as the model is used. Callables for a backend that is not configured keep their default
// value in RoundModel.
RoundModel make_text_round_model(const TextRoundResources& resources) {
  const std::int32_t domain = checked_tensor_dim(resources.public_token_domain);
  RoundModel model;
  model.ordinary = [resources, domain](std::int32_t batch, ops::CausalAttentionExecutionEnvelope envelope) {
    ordinary_forward(resources, domain, batch, envelope);
  };
  model.prefill = [resources](const PrefillPassRequest& request) { return prefill_pass(resources, request); };
  model.resume = [resources](const PromptEndRequest& request) { resume_prompt_end(resources, request); };
  // The maker also demands replay records, so an MTP setup lacking them fails here at build time
  // and not in the first round.
  if (resources.backend_kv != nullptr && resources.io->mtp_decode) {
    model.mtp = make_mtp_forward(resources);
    model.mtp_bridge = [resources](const MtpBridgeRequest& request) { run_mtp_bridge(resources, request); };
  }
  if (resources.masked_draft != nullptr) {
    model.dflash = make_dflash_forward(resources);
    model.dflash_append = make_dflash_append_forward(resources);
  }
  return model;
}

}  // namespace drelix::models::qwen3_5
