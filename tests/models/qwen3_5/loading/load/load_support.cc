#include "load_support.h"

#include <string>

#include "artifact/artifact_error.h"
#include "models/qwen3_5/frontend/tokenizer.h"

namespace drelix::models::qwen3_5::testing {
namespace {

std::string_view text_resource(artifact::LoadSession& session, const std::string& component,
                               const std::string& role) {
  const std::span<const std::byte> bytes = session.read_resource(session.component_resource(component, role));
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

FrontendResources load_test_frontend(artifact::LoadSession& session, const ModelConfig& config) {
  FrontendResources out;
  out.tokenizer_json = text_resource(session, "text", "tokenizer.json");
  out.tokenizer_config_json = text_resource(session, "text", "tokenizer_config.json");
  out.chat_template = text_resource(session, "text", "chat_template.jinja");
  out.generation_config_json = text_resource(session, "text", "generation_config.json");
  auto tokenizer =
      std::make_shared<const frontend::Tokenizer>(frontend::Tokenizer::load(frontend::TokenizerResources{
          out.tokenizer_json, out.tokenizer_config_json, out.generation_config_json}));
  const std::uint64_t count = tokenizer->token_count();
  if (!tokenizer->has_dense_ids(count) || count > config.text.vocab_size) {
    throw artifact::ArtifactError("tokenizer must expose a contiguous public domain within embedding rows");
  }
  out.public_token_count = static_cast<std::uint32_t>(count);
  out.tokenizer = std::move(tokenizer);
  return out;
}

Loaded load_model(const std::filesystem::path& path, const CudaDevice& device, LoadOptions options) {
  Loaded loaded;
  loaded.reader = artifact::open_artifact(path);
  auto plan = plan_model_load(*loaded.reader, options, load_test_frontend);
  const StartupObserver observer = [&loaded](const StartupEvent& event) { loaded.events.push_back(event); };
  loaded.model = execute_load_plan(plan, device, &observer);
  return loaded;
}

}  // namespace drelix::models::qwen3_5::testing
