#include "models/qwen3_5/program/sequence_workspace.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "ops/context_kv_materialize/context_kv_materialize.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net.h"
#include "ops/sampling/sample.h"
#include "ops/sampling/speculative_round.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kAlign = 256;
constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kScoringColumns = 1024;

std::uint64_t peak_of(const WorkspaceLayout& layout) { return layout.total_bytes(kAlign); }

void add_workspace(WorkspaceLayout& layout, std::size_t bytes) {
  WorkspaceLayout::ScratchScope scope(layout);
  layout.add_bytes(bytes, kAlign);
}

enum class ForwardMode { kPrefill = 0, kDecode = 1, kVerify = 2 };

struct Dims {
  std::int32_t hidden = 0;
  std::int32_t vocab = 0;
  std::int32_t tokens = 0;  // public token count
  std::int32_t chunk = 0;
  std::int32_t draft = 0;
  std::int32_t window = 0;  // draft + 1
  std::int32_t lanes = 0;
  bool vision = false;
  const TextConfig* text = nullptr;
};

// The regions of one GDN token-mixer scope for `hi` tokens.
void add_gdn_mixer(WorkspaceLayout& layout, const Dims& d, ForwardMode mode, std::int32_t lo,
                   std::int32_t hi) {
  if (!d.text->gdn) throw std::logic_error("Qwen3.5 linear-attention layer without a GDN block");
  const GdnConfig& gdn = *d.text->gdn;
  const std::int32_t value_width =
      checked_tensor_product(gdn.linear_num_value_heads, gdn.linear_value_head_dim);
  const std::int32_t key_width = checked_tensor_product(gdn.linear_num_key_heads, gdn.linear_key_head_dim);
  const std::int32_t value_heads = checked_tensor_dim(gdn.linear_num_value_heads);
  layout.add_tensor(DType::BF16, {d.hidden, hi}, kAlign);
  layout.add_tensor(DType::FP32, {value_heads, hi}, kAlign);
  layout.add_tensor(DType::FP32, {value_heads, hi}, kAlign);
  layout.add_tensor(DType::BF16, {value_width, hi}, kAlign);
  layout.add_tensor(DType::BF16, {key_width, hi}, kAlign);
  layout.add_tensor(DType::BF16, {key_width, hi}, kAlign);
  layout.add_tensor(DType::BF16, {value_width, hi}, kAlign);
  if (mode == ForwardMode::kPrefill)
    layout.add_tensor(DType::BF16, {checked_tensor_dim(gdn.conv_channels()), hi}, kAlign);
  layout.add_tensor(DType::BF16, {value_width, hi}, kAlign);
  if (mode == ForwardMode::kPrefill)
    add_workspace(layout, ops::gated_delta_net_workspace(checked_tensor_dim(gdn.linear_num_key_heads),
                                                         value_heads, lo, hi));
  layout.add_tensor(DType::BF16, {value_width, hi}, kAlign);
}

// The regions of one full-attention token-mixer scope for `hi` tokens.
void add_attention_mixer(WorkspaceLayout& layout, const Dims& d, std::int32_t hi) {
  if (!d.text->attention) throw std::logic_error("Qwen3.5 full-attention layer without an attention block");
  const AttentionConfig& attention = *d.text->attention;
  const std::int32_t q_width = checked_tensor_product(attention.head_dim, attention.num_attention_heads);
  const std::int32_t kv_width = checked_tensor_product(attention.head_dim, attention.num_key_value_heads);
  layout.add_tensor(DType::BF16, {d.hidden, hi}, kAlign);
  for (const std::int32_t width : {q_width, q_width, kv_width, kv_width, q_width, kv_width, q_width})
    layout.add_tensor(DType::BF16, {width, hi}, kAlign);
}

