// Workspace dimensions of a Program: the device workspace that every kind of
// step (prompt chunks, decode rounds of every batch size, speculative
// verification, causal scoring, the vision encoder) borrows, one graph at a
// time. A sizing pass replays the regions of each step kind and the
// workspaces of the operations it runs, sized by the operations' own sizers,
// in a WorkspaceLayout and keeps the largest peak. Pure host computation,
// run while a sequence plan is built.
#pragma once

#include <cstdint>
#include <optional>

#include "core/workspace_layout.h"
#include "models/qwen3_5/execution/vision_workspace_plan.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "models/qwen3_5/program/program_config.h"

namespace drelix::models::qwen3_5 {

// Items are encoded for at most this many merged tokens, whatever the
// context.
inline constexpr std::uint32_t kVisionPlanTokens = 16384;

struct WorkspaceDimensions {
  std::uint64_t prefill = 0;
  std::uint64_t ordinary_decode = 0;
  std::uint64_t mtp_prefill = 0;
  std::uint64_t mtp_decode = 0;
  std::uint64_t dflash_context = 0;
  std::uint64_t dflash_decode = 0;
  std::uint64_t causal_scoring = 0;
  std::uint64_t text_maximum = 0;
  // Placed behind the text workspace (its reserved prefix is text_maximum).
  std::optional<execution::VisionRequestWorkspace> vision;
  std::uint8_t vision_present = 0;
  std::uint64_t workspace_bytes = 0;
};

// std::invalid_argument "sequence workspace dimensions are invalid" for a
// prefill chunk of 0 or above 2^31 - 1 or draft_tokens of 2^31 - 1 or more;
// std::overflow_error "model dimension exceeds the Tensor integer domain"
// when a dimension or a product of two leaves the Tensor extents; the
// refusals of the operations' sizers, unchanged (a model an operation of
// some step refuses cannot be planned).
WorkspaceDimensions compute_workspace_dimensions(const PlanningInputs& inputs, const ModelWeights& weights);

}  // namespace drelix::models::qwen3_5
