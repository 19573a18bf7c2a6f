// Parameter declarations of the speculative draft heads: the MTP head and the
// DFlash / DFlash2 draft heads, made with the machinery of
// parameter_declarations.h. A draft head shares the backbone's token
// embedding and output head (its records copy their indices). Called by the
// load plan on the engine's constructing thread; failures are
// artifact::ArtifactError.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/qwen3_5/loading/parameter_declarations.h"

namespace drelix::models::qwen3_5 {

struct MtpDeclarations {
  ParameterIndex input_projection = kNoParameter, embedding_norm = kNoParameter, hidden_norm = kNoParameter,
                 final_norm = kNoParameter;
  TextBlockDeclarations layer;
  ParameterIndex token_embedding = kNoParameter, output_head = kNoParameter;
  UseRef final_hidden_use;
};

struct DynamicConvDeclarations {
  ParameterIndex base_kernel = kNoParameter, kernel_projection = kNoParameter;
};

struct CandidateSelectorDeclarations {
  ParameterIndex hidden_projection = kNoParameter, predecessor_codebook = kNoParameter,
                 successor_codebook = kNoParameter;
};

struct DFlashLayerDeclarations {
  ParameterIndex input_norm = kNoParameter, post_attention_norm = kNoParameter, query = kNoParameter,
                 key = kNoParameter, value = kNoParameter, context_key = kNoParameter,
                 context_value = kNoParameter, query_norm = kNoParameter, key_norm = kNoParameter,
                 output = kNoParameter;
  DenseMlpDeclarations mlp;
  std::optional<DynamicConvDeclarations> attention_conv;
  std::optional<DynamicConvDeclarations> mlp_conv;
};

struct DFlashDeclarations {
  ParameterIndex feature_projection = kNoParameter, context_norm = kNoParameter, final_norm = kNoParameter;
  std::vector<DFlashLayerDeclarations> layers;
  std::optional<CandidateSelectorDeclarations> selector;
  ParameterIndex token_embedding = kNoParameter, output_head = kNoParameter;
  UseRef final_hidden_use;
};

struct DynamicConvContext {
  ParameterDeclarationSet* set = nullptr;
  std::string prefix;  // "dflash2/layers/<i>/"
  std::uint32_t conv_kernel_size = 0;
  std::uint32_t hidden_size = 0;
  std::uint64_t projection_rows = 0;
};

MtpDeclarations declare_mtp_parameters(ParameterDeclarationSet& set, const ModelConfig& config,
                                       const TextDeclarations& text);
DFlashDeclarations declare_dflash_parameters(ParameterDeclarationSet& set, const DraftConfig& draft,
                                             const ModelConfig& config, const TextDeclarations& text,
                                             const std::string& component);
void declare_dflash2_parameters(ParameterDeclarationSet& set, DFlashDeclarations& declarations,
                                const DraftConfig& draft, const ModelConfig& config);
DynamicConvDeclarations declare_dynamic_conv(const DynamicConvContext& context, const std::string& base);

}  // namespace drelix::models::qwen3_5
