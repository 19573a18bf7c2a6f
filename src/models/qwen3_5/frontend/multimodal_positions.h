// Multimodal positions of a tokenized prompt: every token's kind (text,
// image, video) and its three rotary positions (temporal, height, width) for
// the model's multimodal rotary embedding, each media item's token spans,
// and the position delta decoding continues from. Pure; called by the prompt
// processor on the request's thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "models/qwen3_5/frontend/prompt_tokenization.h"
#include "models/qwen3_5/frontend/vision_item.h"

namespace drelix::models::qwen3_5::frontend {

struct MultimodalPositions {
  std::vector<std::uint8_t> token_kinds;  // 0 text, 1 image, 2 video
  std::vector<std::int32_t> positions;    // 3 planes of one value per token: temporal, height, width
  std::int32_t position_delta = 0;        // largest position + 1 - token count
};

// Text tokens take consecutive positions on all planes; the tokens of one
// temporal group (rows x columns of the 2 x 2 merged grid) take the running
// text position as temporal and add their row and column for height and
// width; the text after the group continues max(rows, columns) further.
// Fills every item's token_spans (one per temporal group). std::logic_error
// for runs that are out of order or inconsistent with the items;
// std::invalid_argument when a run's length or the run count does not match
// the item's grid.
MultimodalPositions assign_multimodal_positions(std::span<const TokenId> ids,
                                                std::span<const MediaTokenRun> runs,
                                                std::span<VisionItem> items);

}  // namespace drelix::models::qwen3_5::frontend