// Every text layer in model order: one scratch scope for the token mixer and
// one for the feed-forward block.
void add_text_forward(WorkspaceLayout& layout, const Dims& d, ForwardMode mode, std::int32_t lo,
                      std::int32_t hi) {
  for (const std::int32_t kind : d.text->layer_types) {
    {
      WorkspaceLayout::ScratchScope mixer(layout);
      if (kind == kLinearAttention) {
        add_gdn_mixer(layout, d, mode, lo, hi);
      } else {
        add_attention_mixer(layout, d, hi);
      }
    }
    WorkspaceLayout::ScratchScope ffn(layout);
    layout.add_tensor(DType::BF16, {d.hidden, hi}, kAlign);
  }
}

std::uint64_t prefill_quantity(const Dims& d, bool scoring) {
  WorkspaceLayout layout;
  add_step_inputs(layout, d.chunk, d.hidden, d.vision);
  add_text_forward(layout, d, ForwardMode::kPrefill, 1, d.chunk);
  if (!scoring) add_workspace(layout, ops::sampling_workspace(d.tokens, 1, 1));
  return peak_of(layout);
}

std::uint64_t mtp_prefill_quantity(const Dims& d) {
  WorkspaceLayout layout;
  add_step_inputs(layout, d.chunk, d.hidden, d.vision);
  add_text_forward(layout, d, ForwardMode::kPrefill, 1, d.chunk);
  layout.add_tensor(DType::I32, {1, d.chunk}, kAlign);
  if (d.vision) {
    layout.add_tensor(DType::BF16, {d.hidden, d.chunk}, kAlign);
    layout.add_tensor(DType::I32, {d.chunk}, kAlign);
  }
  return peak_of(layout);
}

std::uint64_t scoring_quantity(const Dims& d) {
  WorkspaceLayout layout;
  layout.add_tensor(DType::BF16, {d.vocab, kScoringColumns}, kAlign);
  layout.add_tensor(DType::I32, {1, kScoringColumns}, kAlign);
  layout.add_tensor(DType::FP32, {1, kScoringColumns}, kAlign);
  return peak_of(layout);
}

std::uint64_t ordinary_decode_quantity(const Dims& d) {
  std::uint64_t largest = 0;
  for (std::int32_t b = 1; b <= d.lanes; ++b) {
    WorkspaceLayout layout;
    layout.add_tensor(DType::BF16, {d.hidden, b}, kAlign);
    add_text_forward(layout, d, ForwardMode::kDecode, b, b);
    add_workspace(layout, ops::sampling_workspace(d.tokens, b, b));
    largest = std::max(largest, peak_of(layout));
  }
  return largest;
}

// The masked draft's context for `n` tokens in each of `rows` rows; with
// target features, the gathered features of the target layers come first.
std::uint64_t text_hidden(const Dims& d) { return static_cast<std::uint64_t>(d.hidden); }

std::uint64_t dflash_context_quantity(const PlanningInputs& in, const Dims& d, std::int32_t n,
                                      std::int32_t rows, bool with_features) {
  const DraftConfig& draft = in.config->draft.value();
  const std::int32_t columns =
      checked_tensor_product(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(rows));
  WorkspaceLayout layout;
  if (with_features)
    layout.add_tensor(DType::BF16,
                      {checked_tensor_product(draft.target_layer_ids.size(), text_hidden(d)), columns},
                      kAlign);
  if (in.speculative_backend == 3) {
    const std::int32_t window =
        std::min<std::int32_t>(checked_tensor_dim(draft.sliding_window.value_or(0)), n);
    if (window > 0) {  // a draft without a window keeps no context rows
      const std::int32_t kept =
          checked_tensor_product(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(window));
      layout.add_tensor(DType::BF16, {d.hidden, kept}, kAlign);
      layout.add_tensor(DType::BF16, {d.hidden, kept}, kAlign);
      add_workspace(layout, ops::context_kv_materialize_workspace(rows, window, window));
    }
  } else {
    layout.add_tensor(DType::BF16, {d.hidden, columns}, kAlign);
    layout.add_tensor(DType::BF16, {d.hidden, columns}, kAlign);
    WorkspaceLayout::ScratchScope scope(layout);
    const std::int32_t kv_width = checked_tensor_product(draft.num_key_value_heads, draft.head_dim);
    for (int i = 0; i < 3; ++i) layout.add_tensor(DType::BF16, {kv_width, columns}, kAlign);
  }
  return peak_of(layout);
}

