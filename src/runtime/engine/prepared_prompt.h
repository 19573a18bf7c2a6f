#pragma once

#include <memory>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "runtime/engine/generation.h"

namespace drelix {

// A prompt the engine has prepared, ready for Engine::submit. Move-only;
// holds nothing or one owned record.
class PreparedPrompt {
 public:
  struct Record {
    PromptSummary summary;
    models::qwen3_5::frontend::FrontendPreparationStats preparation_stats;  // first: total seconds
    bool use_non_thinking_defaults = false;
    models::qwen3_5::frontend::FrontendPrompt prompt;
  };

  PreparedPrompt() = default;
  explicit PreparedPrompt(std::unique_ptr<Record> record) : record_(std::move(record)) {}
  PreparedPrompt(PreparedPrompt&&) noexcept = default;
  PreparedPrompt& operator=(PreparedPrompt&&) noexcept = default;
  PreparedPrompt(const PreparedPrompt&) = delete;
  PreparedPrompt& operator=(const PreparedPrompt&) = delete;
  // Destroys the FrontendPrompt, then the record.
  ~PreparedPrompt();

  bool empty() const noexcept { return record_ == nullptr; }
  // The record's summary, or a static all-zero one when empty.
  const PromptSummary& summary() const noexcept;
  // The record's statistics, or a static all-zero record when empty.
  const models::qwen3_5::frontend::FrontendPreparationStats& preparation_stats() const noexcept;
  bool use_non_thinking_defaults() const noexcept {
    return record_ != nullptr && record_->use_non_thinking_defaults;
  }

  // Takes the record out; the prompt becomes empty. Null when empty.
  std::unique_ptr<Record> release() noexcept { return std::move(record_); }

 private:
  std::unique_ptr<Record> record_;
};

// Builds the engine's prepared prompt around a frontend prompt: its summary,
// its 14 preparation figures and the default-set choice.
PreparedPrompt make_prepared_prompt(models::qwen3_5::frontend::FrontendPrompt prompt);

}  // namespace drelix
