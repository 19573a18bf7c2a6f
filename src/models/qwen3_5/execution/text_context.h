// TextContext: the execution context of the Qwen3.5 text model for one call
// of the program's execution code: one prompt chunk, one ordinary decode
// step, or one target verification batch. It binds by reference the device,
// the bound weights, the scratch arena, the paged KV caches, the
// linear-attention state pool and the RoundState buffers, and owns nothing:
// every scratch plane comes from the arena and is gone when the arena is
// rewound or reset. Callers build one on the stack per call, configure it
// with the setters and run one entry operation; each entry puts its per-call
// bindings back on every exit.
//
// Used by one thread (the scheduler thread) for one call. Entry operations
// enqueue on the device's compute stream; only prefill waits for it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/arena.h"
#include "core/device.h"
#include "core/gdn_replay_layout.h"
#include "core/linear_attention_state.h"
#include "models/qwen3_5/execution/dflash_feature_sink.h"
#include "models/qwen3_5/execution/layer_env.h"
#include "models/qwen3_5/execution/paged_kv_cache_pair.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "models/qwen3_5/program/round_state_layout.h"
#include "ops/sampling_config.h"
#include "ops/softmax_attention/causal_attention.h"

namespace drelix::models::qwen3_5::execution {

struct SpeculativeVerifyFrame;
struct MtpVisualOverlap;
class VisionSession;

// The whole prompt and the chunk start of a text prefill call.
struct TextPromptWindow {
  std::span<const std::int32_t> prompt;
  std::uint32_t start = 0;
};

// What a multimodal prefill learns of the chunk [a, a + n) from the prompt's
// vision session: its length as capped at the next item, and the item it
// overlaps, if any: the item's token positions (sorted prompt positions,
// one per output row) and its encoder output BF16 [hidden, rows].
struct MultimodalChunk {
  std::uint32_t length = 0;
  std::span<const std::int32_t> item_positions;
  Tensor item_output;
};
using MultimodalChunkSource = std::function<MultimodalChunk(std::uint32_t a, std::uint32_t n)>;

// The whole prompt of a multimodal prefill call: its ids (N), its MRoPE
// positions (3 x N, plane-major: temporal, height, width), where its vision
// items come from, the chunk start and the prompt's RoPE delta.
struct MultimodalPromptWindow {
  std::span<const std::int32_t> prompt;
  std::span<const std::int32_t> positions;
  MultimodalChunkSource chunks;
  std::uint32_t start = 0;
  std::int32_t rope_delta = 0;
};

struct PrefillChunkResult {
  std::int32_t processed_tokens = 0;
  bool sampled = false;
  std::uint64_t submit_ns = 0;
  std::uint64_t wait_ns = 0;
  std::uint64_t post_ns = 0;
};

// How the MTP layer's columns pair with the prompt over a chunk: hidden
// column i (position start + i) with the token at shifted_start + i; the
// last pairs with the sampled token when the chunk reaches the prompt end.
struct MtpAlignmentWindow {
  std::uint32_t start = 0;
  std::uint32_t cache_start = 0;
  std::uint32_t shifted_start = 0;
  std::uint32_t count = 0;
  bool reaches_prompt_end = false;
};

// std::invalid_argument "MTP alignment window is outside the prompt" for
// count 0, start at or beyond the prompt length, or a count beyond it.
MtpAlignmentWindow mtp_alignment_window(std::uint32_t prompt_length, std::uint32_t start,
                                        std::uint32_t count);
// How many of the window's MTP ids come from the prompt: all but a last one
// that pairs with the token sampled at the prompt end (0 for a one-token
// final chunk).
std::uint32_t mtp_shifted_upload_count(const MtpAlignmentWindow& window);

class TextContext {
 public:
  // Refusals (std::invalid_argument), in order: "TextContext effective
  // prefill chunk must fit positive int32", "MTP TextContext requires MTP
  // round state", "TextContext Linear Attention slots are invalid" (a pool
  // without slots), "MTP state requires selected MTP parameters".
  TextContext(const CudaDevice& device, const ModelWeights& weights, DeviceArena& arena,
              PagedKVExecutionView mtp_kv_row, const PagedKVLayerCache& text_kv,
              const PagedKVLayerCache* backend_kv, const LinearAttentionStatePool& state_pool, RoundState& io,
              const Tensor& final_hidden_output, std::int32_t prefill_chunk, std::uint32_t start_position);
  TextContext(const TextContext&) = delete;
  TextContext& operator=(const TextContext&) = delete;

