/*
 * Builds a RequestPlan in one pass: the prompt and sampling values are checked first, then output
 * capacity, KV pages, Vision control, rewrite frontiers, captures and step counts are derived in
 * that order. Later steps lean on earlier ones: the capacity arithmetic needs the prompt bound
 * from check_prompt, and the step and work counts need the capture list. The Program's facts
 * arrive as a RequestPlanningContext, which make_request_planning_context flattens out of a
 * sequence plan. Refusals are thrown before the record is handed over, so a caller gets a complete
 * plan or none.
 */
#include "models/qwen3_5/program/planning/request_planning.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/execution/vision/vision_control.h"
#include "models/qwen3_5/frontend/media_cache_records.h"
#include "models/qwen3_5/program/planning/prefill_work.h"
#include "models/qwen3_5/program/program_config.h"
#include "models/qwen3_5/program/sequence_planner.h"
#include "runtime/engine/public/finish_reason.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kPatchValuesPerPatch = 1536;

// Rounds up to whole pages: 0 tokens need 0 pages, kKvPageTokens need 1, and one token more needs
// 2.
std::uint32_t pages_for(std::uint64_t tokens) {
  return static_cast<std::uint32_t>((tokens + kKvPageTokens - 1) / kKvPageTokens);
}

void check_prompt(const RequestPlanningContext& program, const PreparedPromptContents& prompt) {
  const std::uint64_t n = prompt.ids.size();
  if (n == 0) throw std::invalid_argument("prompt must contain tokens");
  if (n > program.max_context) throw std::invalid_argument("prompt exceeds configured context capacity");
  if (n > std::numeric_limits<std::uint32_t>::max())
    throw std::overflow_error("prompt token count exceeds uint32");
  // A token id must lie in [0, public_token_domain); the first one outside refuses the whole
  // prompt.
  for (const TokenId id : prompt.ids) {
    if (id < 0) throw std::invalid_argument("prompt contains token outside the public token domain");
    const std::int32_t domain = checked_tensor_dim(program.public_token_domain);
    if (id >= domain) throw std::invalid_argument("prompt contains token outside the public token domain");
  }
  // Positions hold three values per token, so a 10-token prompt carries 10 kinds and 30 positions.
  if (prompt.token_kinds.size() != n || prompt.positions.size() != 3 * n) {
    throw std::invalid_argument("prepared prompt token metadata has an invalid shape");
  }
  // Must come before the loop below, which indexes payloads by item number.
  if (prompt.payloads.size() != prompt.items.size()) {
    throw std::invalid_argument("prepared prompt media payload is incomplete");
  }
  for (std::size_t i = 0; i < prompt.items.size(); ++i) {
    const auto& payload = prompt.payloads[i];
    const std::uint64_t patches = prompt.items[i].patch_count;
    // The division bounds patches before the multiplication, so a wrapped product can never match
    // element_count by accident. The null test comes first because the last operand dereferences
    // the payload.
    if (!payload || patches > std::numeric_limits<std::uint64_t>::max() / kPatchValuesPerPatch ||
        payload->element_count != patches * kPatchValuesPerPatch) {
      throw std::invalid_argument("prepared prompt media item payload has an invalid shape");
    }
  }
  if (!prompt.items.empty() && !program.vision)
    throw std::invalid_argument("Vision is disabled for this Engine");
}

// The prompt's Vision control, checked against the Program's Vision
// configuration and request workspace envelope before anything per patch
// is allocated.
std::shared_ptr<const VisionControl> plan_vision(const RequestPlanningContext& program,
                                                 const PreparedPromptContents& prompt) {
  // A logic_error, unlike the refusals around it: the fault lies in the Program's setup, not in
  // the request.
  if (!program.vision_workspace_plan) throw std::logic_error("Vision prompt has no startup workspace plan");
  auto control = std::make_shared<VisionControl>(
      validate_vision_control(prompt, program.vision_merge_size, program.vision_position_grid_side));
  std::uint64_t previous_end = 0;
  for (std::size_t i = 0; i < control->items.size(); ++i) {
    const VisionControlRecord& item = control->items[i];
    std::uint64_t start = item.first_token;
    // With backend 1 an item's span also takes in the token before it, so two items need a token
    // between them. If one ends at 10 and the next starts at 10, the start becomes 9 and is
    // refused; with other backends 10 is accepted. Token 0 has no predecessor, and the guard keeps
    // the subtraction from wrapping.
    if (program.speculative_backend == 1 && start != 0) --start;
    if (start < previous_end) throw std::invalid_argument("vision item consumer spans overlap");
    previous_end = item.token_end;
    // The order matters: an empty vision_item_bytes callback refuses the item instead of being
    // called.
    const bool fits = item.merged_tokens <= program.vision_token_capacity && program.vision_item_bytes &&
                      program.vision_item_bytes(prompt.items[i].patch_count, item.merged_tokens) <=
                          program.vision_workspace_bytes;
    if (!fits) throw std::invalid_argument("vision item exceeds the Program workspace envelope");
  }
  return control;
}

