// Prompts and Program facts for request-planning tests.
#pragma once

#include <cstdint>
#include <numeric>

#include "models/qwen3_5/program/planning/request_planning.h"

namespace drelix::models::qwen3_5::testing {

inline PreparedPromptContents text_prompt(std::uint32_t tokens) {
  PreparedPromptContents p;
  p.ids.resize(tokens);
  for (std::uint32_t i = 0; i < tokens; ++i) p.ids[i] = static_cast<TokenId>(i % 97);
  frontend::fill_text_positions(p);
  return p;
}

inline RequestPlanningContext program_facts() {
  RequestPlanningContext c;
  c.max_context = 4096;
  c.prefill_chunk = 512;
  c.draft_tokens = 3;
  c.public_token_domain = 1000;
  c.context_cache = true;
  return c;
}

inline ResolvedRequestOptions options(std::uint32_t max_new_tokens) {
  ResolvedRequestOptions o;
  o.max_new_tokens = max_new_tokens;
  return o;
}

}  // namespace drelix::models::qwen3_5::testing
