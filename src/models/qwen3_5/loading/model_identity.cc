/*
 * Builds a canonical JSON text from a loaded model's config and weight structure, then hashes it.
 * weight_entries supplies the weight part, and counted decides which parameters and uses take part
 * in it. Whatever could vary between loads of one model, such as object addresses or parameter
 * order, is replaced by sorted names and running numbers. A change to a key, a value's form or the
 * order of an array changes the digest.
 */
#include "models/qwen3_5/loading/model_identity.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "artifact/sha256.h"

namespace drelix::models::qwen3_5 {
namespace {

using nlohmann::json;

bool counted(const std::string& name) { return name.starts_with("text/") || name.starts_with("vision/"); }

// Describes each counted parameter by its regions, shape and uses. Works on pointers into
// model.parameters, so the model itself is neither copied nor reordered.
json weight_entries(const LoadedModel& model) {
  std::vector<const MaterializedParameter*> parameters;
  for (const MaterializedParameter& p : model.parameters) {
    if (counted(p.name)) parameters.push_back(&p);
  }
  // Sorting by name frees the text from declaration order, and it must come before the numbering
  // below, which depends on visiting order.
  std::sort(parameters.begin(), parameters.end(),
            [](const MaterializedParameter* a, const MaterializedParameter* b) { return a->name < b->name; });
  std::map<const ResidentWeightObject*, std::uint64_t> numbers;
  json entries = json::array();
  for (const MaterializedParameter* p : parameters) {
    json parts = json::array();
    for (const WeightRegion& region : p->view.regions) {
      // An object gets the next number when first met and keeps it: regions with parents A, B, A
      // yield 0, 1, 0. This records which parameters share an object without letting a pointer
      // value into the text.
      const auto [it, added] = numbers.emplace(region.parent, numbers.size());
      const WeightEncoding& e = region.parent->encoding;
      parts.push_back(json::array({it->second, region.begin_element, region.end_element,
                                   static_cast<std::uint64_t>(e.qtype), static_cast<std::uint64_t>(e.layout),
                                   e.shape, e.padded_k, e.group}));
    }
    json uses = json::array();
    for (const UseSpec& use : p->uses) {
      // A text weight may also be read by another component, for example through
      // "mtp/final_hidden". Dropping such uses keeps the identity independent of the draft
      // components selected.
      if (!counted(use.input)) continue;
      // Only the presence of a divisor is recorded, not its number.
      uses.push_back(json::array(
          {use.input, static_cast<std::uint64_t>(use.policy), use.activation_divisor.has_value()}));
    }
    entries.push_back(json{
        {"parts", std::move(parts)}, {"role", p->name}, {"shape", p->view.shape}, {"uses", std::move(uses)}});
  }
  return entries;
}

}  // namespace

std::string model_identity_text(const LoadedModel& model) {
  const TextConfig& text = model.config.text;
  json identity = json::object();
  identity["architecture"] = std::string(architecture_name(text.variant));
  // Absent parts leave their key out instead of writing null; the same holds for gdn, rope and
  // vision.
  if (text.attention) {
    identity["attention"] = json::array(
        {text.attention->num_attention_heads, text.attention->num_key_value_heads, text.attention->head_dim});
  }
  // The variants stay distinguishable by array length: one number for dense, four for MoE.
  if (const auto* dense = std::get_if<DenseFfn>(&text.ffn)) {
    identity["ffn"] = json::array({dense->intermediate_size});
  } else {
    const MoeFfn& moe = std::get<MoeFfn>(text.ffn);
    identity["ffn"] = json::array({moe.num_experts, moe.num_experts_per_tok, moe.moe_intermediate_size,
                                   moe.shared_expert_intermediate_size});
  }
  if (text.gdn) {
    const GdnConfig& g = *text.gdn;
    identity["gdn"] = json::array({g.linear_num_key_heads, g.linear_key_head_dim, g.linear_num_value_heads,
                                   g.linear_value_head_dim, g.linear_conv_kernel_dim});
  }
  identity["hidden_size"] = text.hidden_size;
  identity["implementation"] = "qwen3_5-prefill-1";
  json layer_types = json::array();
  for (const std::int32_t kind : text.layer_types) layer_types.push_back(static_cast<std::int64_t>(kind));
  identity["layer_types"] = std::move(layer_types);
  identity["num_hidden_layers"] = text.num_hidden_layers;
  identity["public_token_count"] = model.frontend.public_token_count;
  // Widening float to double is exact, so equal floats print as equal text.
  identity["rms_norm_eps"] = static_cast<double>(text.rms_norm_eps);
  if (text.rope) {
    json axes = json::array();
    for (const std::uint8_t axis : text.rope->axis_table) axes.push_back(static_cast<std::uint64_t>(axis));
    identity["rope"] =
        json::array({static_cast<double>(text.rope->rope_theta), text.rope->rotary_dim, std::move(axes)});
  }
  if (model.config.vision) {
    const VisionConfig& v = *model.config.vision;
    identity["vision"] =
        json::array({v.depth, v.hidden_size, v.intermediate_size, v.num_heads, v.patch_size,
                     v.temporal_patch_size, v.spatial_merge_size, v.num_position_embeddings});
  }
  identity["vocab_size"] = text.vocab_size;
  identity["weights"] = weight_entries(model);
  return identity.dump();
}

std::string make_model_identity_digest(const LoadedModel& model) {
  const std::string text = model_identity_text(model);
  // Hashes exactly the text's bytes, without a terminating null; the span borrows from the local
  // string, which outlives the call.
  return artifact::digest_hex(artifact::sha256_fingerprint(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size())));
}

}  // namespace drelix::models::qwen3_5
