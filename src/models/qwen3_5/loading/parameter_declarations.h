// Model parameter declarations: the engine states in code every parameter it
// needs (name, logical shape from the configuration, an optional fixed
// format, the inputs through which operations read it) and binds each one to
// the artifact directory through the load session. The component records
// (TextDeclarations, VisionDeclarations, ...) hold the ParameterIndex of each
// declared parameter; after the upload materialize_parameters turns the
// declaration list into MaterializedParameters in the same order, so an index
// obtained while declaring addresses the loaded parameter too.
//
// Used by the load plan on the engine's constructing thread; not synchronised.
// Every failure is an artifact::ArtifactError unless stated otherwise.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "artifact/directory.h"
#include "artifact/load_session.h"
#include "core/weight_view.h"
#include "models/qwen3_5/loading/model_config.h"

namespace drelix::models::qwen3_5 {

using ParameterIndex = std::uint64_t;
inline constexpr ParameterIndex kNoParameter = std::numeric_limits<ParameterIndex>::max();

struct UseSpec {
  std::string input;
  ActivationPolicy policy = ActivationPolicy::A16Only;
  std::optional<float> activation_divisor;
};

struct ParameterDeclaration {
  artifact::DeclaredBinding binding;    // backing is always device
  std::vector<UseSpec> uses;            // one per declared input, in input order
  std::vector<std::string> object_ids;  // object id of every binding part
};

struct UseRef {
  ParameterIndex parameter = kNoParameter;
  std::uint64_t use = std::numeric_limits<std::uint64_t>::max();
};

struct MaterializedParameter {
  std::string name;
  std::vector<std::string> object_ids;
  WeightView view;
  std::vector<UseSpec> uses;
};

class ParameterDeclarationSet {
 public:
  explicit ParameterDeclarationSet(artifact::LoadSession& session) : session_(&session) {}

  // "<name>: duplicate model parameter declaration" before anything else.
  ParameterIndex declare(std::string name, std::vector<std::uint64_t> shape, std::vector<std::string> inputs,
                         std::optional<QType> value_type);
  ParameterIndex declare_fixed(std::string name, std::vector<std::uint64_t> shape, QType qtype) {
    return declare(std::move(name), std::move(shape), {}, qtype);
  }
  // std::out_of_range for an index outside the list; "<name>: unresolved Use
  // <input>" when the parameter does not declare the input.
  UseRef find_use(ParameterIndex parameter, const std::string& input) const;

  artifact::LoadSession& session() const noexcept { return *session_; }
  const std::vector<ParameterDeclaration>& declarations() const noexcept { return declarations_; }
  std::vector<ParameterDeclaration> take_declarations() { return std::move(declarations_); }

