// Shared fixture of the chat-template and frontend tests: the generated test
// model's tokenizer documents and chat template held as owning strings, with
// FrontendResources views over them, and small builders of prompt inputs.
#pragma once

#include <string>
#include <vector>

#include "models/qwen3_5/frontend/frontend.h"
#include "models/qwen3_5/frontend/frontend_resources.h"
#include "models/qwen3_5/loading/model_config.h"

namespace drelix::models::qwen3_5::testing {

struct ResourceDocuments {
  std::string tokenizer_json;
  std::string tokenizer_config_json;
  std::string chat_template;
  std::string generation_config_json;
  std::string preprocessor_config_json;
  std::string video_preprocessor_config_json;
  std::uint32_t token_count = 0;

  // The test model's documents (tokenizer with 64 merges, test chat template).
  static ResourceDocuments test_model();
  // Views over the documents (they must outlive the result), not parsed.
  FrontendResources views() const;
  // Views plus the parsed tokenizer, against a config of `vocab_size` rows.
  FrontendResources parsed(std::uint32_t vocab_size = 0) const;
};

ModelConfig text_config(std::uint32_t vocab_size);

FrontendOptions text_options(std::uint32_t max_context = 4096);

PromptMessage text_message(ChatRole role, std::string text);
PromptInput text_input(std::vector<PromptMessage> messages);

}  // namespace drelix::models::qwen3_5::testing