  // Both in [0, slot count), else "TextContext Linear Attention slots are
  // invalid".
  void set_linear_attention_slots(std::uint32_t source, std::uint32_t destination);
  // replay_record exactly when records are given, else "TextContext GDN
  // state action has inconsistent records".
  void set_gdn_state_action(GdnStateAction action, const GdnReplayRecords* records);
  // Per-lane sampling of the token that ends a prompt (device array); null
  // samples greedily.
  void set_sampling_configs(const ops::SamplingConfig* configs) { sampling_configs_ = configs; }
  void set_draft_window(std::int32_t tokens) { draft_window_ = tokens; }
  // The prompt's RoPE delta for a text pass that continues a prompt after
  // its vision items (their prefix was reused): its tokens rotate at their
  // cache positions plus the delta. A pass from position 0 clears it.
  void set_rope_delta(std::int32_t delta) { rope_delta_ = delta; }
  // A prefill that reaches `position` stops there and copies the final hidden
  // column before it into `hidden_output` (BF16 [hidden, 1]); -1 for none.
  void set_rewrite_checkpoint(std::int64_t position, const Tensor* hidden_output) {
    rewrite_checkpoint_position_ = position;
    rewrite_checkpoint_hidden_output_ = hidden_output;
  }

  // Runs min(length, effective chunk) prompt tokens from `start` (stopping at
  // a rewrite checkpoint), filling the Text KV cache and the destination
  // slot's state; with `sample` and the whole length covered, the last
  // token's logits go to "step logits" and the sampled (or argmax) token to
  // "step token". Waits for the stream. std::invalid_argument "text prefill
  // chunk is outside the prompt" for start >= prompt length, length 0 or a
  // length beyond the prompt.
  PrefillChunkResult prefill_text_window(std::span<const std::int32_t> prompt, std::uint32_t start,
                                         std::uint32_t length, bool sample);
  // The same, handing the chunk's target features to the sink's consumer.
  PrefillChunkResult prefill_text_window(std::span<const std::int32_t> prompt, std::uint32_t start,
                                         std::uint32_t length, bool sample, DFlashFeatureSink& sink);
  // A prompt with vision items: the chunk also ends where the next item
  // starts, the item it overlaps is encoded first when needed, its tokens'
  // embeddings are replaced by the item's encoder rows, and the RoPE
  // positions are the prompt's three MRoPE planes. std::invalid_argument
  // "multimodal prefill chunk is outside the prompt" as above. Defined with
  // the vision session.
  PrefillChunkResult prefill_multimodal_window(std::span<const std::int32_t> prompt,
                                               std::span<const std::int32_t> positions,
                                               std::int32_t rope_delta, std::uint32_t start,
                                               std::uint32_t length, VisionSession& session, bool sample);
  // The same, handing the chunk's target features (encoder rows in place of
  // the item tokens' embeddings, like the rest of the pass) to the sink's
  // consumer at the chunk's cache positions.
  PrefillChunkResult prefill_multimodal_window(std::span<const std::int32_t> prompt,
                                               std::span<const std::int32_t> positions,
                                               std::int32_t rope_delta, std::uint32_t start,
                                               std::uint32_t length, VisionSession& session, bool sample,
                                               DFlashFeatureSink& sink);
  PrefillChunkResult prefill(std::span<const std::int32_t> chunk, const TextPromptWindow* text,
                             const MultimodalPromptWindow* multimodal, DFlashFeatureSink* sink, bool sample);

  // One token for each of B (1..8) rows: ids, cache positions, RoPE
  // positions, KV rows, source and destination slots I32 [B]; hidden BF16
  // [hidden, B] and logits BF16 [vocab, B] out. Requires the in-place GDN
  // state action. Enqueues only; never waits.
  void decode_ordinary(const Tensor& ids, const Tensor& cache_positions, const Tensor& rope_positions,
                       const Tensor& kv_rows, const Tensor& source_slots, const Tensor& destination_slots,
                       ops::CausalAttentionExecutionEnvelope envelope, const Tensor& hidden,
                       const Tensor& logits);