 private:
  artifact::LoadSession* session_;
  std::vector<ParameterDeclaration> declarations_;
  std::map<std::string, ParameterIndex> index_;
};

// Component records. Every index starts as kNoParameter.
struct AttentionDeclarations {
  ParameterIndex query = kNoParameter, key = kNoParameter, gate = kNoParameter, value = kNoParameter,
                 query_norm = kNoParameter, key_norm = kNoParameter, output = kNoParameter;
};

struct GdnDeclarations {
  ParameterIndex query = kNoParameter, key = kNoParameter, value = kNoParameter, z = kNoParameter,
                 a_projection = kNoParameter, b_projection = kNoParameter, a_log = kNoParameter,
                 dt_bias = kNoParameter, convolution = kNoParameter, norm = kNoParameter,
                 output = kNoParameter;
};

struct DenseMlpDeclarations {
  ParameterIndex gate = kNoParameter, up = kNoParameter, down = kNoParameter;
};

struct ExpertDeclarations {
  ParameterIndex gate = kNoParameter, up = kNoParameter, down = kNoParameter;
};

struct SparseMoeDeclarations {
  ParameterIndex router = kNoParameter, shared_score = kNoParameter;
  std::vector<ExpertDeclarations> experts;
  ParameterIndex shared_gate = kNoParameter, shared_up = kNoParameter, shared_down = kNoParameter;
};

struct TextBlockDeclarations {
  ParameterIndex input_norm = kNoParameter, post_attention_norm = kNoParameter;
  std::variant<AttentionDeclarations, GdnDeclarations> mixer;
  std::variant<DenseMlpDeclarations, SparseMoeDeclarations> ffn;
};

struct TextDeclarations {
  ParameterIndex token_embedding = kNoParameter, output_head = kNoParameter, final_norm = kNoParameter;
  UseRef final_hidden_use;
  std::vector<TextBlockDeclarations> layers;
};

struct ProposalHeadDeclarations {
  ParameterIndex head = kNoParameter;
  std::optional<ParameterIndex> token_ids;
  std::uint32_t rows = 0;
  std::vector<std::int32_t> token_id_values;
};

struct VisionLayerDeclarations {
  ParameterIndex norm1_weight = kNoParameter, norm1_bias = kNoParameter, norm2_weight = kNoParameter,
                 norm2_bias = kNoParameter, query = kNoParameter, key = kNoParameter, value = kNoParameter,
                 query_bias = kNoParameter, key_bias = kNoParameter, value_bias = kNoParameter,
                 output = kNoParameter, output_bias = kNoParameter, fc1 = kNoParameter,
                 fc1_bias = kNoParameter, fc2 = kNoParameter, fc2_bias = kNoParameter;
};

struct VisionDeclarations {
  ParameterIndex patch_embedding = kNoParameter, patch_embedding_bias = kNoParameter,
                 position_embedding = kNoParameter;
  std::vector<VisionLayerDeclarations> layers;
  ParameterIndex merger_norm_weight = kNoParameter, merger_norm_bias = kNoParameter,
                 merger_fc1 = kNoParameter, merger_fc1_bias = kNoParameter, merger_fc2 = kNoParameter,
                 merger_fc2_bias = kNoParameter;
};

// A count from the configuration bounded by the directory's binding count: a
// list is reserved with it only after its first entry has bound, so a
// hostile dimension fails as a missing binding, never as an allocation.
std::uint64_t bounded_reserve(const ParameterDeclarationSet& set, std::uint64_t count);

// "mtp", "dflash" or "dflash2" for backends 1..3; empty otherwise.
std::string draft_component_name(std::uint8_t speculative_backend);

TextDeclarations declare_text_parameters(ParameterDeclarationSet& set, const ModelConfig& config,
                                         LoadOptions options);
TextBlockDeclarations declare_text_block(ParameterDeclarationSet& set, const TextConfig& text,
                                         const std::string& prefix, std::int32_t kind);
AttentionDeclarations declare_attention_parameters(ParameterDeclarationSet& set, const TextConfig& text,
                                                   const std::string& prefix);
GdnDeclarations declare_gdn_parameters(ParameterDeclarationSet& set, const TextConfig& text,
                                       const std::string& prefix);
DenseMlpDeclarations declare_dense_mlp_parameters(ParameterDeclarationSet& set, std::uint32_t hidden,
                                                  std::uint32_t intermediate, const std::string& prefix,
                                                  bool draft_naming);
SparseMoeDeclarations declare_sparse_moe_parameters(ParameterDeclarationSet& set, const TextConfig& text,
                                                    const std::string& prefix);
ProposalHeadDeclarations declare_proposal_head(ParameterDeclarationSet& set,
                                               const artifact::Proposal& proposal, const ModelConfig& config,
                                               LoadOptions options, std::uint32_t public_tokens);
VisionDeclarations declare_vision_parameters(ParameterDeclarationSet& set, const VisionConfig& vision,
                                             const ModelConfig& config);

// One MaterializedParameter per declaration, in order; the declarations'
// strings and vectors are taken over.
std::vector<MaterializedParameter> materialize_parameters(std::vector<ParameterDeclaration>& declarations,
                                                          std::span<const artifact::ObjectBacking> objects);

}  // namespace drelix::models::qwen3_5
