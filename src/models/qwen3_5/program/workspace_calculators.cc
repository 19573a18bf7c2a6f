/*
 * Computes scratch memory needs without running a model step, by adding buffers and operation
 * workspaces to a WorkspaceLayout in step order. make_sizing_context comes first: it turns the
 * plan and weights into checked int32 extents that the other functions read. The add_* functions
 * extend a layout the caller owns, while dflash_context_bytes builds its own and returns a byte
 * total. Buffers needed together share a scratch scope, and closing it lets later work reuse the
 * space, so moving an add across a scope boundary changes the result. Where a lo..hi range is
 * given, the buffers are sized for hi columns.
 */
#include "models/qwen3_5/program/workspace_calculators.h"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "models/qwen3_5/execution/ffn.h"
#include "models/qwen3_5/execution/mtp_projections.h"
#include "models/qwen3_5/execution/projection_dispatch.h"
#include "models/qwen3_5/execution/projection_recipes.h"
#include "models/qwen3_5/execution/scratch.h"
#include "ops/context_kv_materialize/context_kv_materialize.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net.h"

namespace drelix::models::qwen3_5::sizing {
namespace {

// Passed with each region added directly here and with the final total of dflash_context_bytes.
constexpr std::uint64_t kAlign = 256;

// Sets only the type and the first two extents. The linear routines receive it as operand
// (weight.k rows) and result (weight.rows rows) purely to derive sizes.
Tensor columns_of(std::int32_t width, std::int32_t columns) {
  Tensor t;
  t.dtype = DType::BF16;
  t.ne[0] = width;
  t.ne[1] = columns;
  return t;
}

// residual += W x over [lo, hi] columns, fused or as a plane and an add.
void add_linear_add(WorkspaceLayout& layout, const NativeProjectionWeight& weight, std::int32_t lo,
                    std::int32_t hi) {
  // LayoutScratch takes the place of real scratch, so the execution's own routine decides what is
  // carved and the sizes follow its branches.
  execution::LayoutScratch s(layout, lo, hi);
  execution::detail::linear_add(s, columns_of(weight.weight.k, hi), weight,
                                columns_of(weight.weight.rows, hi), nullptr);
}

// The envelope reaches up to the plan's max_context, so the answer depends on the context limit as
// well as on the tokens of this step. t_lo and t_hi are tokens per row, not totals over all rows.
std::uint64_t attention_bytes(const SizingContext& c, std::int32_t rows, std::int32_t t_lo,
                              std::int32_t t_hi) {
  const ops::CausalAttentionExecutionEnvelope profile{1, c.inputs->max_context};
  return ops::causal_softmax_attention_workspace(c.heads, c.inputs->kv_dtype, profile, rows, t_lo, t_hi);
}

void add_bf16(WorkspaceLayout& layout, std::int32_t width, std::int32_t columns) {
  layout.add_tensor(DType::BF16, {width, columns}, kAlign);
}

// Adds the linear-attention mixer's buffers to the scope its caller opened. Plain planes stay
// until that scope closes, while add_operation workspaces are given back at once. The mode decides
// how the projection and convolution are sized and whether a separate gated-delta-net workspace is
// needed.
void add_gdn_mixer(WorkspaceLayout& layout, const SizingContext& c, const GdnMixerWeights& w,
                   ForwardMode mode, std::int32_t lo, std::int32_t hi, std::int32_t rows) {
  // A GDN layer in the weights needs the matching config block; without this check the next line
  // would dereference an empty optional.
  if (!c.text->gdn) throw std::logic_error("Qwen3.5 linear-attention layer without a GDN block");
  const GdnConfig& gdn = *c.text->gdn;
  const execution::GdnHeadGeometry geometry{
      checked_tensor_dim(gdn.linear_num_key_heads), checked_tensor_dim(gdn.linear_key_head_dim),
      checked_tensor_dim(gdn.linear_num_value_heads), checked_tensor_dim(gdn.linear_value_head_dim)};
  const std::int32_t value_width = checked_tensor_product(geometry.value_heads, geometry.value_head_dim);
  const std::int32_t key_width = checked_tensor_product(geometry.key_heads, geometry.key_head_dim);
  add_bf16(layout, c.hidden, hi);
  layout.add_tensor(DType::FP32, {geometry.value_heads, hi}, kAlign);
  layout.add_tensor(DType::FP32, {geometry.value_heads, hi}, kAlign);
  add_operation(layout, ops::gdn_gating_workspace(geometry.value_heads, c.hidden, lo, hi));
  for (const std::int32_t width : {value_width, key_width, key_width, value_width})
    add_bf16(layout, width, hi);
  // hi counts tokens over all rows, so hi = 12 with rows = 4 gives 3 per row. The division drops
  // any remainder, so hi has to be a multiple of rows.
  const std::int32_t per_row = hi / rows;
  switch (mode) {
    case ForwardMode::kDecode:
      // The fused projection-convolution block is carved in the mixer's
      // scope and stays until the scope closes.
      layout.add_bytes(std::max<std::uint64_t>(1, execution::gdn_conv_snapshot_workspace(
                                                      w.input_projection, geometry, rows, per_row, per_row)),
                       kAlign);
      break;
    // As in decode, the block goes in through add_bytes rather than add_operation, so it overlaps
    // neither the planes added below nor the output projection. The max turns a size of zero into
    // a one-byte region.
    case ForwardMode::kVerify:
      layout.add_bytes(std::max<std::uint64_t>(1, execution::gdn_conv_record_workspace(
                                                      w.input_projection, geometry, rows, per_row, per_row)),
                       kAlign);
      break;
    // Prefill keeps the convolution input as a plane of its own, and the projection workspace is
    // released before the following buffers are added.
    case ForwardMode::kPrefill:
      add_bf16(layout, checked_tensor_dim(gdn.conv_channels()), hi);
      add_operation(layout, execution::gdn_projection_workspace(w.input_projection, lo, hi));
      break;
  }
  add_bf16(layout, value_width, hi);
  // Only prefill adds this workspace; decode and verify carve their convolution block in the
  // switch above instead.
  if (mode == ForwardMode::kPrefill)
    add_operation(layout, ops::gated_delta_net_workspace(geometry.key_heads, geometry.value_heads, lo, hi));
  add_bf16(layout, value_width, hi);
  add_linear_add(layout, w.output, lo, hi);
}

// Adds the softmax-attention mixer's buffers to the caller's scope. The three operation workspaces
// (input projection, attention, output projection) are not held at the same time, but the seven q
// or kv planes and the hidden plane are.
void add_attention_mixer(WorkspaceLayout& layout, const SizingContext& c, const AttentionMixerWeights& w,
                         std::int32_t lo, std::int32_t hi, std::int32_t rows) {
  add_bf16(layout, c.hidden, hi);
  for (const std::int32_t width : {c.q_width, c.q_width, c.kv_width, c.kv_width}) add_bf16(layout, width, hi);
  add_operation(layout, execution::attention_projection_workspace(w.input_projection, lo, hi));
  for (const std::int32_t width : {c.q_width, c.kv_width, c.q_width}) add_bf16(layout, width, hi);
  // Prefill attends one row of lo..hi tokens; decode and verify `rows` rows
  // of equal length.
  if (rows == 1) {
    add_operation(layout, attention_bytes(c, 1, lo, hi));
  } else {
    // Both bounds are the per-row length: hi = 8 with rows = 2 sizes two rows of exactly 4 tokens.
    add_operation(layout, attention_bytes(c, rows, hi / rows, hi / rows));
  }
  add_linear_add(layout, w.output, lo, hi);
}

// Without `leading` the planes are six hidden widths across, one of them double width. For hidden
// = 1024 and n = 4 in BF16 that is 6 x 1024 x 4 x 2 = 49152 bytes; `leading` adds another 8192.
void add_mtp_inputs(WorkspaceLayout& layout, const SizingContext& c, std::int32_t n, bool leading) {
  if (leading) add_bf16(layout, c.hidden, n);
  add_bf16(layout, c.hidden, n);
  add_bf16(layout, c.hidden, n);
  add_bf16(layout, checked_tensor_product(2, c.hidden), n);
  add_bf16(layout, c.hidden, n);
  add_bf16(layout, c.hidden, n);
}

// Single access point to the optional MTP weights, so a plan that needs them fails with a clear
// error instead of dereferencing an empty optional.
const MtpWeights& mtp_weights(const SizingContext& c) {
  if (!c.weights->mtp) throw std::logic_error("Qwen3.5 MTP plan without MTP weights");
  return *c.weights->mtp;
}

// The order here is query heads, key/value heads, head size, whereas c.heads is filled with the
// head size first. Both are positional, so a swapped value would still compile.
execution::AttentionGeometry attention_geometry(const SizingContext& c) {
  return {static_cast<std::int32_t>(c.heads.q_heads), static_cast<std::int32_t>(c.heads.kv_heads),
          static_cast<std::int32_t>(c.heads.head_dim)};
}

}  // namespace

// Keeps pointers to both arguments and to the config's text block, so these must outlive the
// context. Extents pass through the checked helpers here, which lets the calculators work in plain
// int32.
SizingContext make_sizing_context(const PlanningInputs& in, const ModelWeights& weights) {
  if (in.config == nullptr) throw std::logic_error("Qwen3.5 planning inputs have no model configuration");
  SizingContext c;
  c.inputs = &in;
  c.weights = &weights;
  c.text = &in.config->text;
  c.hidden = checked_tensor_dim(c.text->hidden_size);
  c.vocab = checked_tensor_dim(c.text->vocab_size);
  c.tokens = checked_tensor_dim(in.public_token_count);
  c.chunk = checked_tensor_dim(in.prefill_chunk);
  c.draft = checked_tensor_dim(in.draft_tokens);
  // Widened to 64 bits before the addition, so the largest draft count cannot wrap to 0 ahead of
  // the range check. A draft of 3 gives a window of 4.
  c.window = checked_tensor_dim(std::uint64_t{in.draft_tokens} + 1);
  c.lanes = checked_tensor_dim(in.lanes);
  c.vision = in.vision != 0;
  c.scoring = in.causal_scoring != 0;
  // Without an attention block the head geometry keeps its defaults and both widths stay 0. With
  // head_dim 64, 8 query heads and 2 key/value heads, q_width is 512 and kv_width 128.
  if (c.text->attention) {
    const AttentionConfig& a = *c.text->attention;
    c.heads = {a.head_dim, a.num_attention_heads, a.num_key_value_heads};
    c.q_width = checked_tensor_product(a.head_dim, a.num_attention_heads);
    c.kv_width = checked_tensor_product(a.head_dim, a.num_key_value_heads);
  }
  if (weights.model == nullptr) throw std::logic_error("Qwen3.5 model weights name no model");
  // add_text_forward walks the weights, not the config, so a missing layer would otherwise go
  // unnoticed and give too small a size. Only the counts are compared, not the kind of each layer.
  if (weights.layers.size() != c.text->layer_types.size())
    throw std::logic_error("Qwen3.5 model weights do not cover the text layers");
  return c;
}

void add_linear(WorkspaceLayout& layout, const NativeProjectionWeight& weight, std::int32_t lo,
                std::int32_t hi) {
  execution::LayoutScratch s(layout, lo, hi);
  execution::detail::linear(s, columns_of(weight.weight.k, hi), weight, columns_of(weight.weight.rows, hi),
                            nullptr);
}

void add_operation(WorkspaceLayout& layout, std::uint64_t bytes) {
  // The scope ends with the function, so consecutive operations reuse the same space: after 1000
  // bytes and then 3000, the larger one counts, not the sum.
  WorkspaceLayout::ScratchScope scope(layout);
  layout.add_bytes(bytes, kAlign);
}

void add_step_inputs(WorkspaceLayout& layout, std::int32_t tokens, std::int32_t hidden, bool vision) {
  layout.add_tensor(DType::I32, {tokens}, kAlign);
  layout.add_tensor(DType::I32, {tokens}, kAlign);
  if (vision) layout.add_tensor(DType::I32, {tokens, 3}, kAlign);
  layout.add_tensor(DType::BF16, {hidden, tokens}, kAlign);
  if (vision) layout.add_tensor(DType::I32, {tokens}, kAlign);
}

// Layers do not add up, because the mixer and feed-forward scopes close before the next layer
// starts. The result follows the largest single block, and repeating a layer of the same shape
// leaves it unchanged.
void add_text_forward(WorkspaceLayout& layout, const SizingContext& c, ForwardMode mode, std::int32_t lo,
                      std::int32_t hi, std::int32_t rows) {
  for (const TextLayerWeights& layer : c.weights->layers) {
    {
      // The inner braces end this scope before the feed-forward scope opens. Without them the
      // mixer's buffers would be counted as live during the feed-forward block.
      WorkspaceLayout::ScratchScope mixer(layout);
      if (const auto* gdn = std::get_if<GdnMixerWeights>(&layer.mixer)) {
        add_gdn_mixer(layout, c, *gdn, mode, lo, hi, rows);
      } else {
        add_attention_mixer(layout, c, std::get<AttentionMixerWeights>(layer.mixer), lo, hi, rows);
      }
    }
    WorkspaceLayout::ScratchScope ffn(layout);
    add_bf16(layout, c.hidden, hi);
    add_operation(layout, execution::ffn_workspace(layer.ffn, lo, hi));
  }
  if (!c.scoring) add_linear(layout, c.weights->output_head, lo, hi);
}

// Uses the separate proposal head only when the plan enables it and its weights are loaded.
// Otherwise it falls back to the MTP output head, which throws if there are no MTP weights.
void add_proposal_head(WorkspaceLayout& layout, const SizingContext& c, std::int32_t n) {
  if (c.inputs->proposal_head != 0 && c.weights->proposal) {
    const NativeProjectionWeight& head = c.weights->proposal->head;
    add_bf16(layout, head.weight.rows, n);
    add_linear(layout, head, n, n);
    return;
  }
  add_linear(layout, mtp_weights(c).output_head, n, n);
}

// Opens no scope of its own, so its planes stay live in the caller's scope. n counts tokens over
// all rows: n = 8 with rows = 2 attends as two rows of 4.
void add_mtp_layer_step(WorkspaceLayout& layout, const SizingContext& c, std::int32_t n, std::int32_t rows) {
  const MtpWeights& mtp = mtp_weights(c);
  const execution::MtpAttentionWeights attention = execution::mtp_attention_weights(mtp);
  add_mtp_inputs(layout, c, n, true);
  add_linear(layout, mtp.input_projection, 1, n);
  for (const std::int32_t width : {c.q_width, c.kv_width, c.q_width, c.kv_width}) add_bf16(layout, width, n);
  add_operation(layout, execution::mtp_attention_input_workspace(attention, n, n));
  for (const std::int32_t width : {c.q_width, c.kv_width, c.q_width}) add_bf16(layout, width, n);
  add_operation(layout, attention_bytes(c, rows, n / rows, n / rows));
  add_bf16(layout, c.hidden, n);
  add_bf16(layout, c.hidden, n);
  add_linear(layout, mtp.output, n, n);
  add_operation(layout, execution::ffn_workspace(mtp.ffn, n, n, true));
}

// Runs in two phases: a chunk-wide one producing keys and values for n tokens, then a one-column
// one doing query, attention, feed-forward and proposal head. Just the second phase needs a query,
// so its buffers do not grow with n.
void add_mtp_prefill_step(WorkspaceLayout& layout, const SizingContext& c, std::int32_t n) {
  const MtpWeights& mtp = mtp_weights(c);
  const execution::MtpAttentionWeights attention = execution::mtp_attention_weights(mtp);
  const execution::AttentionGeometry geometry = attention_geometry(c);
  // These two columns are added before the scope opens, so they outlive the chunk-wide phase and
  // remain valid in the one-column phase.
  add_bf16(layout, c.hidden, 1);
  add_bf16(layout, c.hidden, 1);
  {
    // Closing this scope frees the n-column planes before the one-column phase, so the two phases
    // share space instead of adding up.
    WorkspaceLayout::ScratchScope scope(layout);
    add_mtp_inputs(layout, c, n, !c.vision);
    add_linear(layout, mtp.input_projection, 1, n);
    add_bf16(layout, c.kv_width, n);
    add_bf16(layout, c.kv_width, n);
    add_operation(layout, execution::mtp_key_value_projection_workspace(attention, geometry, 1, n));
    add_bf16(layout, c.kv_width, n);
  }
  add_bf16(layout, c.q_width, 1);
  add_bf16(layout, c.q_width, 1);
  add_operation(layout, execution::mtp_query_gate_projection_workspace(attention, geometry, 1, 1));
  add_bf16(layout, c.q_width, 1);
  layout.add_tensor(DType::I32, {3, 1}, kAlign);
  add_bf16(layout, c.q_width, 1);
  add_operation(layout, attention_bytes(c, 1, 1, 1));
  add_bf16(layout, c.hidden, 1);
  add_bf16(layout, c.hidden, 1);
  add_linear(layout, mtp.output, 1, 1);
  add_operation(layout, execution::ffn_workspace(mtp.ffn, 1, 1, true));
  add_proposal_head(layout, c, 1);
}

std::uint64_t dflash_context_bytes(const SizingContext& c, std::int32_t n, std::int32_t rows,
                                   bool with_features) {
  // value() throws std::bad_optional_access when the config has no draft block, before the weights
  // are looked at.
  const DraftConfig& draft = c.inputs->config->draft.value();
  if (!c.weights->draft) throw std::logic_error("Qwen3.5 masked draft plan without draft weights");
  const NativeProjectionWeight& features = c.weights->draft->feature_projection;
  const std::int32_t columns =
      checked_tensor_product(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(rows));
  WorkspaceLayout layout;
  if (with_features)
    add_bf16(layout,
             checked_tensor_product(draft.target_layer_ids.size(), static_cast<std::uint64_t>(c.hidden)),
             columns);
  // This backend projects at most the sliding window's tokens per row. With n = 512, rows = 2 and
  // a window of 128, kept is 256 columns, against 1024 in the other branch. The feature plane
  // above covers all columns either way.
  if (c.inputs->speculative_backend == 3) {
    const std::int32_t window =
        std::min<std::int32_t>(checked_tensor_dim(draft.sliding_window.value_or(0)), n);
    if (window > 0) {  // a draft without a window keeps no context rows
      const std::int32_t kept =
          checked_tensor_product(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(window));
      add_bf16(layout, c.hidden, kept);
      add_bf16(layout, c.hidden, kept);
      add_linear(layout, features, kept, kept);
      add_operation(layout, ops::context_kv_materialize_workspace(rows, window, window));
    }
  } else {
    add_bf16(layout, c.hidden, columns);
    add_bf16(layout, c.hidden, columns);
    add_linear(layout, features, columns, columns);
    // Opened after the projection, so the hidden planes stay live beside the three key/value
    // planes.
    WorkspaceLayout::ScratchScope scope(layout);
    const std::int32_t kv_width = checked_tensor_product(draft.num_key_value_heads, draft.head_dim);
    for (int i = 0; i < 3; ++i) add_bf16(layout, kv_width, columns);
  }
  return layout.total_bytes(kAlign);
}

}  // namespace drelix::models::qwen3_5::sizing
