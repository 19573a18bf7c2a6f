/*
 * Wraps a prompt from the model's frontend into the move-only object the engine passes on, copying
 * its summary and statistics out so that they can be read without the prompt itself.
 */
#include "runtime/engine/prepared_prompt.h"

#include <utility>

namespace drelix {

PreparedPrompt::~PreparedPrompt() {
  // A moved-from or released object has no record, so there is nothing to reset.
  if (record_) record_->prompt = models::qwen3_5::frontend::FrontendPrompt();
}

const PromptSummary& PreparedPrompt::summary() const noexcept {
  static const PromptSummary kEmpty{};
  return record_ ? record_->summary : kEmpty;
}

const models::qwen3_5::frontend::FrontendPreparationStats& PreparedPrompt::preparation_stats()
    const noexcept {
  static const models::qwen3_5::frontend::FrontendPreparationStats kEmpty{};
  return record_ ? record_->preparation_stats : kEmpty;
}

PreparedPrompt make_prepared_prompt(models::qwen3_5::frontend::FrontendPrompt prompt) {
  const models::qwen3_5::frontend::FrontendPromptSummary frontend_summary = prompt.summary();
  auto record = std::make_unique<PreparedPrompt::Record>();
  record->summary.thinking = frontend_summary.thinking ? 1u : 0u;
  record->summary.prompt_tokens = frontend_summary.prompt_tokens;
  record->summary.has_media = frontend_summary.has_media ? 1u : 0u;
  record->preparation_stats = prompt.preparation_stats();
  record->use_non_thinking_defaults = (record->summary.thinking & 0xffu) == 0;
  // Moved last, since the summary and the statistics above are read from it.
  record->prompt = std::move(prompt);
  return PreparedPrompt(std::move(record));
}

}  // namespace drelix
