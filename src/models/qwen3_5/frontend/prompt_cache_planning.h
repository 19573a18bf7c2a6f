// Validation of a request's context-cache hints and their resolution, with
// the token positions of the tokenized prompt, into the PromptCachePlan the
// prepared prompt carries. Pure; runs on the preparing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/frontend/prompt_cache_plan.h"
#include "models/qwen3_5/frontend/prompt_input.h"
#include "models/qwen3_5/frontend/vision_item.h"

namespace drelix::models::qwen3_5::frontend {

inline constexpr std::size_t kMaxExplicitCacheMarkers = 4;

// The automatic marker that ends the tool block: added to the renderer's
// marker list when automatic markers are on and the request has tools.
ContextCacheMarker automatic_tool_marker(std::uint32_t tool_count);

// Throws std::invalid_argument for invalid hints or markers, std::logic_error
// when the rendered positions do not match the marker list.
PromptCachePlan plan_prompt_cache(ContextCacheHints hints, std::uint64_t message_count,
                                  std::span<const std::optional<std::uint32_t>> message_boundaries,
                                  std::span<const ContextCacheMarker> render_markers,
                                  std::span<const std::optional<std::uint32_t>> rendered_positions,
                                  std::span<const VisionItem> items,
                                  std::optional<std::size_t> automatic_tool_index,
                                  std::optional<std::uint64_t> leading_instructions,
                                  std::uint32_t token_count);

}  // namespace drelix::models::qwen3_5::frontend
