/*
 * Builds the generated documents, configs, options and prompts that tests start from. The
 * documents are owned strings; the resources made from them are views, and parsing runs on top of
 * those views with a config that carries just a vocabulary size. A caller therefore keeps the
 * document object alive for as long as it uses the resources.
 */
#include "chat_fixture.h"

#include "test_models/chat_template.h"
#include "test_models/tokenizer_builder.h"

namespace drelix::models::qwen3_5::testing {

ResourceDocuments ResourceDocuments::test_model() {
  // The two preprocessor documents are not set here, so they stay empty strings in the result.
  const tools::TokenizerFiles files = tools::build_test_tokenizer(64);
  ResourceDocuments documents;
  documents.tokenizer_json = files.tokenizer_json;
  documents.tokenizer_config_json = files.tokenizer_config_json;
  documents.generation_config_json = files.generation_config_json;
  documents.chat_template = std::string(tools::test_chat_template());
  documents.token_count = files.token_count;
  return documents;
}

FrontendResources ResourceDocuments::views() const {
  FrontendResources resources;
  resources.tokenizer_json = tokenizer_json;
  resources.tokenizer_config_json = tokenizer_config_json;
  resources.chat_template_jinja = chat_template;
  resources.generation_config_json = generation_config_json;
  resources.preprocessor_config_json = preprocessor_config_json;
  resources.video_preprocessor_config_json = video_preprocessor_config_json;
  return resources;
}

FrontendResources ResourceDocuments::parsed(std::uint32_t vocab_size) const {
  FrontendResources resources = views();
  // Zero selects the tokenizer's own size: with a token_count of 300, parsed() checks against 300
  // rows and parsed(512) against 512.
  resources.parse(text_config(vocab_size == 0 ? token_count : vocab_size));
  return resources;
}

ModelConfig text_config(std::uint32_t vocab_size) {
  ModelConfig config;
  config.text.vocab_size = vocab_size;
  return config;
}

FrontendOptions text_options(std::uint32_t max_context) {
  FrontendOptions options;
  options.max_context = max_context;
  return options;
}

PromptMessage text_message(ChatRole role, std::string text) {
  PromptMessage message;
  message.role = role;
  PromptPart part;
  part.text = std::move(text);
  message.content.push_back(std::move(part));
  return message;
}

PromptInput text_input(std::vector<PromptMessage> messages) {
  PromptInput input;
  input.messages = std::move(messages);
  // Switched off so that a test sees only the cache markers it sets itself.
  input.cache.automatic_markers = false;
  return input;
}

}  // namespace drelix::models::qwen3_5::testing