std::uint64_t speculative_decode_quantity(const PlanningInputs* in, const Dims& d, std::uint8_t backend) {
  std::uint64_t largest = 0;
  for (std::int32_t b = 1; b <= d.lanes; ++b) {
    const std::int32_t rows =
        checked_tensor_product(static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(d.window));
    WorkspaceLayout verify;
    verify.add_tensor(DType::BF16, {d.hidden, rows}, kAlign);
    add_text_forward(verify, d, ForwardMode::kVerify, rows, rows);
    largest = std::max(largest, peak_of(verify));
    const std::size_t accept =
        backend == 3 ? ops::sparse_speculative_accept_workspace(d.tokens, false, d.draft, d.draft, b, b)
                     : ops::speculative_accept_workspace(d.tokens, d.draft, d.draft, b, b);
    largest = std::max<std::uint64_t>(largest, accept);
    if (backend == 2 || backend == 3)
      largest = std::max(largest, dflash_context_quantity(*in, d, d.window, b, true));
  }
  return largest;
}

}  // namespace

void add_step_inputs(WorkspaceLayout& layout, std::int32_t tokens, std::int32_t hidden, bool vision) {
  layout.add_tensor(DType::I32, {tokens}, kAlign);
  layout.add_tensor(DType::I32, {tokens}, kAlign);
  if (vision) layout.add_tensor(DType::I32, {tokens, 3}, kAlign);
  layout.add_tensor(DType::BF16, {hidden, tokens}, kAlign);
  if (vision) layout.add_tensor(DType::I32, {tokens}, kAlign);
}

WorkspaceDimensions compute_workspace_dimensions(const PlanningInputs& in) {
  if (in.config == nullptr) throw std::logic_error("Qwen3.5 planning inputs have no model configuration");
  if (in.prefill_chunk == 0 || in.prefill_chunk > kInt32Max || in.draft_tokens >= kInt32Max)
    throw std::invalid_argument("sequence workspace dimensions are invalid");
  const TextConfig& text = in.config->text;
  Dims d;
  d.hidden = checked_tensor_dim(text.hidden_size);
  d.vocab = checked_tensor_dim(text.vocab_size);
  d.tokens = checked_tensor_dim(in.public_token_count);
  d.chunk = checked_tensor_dim(in.prefill_chunk);
  d.draft = checked_tensor_dim(in.draft_tokens);
  d.window = checked_tensor_dim(std::uint64_t{in.draft_tokens} + 1);
  d.lanes = checked_tensor_dim(in.lanes);
  d.vision = in.vision != 0;
  d.text = &text;
  const bool scoring = in.causal_scoring != 0;

  WorkspaceDimensions out;
  out.prefill = prefill_quantity(d, scoring);
  if (scoring) {
    out.causal_scoring = scoring_quantity(d);
  } else {
    out.ordinary_decode = ordinary_decode_quantity(d);
  }
  if (in.speculative_backend == 1) {
    out.mtp_prefill = mtp_prefill_quantity(d);
    out.mtp_decode =
        std::max<std::uint64_t>(speculative_decode_quantity(&in, d, 1),
                                ops::speculative_accept_workspace(d.tokens, d.draft, d.draft, 1, 1));
  } else if (in.speculative_backend == 2 || in.speculative_backend == 3) {
    if (!in.config->draft)
      throw std::logic_error("Qwen3.5 masked draft backend without a draft configuration");
    out.dflash_context = dflash_context_quantity(in, d, d.chunk, 1, false);
    out.dflash_decode = speculative_decode_quantity(&in, d, in.speculative_backend);
  }
  out.text_maximum = std::max({out.prefill, out.ordinary_decode, out.mtp_prefill, out.mtp_decode,
                               out.dflash_context, out.dflash_decode, out.causal_scoring});
  out.workspace_bytes = out.text_maximum;
  return out;
}

}  // namespace drelix::models::qwen3_5
