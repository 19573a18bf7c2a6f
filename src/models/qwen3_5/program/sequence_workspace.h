// Workspace dimensions of a Program: the device workspace that every kind of
// step (prompt chunks, decode rounds of every batch size, speculative
// verification, causal scoring) borrows, one graph at a time. A sizing pass
// replays the regions and operation workspaces of each step kind in a
// WorkspaceLayout and keeps the largest peak. Pure host computation, run
// while a sequence plan is built.
#pragma once

#include <cstdint>

#include "core/workspace_layout.h"
#include "models/qwen3_5/program/program_config.h"

namespace drelix::models::qwen3_5 {

struct WorkspaceDimensions {
  std::uint64_t prefill = 0;
  std::uint64_t ordinary_decode = 0;
  std::uint64_t mtp_prefill = 0;
  std::uint64_t mtp_decode = 0;
  std::uint64_t dflash_context = 0;
  std::uint64_t dflash_decode = 0;
  std::uint64_t causal_scoring = 0;
  std::uint64_t text_maximum = 0;
  std::uint8_t vision_present = 0;
  std::uint64_t workspace_bytes = 0;
};

// std::invalid_argument "sequence workspace dimensions are invalid" for a
// prefill chunk of 0 or above 2^31 - 1 or draft_tokens of 2^31 - 1 or more;
// std::overflow_error "model dimension exceeds the Tensor integer domain"
// when a dimension or a product of two leaves the Tensor extents.
WorkspaceDimensions compute_workspace_dimensions(const PlanningInputs& inputs);

// The step-input regions of a step of `tokens` tokens: ids, positions, the
// three-plane rope positions (vision), the hidden state and the vision
// indices (vision).
void add_step_inputs(WorkspaceLayout& layout, std::int32_t tokens, std::int32_t hidden, bool vision);

}  // namespace drelix::models::qwen3_5
