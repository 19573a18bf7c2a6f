// Request planning: turns a prepared prompt and the request's resolved
// options into a RequestPlan against the facts of one Program (context
// capacity, chunk, speculative backend, KV caches, token domain, Vision and
// context-cache switches), and answers whether a plan fits the Program's
// capacity at all. Reads the Program, never changes it. Scheduler thread.
#pragma once

#include <cstdint>
#include <functional>

#include "models/qwen3_5/program/planning/request_plan.h"
#include "models/qwen3_5/program/prompt_identity.h"
#include "runtime/engine/public/request_options.h"
#include "runtime/planning/context_resources.h"

namespace drelix::models::qwen3_5 {

struct SequencePlanImpl;

// What planning reads of a Program, fixed when the Program is built.
struct RequestPlanningContext {
  std::uint32_t max_context = 0;
  std::uint32_t prefill_chunk = 0;
  std::uint32_t draft_tokens = 0;
  std::uint8_t speculative_backend = 0;  // 0 none, 1 MTP, 2 DFlash, 3 DFlash2
  bool backend_kv_cache = false;         // the Program has a Backend (MTP or DFlash Full) KV cache
  std::uint8_t kv_dtype = 0;
  std::uint8_t proposal_head = 0;
  bool vision = false;                 // the vision switch of the component key
  bool context_cache = false;          // prefix reuse enabled
  bool vision_workspace_plan = false;  // a Vision request workspace plan exists
  // The model's Vision configuration and the request workspace plan: every
  // item must fit its token capacity, and its encoder workspace for
  // (patches, merged tokens), as vision_item_bytes tells, its total bytes.
  std::uint64_t vision_merge_size = 0;
  std::uint64_t vision_position_grid_side = 0;
  std::uint32_t vision_token_capacity = 0;
  std::uint64_t vision_workspace_bytes = 0;
  std::function<std::uint64_t(std::uint64_t patches, std::uint64_t tokens)> vision_item_bytes;
  std::uint64_t public_token_domain = 0;
};

// The context of a Program built from `plan`.
RequestPlanningContext make_request_planning_context(const SequencePlanImpl& plan);

// Validates the prompt and the sampling parameters and derives the plan.
// Throws (std::invalid_argument, std::overflow_error, std::logic_error) with
// the refusal's message; nothing is kept on failure.
RequestPlan plan_request(const RequestPlanningContext& program, const PreparedPromptContents& prompt,
                         const ResolvedRequestOptions& options);

// True when the plan's net and peak demand fit `capacity` field by field;
// false for an empty plan.
bool request_fits_capacity(const RequestPlan& plan, const ContextResources& capacity) noexcept;

// Lists the capture opportunities of a plan whose capture is enabled and
// attaches their identities (the rewrite checkpoint, then the cache markers).
// std::invalid_argument "capture opportunity frontier is invalid".
void list_capture_opportunities(RequestPlanRecord& plan, const PreparedPromptContents& prompt,
                                std::uint32_t prefill_chunk);

}  // namespace drelix::models::qwen3_5
