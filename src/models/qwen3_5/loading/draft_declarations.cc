/*
 * Registers the draft heads' parameters in the caller's ParameterDeclarationSet and returns
 * records holding the resulting indices. Shapes are derived from the configured sizes, with
 * projections given as output width by input width. declare_dflash_parameters fills the layer
 * records first and then, when the draft has DFlash2 settings, lets declare_dflash2_parameters add
 * the convolutions to those same records and set the selector. The final_hidden_use members keep
 * their default here, and bind_draft reads the one in the DFlash record, so it has to be filled in
 * between.
 */
#include "models/qwen3_5/loading/draft_declarations.h"

#include "artifact/json_checks.h"

namespace drelix::models::qwen3_5 {

MtpDeclarations declare_mtp_parameters(ParameterDeclarationSet& set, const ModelConfig& config,
                                       const TextDeclarations& text) {
  const std::uint64_t h = config.text.hidden_size;
  MtpDeclarations out;
  // The input is two hidden widths wide: with h = 5120 the shape is 5120 by 10240.
  out.input_projection = set.declare("mtp/input_projection", {h, 2 * h}, {"mtp/stem_input"}, std::nullopt);
  out.embedding_norm = set.declare_fixed("mtp/embedding_norm", {h}, QType::BF16);
  out.hidden_norm = set.declare_fixed("mtp/hidden_norm", {h}, QType::BF16);
  out.final_norm = set.declare_fixed("mtp/final_norm", {h}, QType::BF16);
  out.layer = declare_text_block(set, config.text, "mtp/layers/0/", kFullAttention);
  out.token_embedding = text.token_embedding;
  out.output_head = text.output_head;
  return out;
}

DFlashDeclarations declare_dflash_parameters(ParameterDeclarationSet& set, const DraftConfig& draft,
                                             const ModelConfig& config, const TextDeclarations& text,
                                             const std::string& c) {
  const std::uint64_t h = config.text.hidden_size;
  // One hidden width per target layer, side by side: 6 target layers of width 5120 give 30720
  // input features.
  const std::uint64_t f = artifact::checked_mul(draft.target_layer_ids.size(), h, "target features");
  // Widened to 64 bits before multiplying, so the product of two 32-bit settings cannot wrap. With
  // 40 heads, 8 key/value heads and head_dim 128, q is 5120 and kv is 1024.
  const std::uint64_t q = std::uint64_t{draft.num_attention_heads} * draft.head_dim,
                      kv = std::uint64_t{draft.num_key_value_heads} * draft.head_dim, d = draft.head_dim;
  DFlashDeclarations out;
  out.feature_projection =
      set.declare(c + "/feature_projection", {h, f}, {c + "/target_features"}, std::nullopt);
  out.context_norm = set.declare_fixed(c + "/context_norm", {h}, QType::BF16);
  out.final_norm = set.declare_fixed(c + "/final_norm", {h}, QType::BF16);
  out.token_embedding = text.token_embedding;
  out.output_head = text.output_head;
  for (std::uint32_t i = 0; i < draft.num_hidden_layers; ++i) {
    const std::string p = c + "/layers/" + std::to_string(i) + "/";
    // Query, key and value name the same per-layer input. The context input name has no layer
    // number, so the context projections of all layers refer to one shared input.
    const std::string qin = p + "query_projection_input", cin = c + "/context_input";
    DFlashLayerDeclarations l;
    l.input_norm = set.declare_fixed(p + "input_norm", {h}, QType::BF16);
    l.post_attention_norm = set.declare_fixed(p + "post_attention_norm", {h}, QType::BF16);
    l.query = set.declare(p + "attention/query", {q, h}, {qin}, std::nullopt);
    l.key = set.declare(p + "attention/key", {kv, h}, {qin}, std::nullopt);
    l.value = set.declare(p + "attention/value", {kv, h}, {qin}, std::nullopt);
    l.context_key = set.declare(p + "attention/context_key", {kv, h}, {cin}, std::nullopt);
    l.context_value = set.declare(p + "attention/context_value", {kv, h}, {cin}, std::nullopt);
    l.query_norm = set.declare_fixed(p + "attention/query_norm", {d}, QType::BF16);
    l.key_norm = set.declare_fixed(p + "attention/key_norm", {d}, QType::BF16);
    l.output = set.declare(p + "attention/output", {h, q}, {p + "attention_output"}, std::nullopt);
    l.mlp = declare_dense_mlp_parameters(set, config.text.hidden_size, draft.intermediate_size, p, true);
    // Runs only once the first layer's declarations have succeeded, and the configured count goes
    // through bounded_reserve instead of sizing the allocation directly.
    if (i == 0) out.layers.reserve(bounded_reserve(set, draft.num_hidden_layers));
    out.layers.push_back(l);
  }
  // Has to follow the loop, because it walks the finished layer records and fills their optional
  // convolutions.
  if (draft.dflash2) declare_dflash2_parameters(set, out, draft, config);
  return out;
}

void declare_dflash2_parameters(ParameterDeclarationSet& set, DFlashDeclarations& declarations,
                                const DraftConfig& draft, const ModelConfig& config) {
  // Requires draft.dflash2 to hold a value; the caller tests this first.
  const DFlash2Config& d2 = *draft.dflash2;
  const std::uint64_t h = config.text.hidden_size, v = config.text.vocab_size, s = d2.selector_rank;
  // With kernel size 2, group size 16 and h = 5120 this is 2 * 2 * 320 = 1280 rows. The division
  // is exact for drafts from parse_draft_config, which refuses a group size that does not divide
  // the hidden width.
  const std::uint64_t rows = artifact::checked_mul(2ull * d2.conv_kernel_size, h / d2.conv_group_size,
                                                   "DFlash2 dynamic projection rows");
  for (std::size_t i = 0; i < declarations.layers.size(); ++i) {
    const DynamicConvContext context{&set, "dflash2/layers/" + std::to_string(i) + "/", d2.conv_kernel_size,
                                     config.text.hidden_size, rows};
    declarations.layers[i].attention_conv = declare_dynamic_conv(context, "attention_conv");
    declarations.layers[i].mlp_conv = declare_dynamic_conv(context, "mlp_conv");
  }
  CandidateSelectorDeclarations selector;
  selector.hidden_projection = set.declare("dflash2/candidate_selector/hidden_projection", {s, h},
                                           {"dflash2/final_hidden"}, std::nullopt);
  // Both codebooks have one row per vocabulary entry and selector_rank columns. They are declared
  // with an empty input list, and bind_codebook accordingly binds them without a Use.
  selector.predecessor_codebook =
      set.declare("dflash2/candidate_selector/predecessor_codebook", {v, s}, {}, std::nullopt);
  selector.successor_codebook =
      set.declare("dflash2/candidate_selector/successor_codebook", {v, s}, {}, std::nullopt);
  declarations.selector = selector;
}

// Requires context.set to be non-null. Parameter names add a slash to the base and the input name
// an underscore: for layer 0 these are "dflash2/layers/0/attention_conv/base_kernel" and
// "dflash2/layers/0/attention_conv_input".
DynamicConvDeclarations declare_dynamic_conv(const DynamicConvContext& context, const std::string& base) {
  const std::string name = context.prefix + base;
  DynamicConvDeclarations out;
  out.base_kernel = context.set->declare_fixed(
      name + "/base_kernel", {2, context.conv_kernel_size, context.hidden_size}, QType::BF16);
  out.kernel_projection =
      context.set->declare(name + "/kernel_projection", {context.projection_rows, context.hidden_size},
                           {name + "_input"}, std::nullopt);
  return out;
}

}  // namespace drelix::models::qwen3_5
