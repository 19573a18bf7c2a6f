// FrontendResources: the prompt frontend's documents taken from a model
// artifact (tokenizer, chat template, generation and preprocessor configs),
// the tokenizer built from them and the size of its public token domain.
// The model load planning calls load_frontend_resources once per load on the
// loading thread; the frontend is later constructed from the record. The
// views point into the artifact's resource bytes: the record must not outlive
// them. Moved, never copied.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "models/qwen3_5/frontend/tokenizer.h"
#include "models/qwen3_5/loading/model_config.h"

namespace drelix::models::qwen3_5 {

struct FrontendResources {
  std::string_view tokenizer_json;
  std::string_view tokenizer_config_json;
  std::string_view chat_template_jinja;
  std::string_view generation_config_json;
  std::string_view preprocessor_config_json;        // empty without a vision encoder
  std::string_view video_preprocessor_config_json;  // empty without a vision encoder
  std::shared_ptr<const frontend::Tokenizer> tokenizer;
  std::uint32_t public_token_count = 0;  // ids 0..public_token_count-1

  FrontendResources() = default;
  FrontendResources(FrontendResources&&) = default;
  FrontendResources& operator=(FrontendResources&&) = default;
  FrontendResources(const FrontendResources&) = delete;
  FrontendResources& operator=(const FrontendResources&) = delete;

  // Builds the tokenizer from the views and checks it and the preprocessor
  // geometry against the model configuration. The tokenizer's own load errors
  // propagate unchanged; every other failure is an artifact::ArtifactError.
  void parse(const ModelConfig& config);
};

// Returns the bytes of the resource a component names for a role, or throws
// (the artifact's "<component>: missing resource <role>").
using FrontendResourceFetch =
    std::function<std::string_view(const std::string& component, const std::string& role)>;

// Fetches the "text" resources (and the "vision" ones when the configuration
// has a vision encoder), then parses them.
FrontendResources load_frontend_resources_with(const FrontendResourceFetch& fetch, const ModelConfig& config);

// The load-session form: `session` provides component_resource(component,
// role) -> object handle and read_resource(handle) -> span of bytes that stays
// valid for the loaded model's life (artifact::LoadSession).
template <class Session>
FrontendResources load_frontend_resources(Session& session, const ModelConfig& config) {
  return load_frontend_resources_with(
      [&session](const std::string& component, const std::string& role) {
        const auto bytes = session.read_resource(session.component_resource(component, role));
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      },
      config);
}

}  // namespace drelix::models::qwen3_5
