// The working state of one chat render, shared by the main render and the
// boundary rules that re-render shortened or extended copies of its context.
// Local to one render on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "jinja/template.h"
#include "models/qwen3_5/frontend/chat_template.h"

namespace drelix::models::qwen3_5::frontend {

// What the render registered for one message.
struct RenderedMessageRecord {
  bool array_content = false;
  std::int32_t content_tag = 0;          // string content
  std::vector<std::uint64_t> part_ends;  // string content: end of each part in the joined text
  std::vector<std::int32_t> part_tags;   // array content: text tag per part, 0 for media
  std::vector<std::optional<std::uint64_t>> media_refs;  // array content: media index per media part
  std::int32_t reasoning_tag = 0;
};

struct ChatRenderState {
  const text::JinjaTemplate* compiled = nullptr;
  const std::vector<ChatMessage>* messages = nullptr;
  const ChatRenderOptions* options = nullptr;
  nlohmann::ordered_json context;
  std::vector<text::TemplatePathTag> tags;
  std::vector<std::string> trusted_keys;
  std::int64_t now = 0;
  std::function<void()> hook;
  std::vector<RenderedMessageRecord> records;
  std::vector<std::int32_t> tool_tags;
  text::TemplateOutput output;  // the final (for continuation: cut) output
  SplitChat split;

  text::TemplateOutput run(const nlohmann::ordered_json& context_copy, bool with_tags) const;
};

// True when both outputs are at least `length` bytes long and agree on their
// first `length` bytes and on their literal spans up to `length`.
bool outputs_agree_up_to(const text::TemplateOutput& a, const text::TemplateOutput& b, std::uint64_t length);

// Fills message_boundaries, rewrite_checkpoint and cache_boundaries.
void resolve_chat_boundaries(const ChatRenderState& state, RenderedChat& chat);

}  // namespace drelix::models::qwen3_5::frontend