void check_sampling(const ops::SamplingConfig& s) {
  // Has to precede the range checks, since NaN compares false both ways and would pass them.
  // Temperature and the penalties are tested for finiteness alone.
  if (!std::isfinite(s.temperature) || !std::isfinite(s.top_p) || !std::isfinite(s.min_p) ||
      !std::isfinite(s.presence_penalty) || !std::isfinite(s.frequency_penalty)) {
    throw std::invalid_argument("sampling parameters must be finite");
  }
  if (s.top_p < 0.0f || s.top_p > 1.0f) throw std::invalid_argument("top_p must be in [0,1]");
  if (s.min_p < 0.0f || s.min_p > 1.0f) throw std::invalid_argument("min_p must be in [0,1]");
}

}  // namespace

RequestPlanningContext make_request_planning_context(const SequencePlanImpl& plan) {
  const PlanningInputs& in = plan.inputs;
  RequestPlanningContext c;
  c.max_context = plan.max_context;
  c.prefill_chunk = in.prefill_chunk;
  c.draft_tokens = in.draft_tokens;
  c.speculative_backend = in.speculative_backend;
  // Either a Backend KV cache or a DFlash draft with full KV counts; plan_request reads this flag
  // for backend 2 to decide whether Backend pages are needed.
  c.backend_kv_cache =
      plan.persistent.backend_kv.has_value() || (plan.persistent.dflash && plan.persistent.dflash->full_kv);
  c.kv_dtype = in.kv_dtype;
  c.proposal_head = in.proposal_head;
  c.vision = in.vision != 0;
  c.context_cache = in.context_cache.enabled;
  c.vision_workspace_plan = plan.workspace.vision_present != 0;
  // Without all three parts the Vision limits stay zero.
  if (plan.workspace.vision && plan.inputs.config && plan.inputs.config->vision) {
    c.vision_merge_size = plan.inputs.config->vision->spatial_merge_size;
    c.vision_position_grid_side = plan.inputs.config->vision->position_grid_side;
    c.vision_token_capacity = plan.workspace.vision->capacity_tokens;
    c.vision_workspace_bytes = plan.workspace.vision->total_bytes;
  }
  c.public_token_domain = in.public_token_count;
  return c;
}

