// Prompts and Program facts for request-planning tests.
#pragma once

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "models/qwen3_5/frontend/media_cache_records.h"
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

// A 24-token prompt with still images of h x w patches (merge size 2)
// whose merged tokens start at the given positions.
struct Image {
  std::int32_t h = 4, w = 4;
  std::uint64_t start = 0;
};

inline PreparedPromptContents image_prompt(const std::vector<Image>& images) {
  PreparedPromptContents p = text_prompt(24);
  std::uint64_t offset = 0;
  for (const Image& image : images) {
    frontend::VisionItem item;
    item.kind = 1;
    item.grid_t = 1;
    item.grid_h = image.h;
    item.grid_w = image.w;
    item.patch_offset = offset;
    item.patch_count = static_cast<std::uint64_t>(image.h) * image.w;
    const std::uint64_t tokens = item.patch_count / 4;
    item.token_spans.push_back({image.start, tokens});
    for (std::uint64_t i = 0; i < tokens; ++i) p.token_kinds[image.start + i] = 1;
    auto payload = std::make_shared<PreparedMediaPayload>();
    payload->element_count = item.patch_count * 1536;
    payload->data = std::make_unique<std::uint16_t[]>(payload->element_count);
    p.payloads.push_back(std::move(payload));
    offset += item.patch_count;
    p.statistics.raw_patches += item.patch_count;
    p.statistics.vision_tokens += tokens;
    p.items.push_back(std::move(item));
  }
  return p;
}

// A Program with a Vision workspace for items of up to 8 merged tokens whose
// encoder needs 100 bytes per patch plus 10 per token, within 2000 bytes.
inline RequestPlanningContext vision_program() {
  RequestPlanningContext c = program_facts();
  c.vision = true;
  c.vision_workspace_plan = true;
  c.vision_merge_size = 2;
  c.vision_position_grid_side = 4;
  c.vision_token_capacity = 8;
  c.vision_workspace_bytes = 2000;
  c.vision_item_bytes = [](std::uint64_t patches, std::uint64_t tokens) {
    return 100 * patches + 10 * tokens;
  };
  return c;
}

}  // namespace drelix::models::qwen3_5::testing