  // W (1..16) columns for each of B (1..8) rows: ids, cache positions, RoPE
  // positions I32 [W, B]; valid columns, KV rows, slots I32 [B]; hidden
  // [hidden, W, B], logits [vocab, W, B] and the argmax tokens I32 [W, B] (over
  // the public tokens) out. Filler columns beyond a row's valid columns must
  // carry valid, increasing positions inside the row's mapped pages.
  void target_verify(const Tensor& ids, const Tensor& cache_positions, const Tensor& rope_positions,
                     const Tensor& valid_columns, const Tensor& kv_rows, const Tensor& slots,
                     ops::CausalAttentionExecutionEnvelope envelope, const Tensor& hidden,
                     const Tensor& logits, const Tensor& tokens);
  void target_verify(const Tensor& ids, const Tensor& cache_positions, const Tensor& rope_positions,
                     const Tensor& valid_columns, const Tensor& kv_rows, const Tensor& slots,
                     ops::CausalAttentionExecutionEnvelope envelope, const Tensor& hidden,
                     const Tensor& logits, const Tensor& tokens, DFlashFeatureSink& sink);

  // One MTP step for B (1..8) lanes of W (1..6) columns: column (w, b) joins
  // the token ids[w, b] with the target's final hidden state target_hidden
  // [hidden, W, B] and runs the MTP layer over the MTP KV cache (appending
  // its keys and values at the cache positions) into hidden_out [hidden, W,
  // B]. Cache and RoPE positions I32 [W, B]; valid columns and MTP KV rows
  // I32 [B]. Requires the MTP KV cache binding (std::runtime_error "MTP
  // forward is not enabled"). Scratch is rewound on return; enqueues only.
  void mtp_decode_batch(const Tensor& ids, const Tensor& target_hidden, const Tensor& cache_positions,
                        const Tensor& rope_positions, const Tensor& valid_columns, const Tensor& kv_rows,
                        ops::CausalAttentionExecutionEnvelope envelope, const Tensor& hidden_out);
  // The MTP head over one prompt chunk of T (1..effective chunk) columns of
  // one sequence: ids I32 [T] (the token after each position), the target's
  // final hidden [hidden, T], positions I32 [T], RoPE positions [T] or [T, 3].
  // Every column's keys and values go into the MTP KV row; with `final`, the
  // layer runs for the last column into final_hidden [hidden, 1], whose
  // proposal goes to final_logits [vocab, 1] and final_draft I32 [1].
  // std::runtime_error "MTP prefill is not enabled" without the MTP KV row.
  // `input_embeddings` BF16 [hidden, T], when given, stand in for the ids'
  // token embeddings (a Vision item's encoder rows).
  void mtp_prefill(const Tensor& ids, const Tensor& target_hidden, const Tensor& positions,
                   const Tensor& rope_positions, ops::CausalAttentionExecutionEnvelope envelope, bool final,
                   const Tensor* final_hidden, const Tensor* final_logits, const Tensor* final_draft,
                   const Tensor* input_embeddings = nullptr);
  // One draft per column of hidden [hidden, C]: tokens I32 [C]; logits BF16
  // [vocab, C] receive the full head's logits (not written when the
  // optimized proposal head was selected).
  void mtp_proposal_batch(const Tensor& hidden, const Tensor& logits, const Tensor& tokens);
  // The same with logits of at least C columns (labels "proposal hidden",
  // "proposal tokens", "proposal logits").
  void proposal_head(const Tensor& hidden, const Tensor& logits, const Tensor& tokens);

