// Vision control: the host-side metadata the vision encoder and the visual
// scatter need for the media items of a prepared prompt. A request's plan
// validates every item's geometry against the prompt once
// (validate_vision_control); the admission then expands the items it must
// prefill into per-patch rotary positions, bilinear position-embedding taps
// and the prompt positions of the merged tokens (build_vision_control_plan),
// which the vision session consumes item by item. Pure computations without
// device work; any thread. The results are immutable once built and shared.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "models/qwen3_5/frontend/frontend_prompt.h"

namespace drelix::models::qwen3_5 {

// One media item of the prompt as the control sees it.
struct VisionControlRecord {
  std::uint32_t first_token = 0;  // start of its first token span
  std::uint32_t token_end = 0;    // end of its last token span
  std::uint64_t merged_tokens = 0;
};

struct VisionControl {
  std::int32_t merge_size = 0;             // m: an m x m group of patches is one token
  std::int32_t position_grid_side = 0;     // g: the learned position grid is g x g
  std::vector<VisionControlRecord> items;  // in prompt order
};

// The encoder's view of one media item.
struct VisionItemControl {
  std::uint8_t modality = 0;  // 2 video, anything else a still image
  std::int32_t grid_t = 0, grid_h = 0, grid_w = 0;
  std::uint64_t patch_offset = 0;
  std::uint64_t patch_count = 0;  // N
  std::uint64_t merged_tokens = 0;
  std::int32_t segment_length = 0;  // H x W: the patches of one temporal slice
  std::int32_t segment_count = 0;   // T
  // Patches in merge order (the m x m patches of a token are consecutive):
  // entries 0..N-1 the rows, N..2N-1 the columns.
  std::vector<std::int32_t> position_ids;
  std::vector<std::int32_t> scatter_indices;   // prompt positions of the tokens, span by span
  std::vector<std::int32_t> position_indices;  // four grid rows per patch
  std::vector<float> position_weights;         // their four bilinear weights
};

struct VisionControlPlan {
  std::uint32_t first_item = 0;  // the prompt's first media item the plan covers
  std::vector<VisionItemControl> items;
};

using PreparedPromptContents = frontend::FrontendPrompt::Impl;

// `value` as i32; std::overflow_error "vision control <what> exceeds int32".
std::int32_t checked_vision_int32(std::uint64_t value, std::string_view what);
// a x b; std::overflow_error "vision control <what> exceeds size_t".
std::uint64_t checked_vision_product(std::uint64_t a, std::uint64_t b, std::string_view what);

// Checks every media item of `prompt` (grid, patch ranges, token spans and
// their kinds' coverage) against merge size and position grid side; the
// prompt's totals are its statistics' raw patches and vision tokens. Throws
// std::invalid_argument / std::overflow_error with the refusal's message.
VisionControl validate_vision_control(const PreparedPromptContents& prompt, std::uint64_t merge_size,
                                      std::uint64_t position_grid_side);

// The item controls of the prompt's media items from `first_item` on.
// Requires `control` to be validate_vision_control's result for the same
// prompt (the prompt's item sizes are bounded by its length there). Throws
// std::invalid_argument / std::overflow_error with the refusal's message.
VisionControlPlan build_vision_control_plan(const PreparedPromptContents& prompt,
                                            const VisionControl& control, std::uint32_t first_item);

}  // namespace drelix::models::qwen3_5
