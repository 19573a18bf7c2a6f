// The calculators of the workspace sizing pass: each replays, on a
// WorkspaceLayout, the regions a kind of step carves and the workspaces of
// the operations it runs (sized by the operations' and the model
// execution's own sizers), inside the same scratch scopes. An operation
// whose sizer refuses the model's operands refuses the model: its exception
// propagates unchanged. Pure host code used by compute_workspace_dimensions;
// no state.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "core/workspace_layout.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "models/qwen3_5/program/program_config.h"
#include "ops/softmax_attention/causal_attention.h"

namespace drelix::models::qwen3_5::sizing {

enum class ForwardMode { kPrefill = 0, kDecode = 1, kVerify = 2 };

// What the calculators read of the plan and the model, checked once.
struct SizingContext {
  const PlanningInputs* inputs = nullptr;
  const ModelWeights* weights = nullptr;
  const TextConfig* text = nullptr;
  std::int32_t hidden = 0;
  std::int32_t vocab = 0;
  std::int32_t tokens = 0;  // public token count
  std::int32_t chunk = 0;   // K
  std::int32_t draft = 0;   // d
  std::int32_t window = 0;  // D = d + 1
  std::int32_t lanes = 0;
  bool vision = false;
  bool scoring = false;
  ops::AttentionHeadGeometry heads;
  std::int32_t kv_width = 0;  // dh x Hkv
  std::int32_t q_width = 0;   // dh x Hq
};

SizingContext make_sizing_context(const PlanningInputs& inputs, const ModelWeights& weights);

// An operation's workspace of `bytes`, in its own scratch scope.
void add_operation(WorkspaceLayout& layout, std::uint64_t bytes);

// out = W x over [lo, hi] columns, as the model execution carves it.
void add_linear(WorkspaceLayout& layout, const NativeProjectionWeight& weight, std::int32_t lo,
                std::int32_t hi);

// Every text layer in model order (one scratch scope for the token mixer,
// one for the feed-forward block), then, unless causal scoring, the output
// head's linear workspace. `rows` rows of hi / rows tokens each attend in
// verify and decode mode (prefill: one row).
void add_text_forward(WorkspaceLayout& layout, const SizingContext& c, ForwardMode mode, std::int32_t lo,
                      std::int32_t hi, std::int32_t rows);

// Token ids, positions, rope positions (vision), hidden state, vision indices.
void add_step_inputs(WorkspaceLayout& layout, std::int32_t tokens, std::int32_t hidden, bool vision);

// The MTP layer for `n` tokens in `rows` rows.
void add_mtp_layer_step(WorkspaceLayout& layout, const SizingContext& c, std::int32_t n, std::int32_t rows);
// The MTP step over a prompt chunk of `n` tokens.
void add_mtp_prefill_step(WorkspaceLayout& layout, const SizingContext& c, std::int32_t n);
// The proposal head for `n` tokens.
void add_proposal_head(WorkspaceLayout& layout, const SizingContext& c, std::int32_t n);

// The masked draft's context for `n` tokens in each of `rows` rows.
std::uint64_t dflash_context_bytes(const SizingContext& c, std::int32_t n, std::int32_t rows,
                                   bool with_features);

}  // namespace drelix::models::qwen3_5::sizing
