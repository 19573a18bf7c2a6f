// StagedPrefill: what a lane still has to prefill of its request's prompt.
// The materialization stages it into the destination lane; every prefill
// step advances its cursor and the step that samples the first token
// destroys it. Owned by the lane; scheduler thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "models/qwen3_5/execution/vision/vision_session.h"
#include "models/qwen3_5/program/planning/capture_opportunity.h"
#include "models/qwen3_5/program/prompt_identity.h"

namespace drelix::models::qwen3_5 {

struct StagedPrefill {
  PreparedPromptContents prompt;  // moved in from the prepared prompt
  // Encodes the media items of the prompt suffix; none without such items.
  // It points at `prompt`: made once this record is in its lane, and never
  // moved with it.
  std::unique_ptr<execution::VisionSession> vision;
  std::vector<CaptureOpportunity> captures;
  std::uint64_t capture_cursor = 0;  // index of the current opportunity
  std::uint64_t pending_offer = 0;   // 0: none
  std::uint32_t reused_tokens = 0;   // already present when prefill began
  std::uint32_t cursor = 0;          // next prompt position to prefill
  std::uint32_t prompt_tokens = 0;
  std::uint32_t initial_mtp_extent = 0;
  double prefill_seconds = 0;
  std::uint8_t mtp = 0;  // the lane keeps MTP KV
  std::uint8_t reuse_path = 0;
  std::uint8_t mtp_bridge = 0;  // 0 none, 1 staged bridge, 2 exact-hit bridge

  const CaptureOpportunity* current_capture() const {
    return capture_cursor < captures.size() ? &captures[capture_cursor] : nullptr;
  }
};

}  // namespace drelix::models::qwen3_5
