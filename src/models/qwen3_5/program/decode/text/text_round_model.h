// The rounds' model on the real text forward: the ordinary decode body
// (TextContext decode of every row, the scatter of each row's final hidden
// into its destination state slot's continuation row, sampling into the
// egress record) and the prefill pass (a TextContext prompt chunk on the
// lane's KV row and state slots, sampling the first token at the prompt end
// into the step token), and with the MTP head its rounds (verification, the
// MTP alignment pass and proposal steps). Built once per Program over its resources; the
// callables run on the scheduler thread and enqueue on the compute stream
// (the prefill pass waits for it, as the text prefill does).
#pragma once

#include <cstdint>

#include "core/arena.h"
#include "core/device.h"
#include "core/gdn_replay_layout.h"
#include "core/linear_attention_state.h"
#include "models/qwen3_5/execution/dflash_feature_sink.h"
#include "models/qwen3_5/execution/paged_kv_cache_pair.h"
#include "models/qwen3_5/execution/speculative/masked_draft_context.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "models/qwen3_5/program/round_state_layout.h"
#include "models/qwen3_5/program/transactions/program_rounds.h"

namespace drelix::models::qwen3_5 {

struct TextRoundResources {
  const CudaDevice* device = nullptr;
  const ModelWeights* weights = nullptr;
  DeviceArena* scratch = nullptr;
  const execution::PagedKVLayerCache* text_kv = nullptr;
  const execution::PagedKVLayerCache* backend_kv = nullptr;  // the MTP KV cache; null without MTP
  const GdnReplayRecords* replay_records = nullptr;          // speculative backends only
  const LinearAttentionStatePool* state_pool = nullptr;
  RoundState* io = nullptr;
  Tensor prefill_hidden;       // BF16 [hidden, chunk]: a prompt chunk's final hidden columns
  Tensor continuation_hidden;  // BF16 [hidden, state slots]: each slot's continuation row
  Tensor sampling_rows;        // the lanes' device SamplingConfig rows; data 0: greedy prefill
  std::int32_t prefill_chunk = 0;
  std::uint64_t public_token_domain = 0;
  std::int32_t max_context = 0;
  // DFlash and DFlash2: the draft context, the optimized-head choice and the
  // pinned DFlash ingress record; null otherwise.
  const execution::MaskedDraftContext* masked_draft = nullptr;
  bool optimized_head = false;
  DFlashDecodeIngress* dflash_ingress = nullptr;
};

// std::overflow_error "model dimension exceeds the Tensor integer domain"
// for a public token domain beyond int32.
// With an MTP KV cache the model also has the MTP round forward, and its
// prefill passes run the MTP head over every chunk.
RoundModel make_text_round_model(const TextRoundResources& resources);

// The device work of one MTP round between its record copies (see
// MtpForward); std::logic_error "MTP batch execution requires the MTP
// backend" without the MTP round state, cache or replay records.
MtpForward make_mtp_forward(const TextRoundResources& resources);

// The device work of a DFlash round and of a context append outside a
// round (see DFlashForward, DFlashAppendForward); std::logic_error "DFlash
// batch execution requires the DFlash backend" without the DFlash round
// state, the draft context or the replay records.
DFlashForward make_dflash_forward(const TextRoundResources& resources);
DFlashAppendForward make_dflash_append_forward(const TextRoundResources& resources);

// The feature sink of a prefill pass of a DFlash Program: uploads the pass's
// one-row ingress (the prefilling lane, its slots and Backend row), then
// hands each captured chunk to the draft context. std::logic_error "DFlash
// prefill controls are unavailable" without them.
execution::DFlashFeatureSink make_dflash_prefill_sink(const TextRoundResources& resources,
                                                      const PrefillPassRequest& request);

}  // namespace drelix::models::qwen3_5