  // The MTP input and layer over the columns of ids (T = ne0 x ne1): joins
  // each token's embedding (or its row of input_embeddings BF16 [hidden,
  // T]) with target_hidden [hidden, T], appends the columns' keys and
  // values to the MTP KV cache at the positions and writes out_hidden
  // [hidden, T]. Over the bound sequence batch (mtp_decode_batch) or, with
  // none bound, one sequence through the step backend KV table row.
  // std::runtime_error "MTP forward is not enabled" without the MTP KV
  // cache binding. Enqueues only.
  void mtp_forward(const Tensor& ids, const Tensor& target_hidden, const Tensor& positions,
                   const Tensor& rope_positions, ops::CausalAttentionExecutionEnvelope envelope,
                   const Tensor& out_hidden, const Tensor* input_embeddings = nullptr);
  // One autoregressive draft step of one sequence: token and position I32
  // [1], previous_hidden and out_hidden BF16 [hidden, 1]; the step rotates
  // at position + the step RoPE delta; the draft of out_hidden goes to
  // draft I32 [1] through logits BF16 [vocab, 1] (labels "MTP AR ...").
  void mtp_autoregressive_step(const Tensor& token, const Tensor& previous_hidden, const Tensor& position,
                               ops::CausalAttentionExecutionEnvelope envelope, const Tensor& out_hidden,
                               const Tensor& logits, const Tensor& draft);
  // The MTP over T (1..effective chunk) columns of one sequence: ids and
  // positions I32 [T], hidden and out_hidden BF16 [hidden, T]; with column
  // c >= 0 the draft of out_hidden's column c goes to draft I32 [1] through
  // logits BF16 [vocab, 1]; a negative column proposes nothing. RoPE
  // positions I32 [T] or [T, 3] when given, else positions + the step RoPE
  // delta. std::invalid_argument "MTP batch T must be in [1,prefill_chunk]",
  // "MTP logits column out of range", "MTP logits and draft_token outputs
  // are required", "MTP explicit rope positions must be [T] or [T,3]".
  void mtp_window_forward(const Tensor& ids, const Tensor& hidden, const Tensor& positions,
                          ops::CausalAttentionExecutionEnvelope envelope, const Tensor& out_hidden,
                          std::int32_t column, const Tensor* logits, const Tensor* draft,
                          const Tensor* rope_positions = nullptr, const Tensor* input_embeddings = nullptr);

  // A prompt reused up to its end: samples its first token into the step io
  // (token, position, RoPE position) from tail_hidden BF16 [hidden, 1], the
  // stored hidden state of its last position.
  // std::invalid_argument "sample_from_hidden requires BF16 [hidden,1]".
  void resume_at_prompt_end(std::span<const std::int32_t> prompt, const Tensor& tail_hidden);

  // One speculative round's target pass over the frame's 1 + W columns per
  // lane with replay records (the GDN state action stays replay_record),
  // the acceptance of its drafts (sparse when the frame's proposal q has
  // data, greedy otherwise, over the public tokens), and each lane's last
  // accepted hidden, also scattered into its row of continuation_hidden
  // [hidden, lanes]. std::logic_error "speculative target verify has no
  // ReplaySSM record storage" before any device work. Enqueues only.
  void speculative_target_verify(const Tensor& continuation_hidden, const SpeculativeVerifyFrame& frame,
                                 ops::CausalAttentionExecutionEnvelope envelope);

  // Layer runners over the residual stream x [hidden, T] with the current
  // bindings.
  void run_layers(const Tensor& x, LayerForm form);
  void run_layers_capturing(const Tensor& x, LayerForm form, DFlashFeatureSink& sink);
  void ffn_block(const TextLayerWeights& layer, const Tensor& x, const ops::PrefetchWindow& next_window);
  void gqa_layer(const TextLayerWeights& layer, const Tensor& x, std::uint32_t kv_layer);
  void gdn_layer(const TextLayerWeights& layer, const Tensor& x, std::uint32_t state_layer, LayerForm form);

  std::int32_t rope_delta() const { return rope_delta_; }

 private:
  friend class BindingScope;

  LayerEnv layer_env() const;
  bool mtp_active() const;
  // The MTP head over a prompt chunk's `count` final hidden columns from
  // `start` of the whole `prompt`: MTP K/V of every column and, when `final`
  // with a draft window, the first drafts into the MTP prefill buffers. With
  // `vision` (a multimodal chunk: its item, if any), the MTP input of a
  // column whose next token is one of the item's tokens is that token's
  // encoder row; `overlap` then receives the host offsets of the row
  // scatter, which the caller keeps until the stream has passed them.
  void mtp_prompt_chunk(std::span<const std::int32_t> prompt, std::uint32_t start, std::uint32_t count,
                        std::uint32_t prompt_end, bool final, const Tensor& final_hidden,
                        const Tensor& cache_positions, const Tensor& rope_positions,
                        ops::CausalAttentionExecutionEnvelope envelope,
                        const MultimodalChunk* vision = nullptr, MtpVisualOverlap* overlap = nullptr);
  void target_verify_impl(const Tensor& ids, const Tensor& cache_positions, const Tensor& rope_positions,
                          const Tensor& valid_columns, const Tensor& kv_rows, const Tensor& slots,
                          ops::CausalAttentionExecutionEnvelope envelope, const Tensor& hidden,
                          const Tensor& logits, const Tensor& tokens, DFlashFeatureSink* sink);