RequestPlan plan_request(const RequestPlanningContext& program, const PreparedPromptContents& prompt,
                         const ResolvedRequestOptions& options) {
  check_prompt(program, prompt);
  check_sampling(options.sampling);

  auto record = std::make_unique<RequestPlanRecord>();
  RequestPlanRecord& plan = *record;
  const auto prompt_tokens = static_cast<std::uint32_t>(prompt.ids.size());
  // Cannot wrap, because check_prompt ensured the prompt fits max_context, so room is at least 1.
  // The extra 1 is the final output token, which needs no KV position: a context of 100 and a
  // prompt of 90 leave room for 11 tokens.
  const std::uint64_t room = std::uint64_t{program.max_context} - prompt_tokens + 1;
  plan.cache_plan = prompt.cache_plan;
  plan.view.prompt_tokens = prompt_tokens;
  plan.view.max_new_tokens = options.max_new_tokens;
  plan.view.generated_capacity =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(room, options.max_new_tokens));
  // The comparison is strict, so a tie counts as the output limit: with room 11, asking for 20
  // tokens ends in ContextCapacity, asking for 11 in OutputLimit.
  plan.view.capacity_finish = static_cast<std::uint8_t>(
      room < options.max_new_tokens ? FinishReason::ContextCapacity : FinishReason::OutputLimit);
  plan.sampling = options.sampling;
  plan.sampling.token_counts = 0;
  plan.cache_participation = options.cache_participation ? 1 : 0;
  // All three must agree: the request, the prompt and the Program. This flag gates the shortlist,
  // identity flags and capture list below.
  plan.view.capture_enabled = options.cache_participation && prompt.capture_eligible && program.context_cache;

  // KV demand: the last position written is the prompt plus every output
  // token but the last, which is sampled and never fed back.
  const std::uint64_t t = plan.view.generated_capacity == 0
                              ? prompt_tokens
                              : std::uint64_t{prompt_tokens} + plan.view.generated_capacity - 1;
  plan.main_kv_pages = pages_for(t);
  if (program.speculative_backend == 1) {
    // Drafting runs past the last main position by draft_tokens - 1, capped at the context: t = 50
    // with 4 draft tokens gives 53, and with 0 stays 50.
    const std::uint64_t draft_end = std::min<std::uint64_t>(
        t + program.draft_tokens - (program.draft_tokens > 0 ? 1 : 0), program.max_context);
    plan.backend_kv_pages = pages_for(draft_end);
  } else if (program.speculative_backend == 2 && program.backend_kv_cache) {
    // A draft without full-attention layers has no Backend cache to fill.
    plan.backend_kv_pages = plan.main_kv_pages;
  }

  if (!prompt.items.empty()) {
    plan.vision_control = plan_vision(program, prompt);
  }

  if (prompt.rewrite_checkpoint) {
    const std::uint32_t frontier = prompt.rewrite_checkpoint->token;
    // Frontiers count tokens from 1, and one equal to the prompt length is allowed.
    if (frontier < 1 || frontier > prompt_tokens) {
      throw std::invalid_argument("rewrite checkpoint frontier must lie at or inside the prompt frontier");
    }
    plan.rewrite_checkpoint = RewriteCheckpointRecord{
        static_cast<std::uint8_t>(prompt.rewrite_checkpoint->preserved ? 1 : 0), frontier};
  }
  std::uint32_t previous = 0;
  for (const std::uint32_t f : prompt.rewrite_frontiers) {
    // Starting previous at 0 makes the list strictly ascending: 3, 8 passes, while 3, 3 and 8, 3
    // are refused.
    if (f < 1 || f > prompt_tokens || f <= previous) {
      throw std::invalid_argument("rewrite execution frontiers must be ordered unique prompt positions");
    }
    previous = f;
  }

  if (plan.view.capture_enabled) {
    build_prefix_shortlist(plan.shortlist, prompt);
    // Packs three 8-bit values into separate bytes: backend 1, head 2 and dtype 3 give 0x030201.
    plan.identity_flags = std::uint32_t{program.speculative_backend} |
                          std::uint32_t{program.proposal_head} << 8 | std::uint32_t{program.kv_dtype} << 16;
    // Has to run before the step and work counts below, which read the plan's captures.
    list_capture_opportunities(plan, prompt, program.prefill_chunk);
  }

  // One lane and one StateImage plus the KV pages, with no Host demand.
  const ContextResources need{1, 1, plan.main_kv_pages, plan.backend_kv_pages, 0, 0};
  // No source is chosen yet, so nothing is transferred or released and the other four vectors
  // equal the full need. complete_fork_admission later takes the entitlement as its base.
  plan.requirements = {need, need, ContextResources{}, need, ContextResources{}, need};

  plan.view.step_count =
      count_request_steps(prompt_tokens, plan.view.generated_capacity, 0, program.prefill_chunk,
                          plan.vision_control ? plan.vision_control->items.size() : 0, plan.private_captures,
                          prompt.rewrite_frontiers);
  plan.prompt_work = prefix_rebuild_work(prompt, prompt_tokens, program.prefill_chunk,
                                         prompt.rewrite_frontiers, plan.private_captures);
  // Finds the furthest capture or rewrite frontier within the prompt: captures at 64 and 200 and a
  // rewrite frontier at 96, for a 128-token prompt, give 96. Captures beyond the prompt are
  // skipped.
  for (const CaptureOpportunity& c : plan.private_captures) {
    if (c.frontier <= prompt_tokens)
      plan.last_private_boundary = std::max(plan.last_private_boundary, c.frontier);
  }
  for (const std::uint32_t f : prompt.rewrite_frontiers) {
    if (f <= prompt_tokens) plan.last_private_boundary = std::max(plan.last_private_boundary, f);
  }
  // Ownership of the record moves into the result, so the plan reference above must not be used
  // afterwards.
  return RequestPlan(std::move(record));
}

bool request_fits_capacity(const RequestPlan& plan, const ContextResources& capacity) noexcept {
  // The null test guards the dereferences after it. Net and peak demand are tested separately
  // because either alone may exceed capacity.
  const RequestPlanRecord* r = plan.impl();
  return r != nullptr && resources_within(r->requirements.net_demand, capacity) &&
         resources_within(r->requirements.peak_demand, capacity);
}

}  // namespace drelix::models::qwen3_5
