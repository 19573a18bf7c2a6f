/*
 * Loads a model's prompt documents and refuses them when they disagree with its configuration.
 * load_frontend_resources_with fills the views through the caller's fetch callback and only then
 * calls FrontendResources::parse, which turns the tokenizer documents into a shared tokenizer. The
 * token count found there bounds the later stop token and draft checks, and both preprocessor
 * documents are compared with the vision settings when the configuration has them.
 */
#include "models/qwen3_5/frontend/frontend_resources.h"

#include <nlohmann/json.hpp>

#include "artifact/artifact_error.h"
#include "artifact/json_checks.h"

namespace drelix::models::qwen3_5 {

namespace {

void check_vision_geometry(std::string_view bytes, const VisionConfig& vision) {
  const nlohmann::json document = artifact::parse_json(bytes, "Vision processor");
  // The keys are tested first because at() on an absent key would throw the JSON library's own
  // exception instead of an ArtifactError.
  if (!document.is_object() || !document.contains("patch_size") ||
      !document.contains("temporal_patch_size") || !document.contains("merge_size")) {
    throw artifact::ArtifactError("Vision processor is missing patch geometry");
  }
  const std::uint64_t patch = artifact::json_u64(document.at("patch_size"), "patch_size", true);
  const std::uint64_t temporal =
      artifact::json_u64(document.at("temporal_patch_size"), "temporal_patch_size", true);
  const std::uint64_t merge = artifact::json_u64(document.at("merge_size"), "merge_size", true);
  if (patch != vision.patch_size || temporal != vision.temporal_patch_size ||
      merge != vision.spatial_merge_size) {
    throw artifact::ArtifactError("Vision processor geometry differs from component config");
  }
}

}  // namespace

void FrontendResources::parse(const ModelConfig& config) {
  frontend::TokenizerResources documents;
  documents.tokenizer_json = tokenizer_json;
  documents.tokenizer_config_json = tokenizer_config_json;
  documents.generation_config_json = generation_config_json;
  tokenizer = std::make_shared<const frontend::Tokenizer>(frontend::Tokenizer::load(documents));

  const std::uint64_t n = tokenizer->token_count();
  // Ids must run without gaps and each needs an embedding row: with vocab_size 1000, 990 dense
  // tokens pass and 1001 fail. Spare rows are allowed.
  if (n == 0 || n > config.text.vocab_size || !tokenizer->has_dense_ids(n)) {
    throw artifact::ArtifactError("tokenizer must expose a contiguous public domain within embedding rows");
  }
  public_token_count = static_cast<std::uint32_t>(n);

  for (const TokenId id : tokenizer->eos_token_ids()) {
    if (!tokenizer->contains(id))
      throw artifact::ArtifactError("stop token is outside the public token domain");
  }

  if (config.vision) {
    check_vision_geometry(preprocessor_config_json, *config.vision);
    check_vision_geometry(video_preprocessor_config_json, *config.vision);
  }

  // The limit is n, the tokens that exist, not vocab_size: with n = 990, a selector_top_k of 990
  // passes and 991 throws even if there are 1000 rows.
  if (config.draft && config.draft->dflash2 && config.draft->dflash2->selector_top_k > n) {
    throw artifact::ArtifactError("DFlash2 selector_top_k exceeds public token domain");
  }
}

FrontendResources load_frontend_resources_with(const FrontendResourceFetch& fetch,
                                               const ModelConfig& config) {
  FrontendResources resources;
  resources.tokenizer_json = fetch("text", "tokenizer.json");
  resources.tokenizer_config_json = fetch("text", "tokenizer_config.json");
  resources.chat_template_jinja = fetch("text", "chat_template.jinja");
  resources.generation_config_json = fetch("text", "generation_config.json");
  if (config.vision) {
    resources.preprocessor_config_json = fetch("vision", "preprocessor_config.json");
    resources.video_preprocessor_config_json = fetch("vision", "video_preprocessor_config.json");
  }
  resources.parse(config);
  return resources;
}

}  // namespace drelix::models::qwen3_5