  const CudaDevice& device_;
  const ModelWeights& weights_;
  const TextConfig& config_;
  DeviceArena& arena_;
  PagedKVExecutionView mtp_kv_row_;
  const PagedKVLayerCache& text_kv_;
  const PagedKVLayerCache* backend_kv_;
  const LinearAttentionStatePool& state_pool_;
  RoundState& io_;
  const Tensor& final_hidden_output_;
  std::int32_t prefill_chunk_;
  std::uint32_t start_position_;
  // Per-call bindings; null or 0 outside an entry operation.
  const Tensor* cache_positions_ = nullptr;
  const Tensor* rope_positions_ = nullptr;
  const Tensor* kv_rows_ = nullptr;
  const Tensor* state_source_slots_ = nullptr;
  const Tensor* state_destination_slots_ = nullptr;
  const Tensor* valid_columns_ = nullptr;
  const ops::CausalAttentionExecutionEnvelope* envelope_ = nullptr;
  std::int32_t sequence_rows_ = 0;
  std::int32_t sequence_width_ = 0;
  std::int32_t rope_delta_ = 0;
  std::uint32_t state_source_slot_ = 0;
  std::uint32_t state_destination_slot_ = 0;
  GdnStateAction gdn_state_action_ = GdnStateAction::in_place;
  const GdnReplayRecords* replay_records_ = nullptr;
  std::int64_t rewrite_checkpoint_position_ = -1;
  const Tensor* rewrite_checkpoint_hidden_output_ = nullptr;
  std::int32_t draft_window_ = 0;
  const ops::SamplingConfig* sampling_configs_ = nullptr;
};

// The bytes one entry operation carves from the arena (which it resets first)
// for the largest call of its kind, from the same recipes as the run: a
// prompt chunk of up to `chunk` tokens (with its RoPE and final-hidden planes
// and the sampling of the last token); one ordinary decode step of B rows; a
// target verification of W columns for B rows. `envelope` bounds the
// context extents the calls cover.
// With `vision`, the chunk of a multimodal prompt (three RoPE planes and a
// visual index per token).
std::uint64_t text_prefill_workspace(const ModelWeights& weights, std::uint8_t kv_dtype, std::int32_t chunk,
                                     ops::CausalAttentionExecutionEnvelope envelope, bool vision = false);
std::uint64_t ordinary_decode_workspace(const ModelWeights& weights, std::uint8_t kv_dtype, std::int32_t rows,
                                        ops::CausalAttentionExecutionEnvelope envelope);
std::uint64_t target_verify_workspace(const ModelWeights& weights, std::uint8_t kv_dtype, std::int32_t width,
                                      std::int32_t rows, ops::CausalAttentionExecutionEnvelope envelope);
// The MTP decode step of B lanes of W columns, and the proposal of C
// columns (the arena offset on entry adds to both).
std::uint64_t mtp_decode_batch_workspace(const ModelWeights& weights, std::uint8_t kv_dtype,
                                         std::int32_t width, std::int32_t rows,
                                         ops::CausalAttentionExecutionEnvelope envelope);
std::uint64_t mtp_proposal_workspace(const ModelWeights& weights, std::int32_t columns);
// One MTP prompt chunk of up to `chunk` columns with [T] (1) or [T, 3] (3)
// RoPE positions, final or not.
std::uint64_t mtp_prefill_workspace(const ModelWeights& weights, std::uint8_t kv_dtype, std::int32_t chunk,
                                    std::int32_t rope_axes, ops::CausalAttentionExecutionEnvelope envelope);
// A speculative target verification of `drafts` drafts for B lanes, with
// the sparse or the greedy acceptance.
std::uint64_t speculative_verify_workspace(const ModelWeights& weights, std::uint8_t kv_dtype,
                                           std::int32_t drafts, std::int32_t rows,
                                           ops::CausalAttentionExecutionEnvelope envelope, bool sparse);

}  // namespace drelix::models::qwen3_5::execution
