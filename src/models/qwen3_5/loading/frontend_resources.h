// The prompt frontend's resources as the load plan receives them: byte views
// of the embedded tokenizer, chat-template, generation and preprocessor
// documents, the parsed tokenizer and its public token count. The frontend
// builds them from the load session; the load plan takes that builder as a
// FrontendResourcesLoader so loading does not depend on the frontend's code.
// The views point into bytes the load session holds; those bytes move
// unchanged into the loaded model's retained host bytes, so the views stay
// valid as long as the loaded model. Moved, never copied.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "artifact/load_session.h"
#include "models/qwen3_5/loading/model_config.h"

namespace drelix::models::qwen3_5 {

namespace frontend {
class Tokenizer;
}

struct FrontendResources {
  std::string_view tokenizer_json;
  std::string_view tokenizer_config_json;
  std::string_view chat_template;
  std::string_view generation_config_json;
  std::string_view preprocessor_config_json;        // empty without a vision encoder
  std::string_view video_preprocessor_config_json;  // empty without a vision encoder
  std::shared_ptr<const frontend::Tokenizer> tokenizer;
  std::uint32_t public_token_count = 0;  // ids 0..n-1 the tokenizer defines

  FrontendResources() = default;
  FrontendResources(FrontendResources&&) = default;
  FrontendResources& operator=(FrontendResources&&) = default;
  FrontendResources(const FrontendResources&) = delete;
  FrontendResources& operator=(const FrontendResources&) = delete;
};

// Fetches the resources through the session and builds the tokenizer; its
// failures are artifact::ArtifactError.
using FrontendResourcesLoader =
    std::function<FrontendResources(artifact::LoadSession& session, const ModelConfig& config)>;

}  // namespace drelix::models::qwen3_5
