// RequestPlan: the frozen description of what one queued request needs,
// made once from its prepared prompt and resolved options by
// plan_request (request_planning.h) and read by admission, capture
// selection and the engine's admission code. Immutable after it is made;
// a moved-from handle is empty and its accessors answer static defaults.
// Scheduler thread; no locks (the shared pieces only use atomic counts).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "models/qwen3_5/frontend/prompt_cache_plan.h"
#include "models/qwen3_5/program/planning/capture_opportunity.h"
#include "models/qwen3_5/program/prompt_identity.h"
#include "ops/sampling_config.h"
#include "runtime/planning/context_resources.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

struct VisionControl;

// The header a request plan shares with an admission assessment.
struct AdmissionView {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t resume_frontier = 0;  // 0 in a plan
  std::uint32_t max_new_tokens = 0;
  std::uint32_t generated_capacity = 0;
  std::uint8_t capacity_finish = 0;  // a FinishReason: 1 output limit, 2 context capacity
  std::uint8_t reuse_path = 0;       // a ReusePath; Root in a plan
  std::uint64_t step_count = 0;
  bool capture_enabled = true;

  bool operator==(const AdmissionView&) const = default;
};

// How an admission obtains its prompt prefix.
enum class ReusePath : std::uint8_t {
  Root = 0,
  PrivateEndpoint = 1,
  PrivateTurnClosure = 2,
  PrivateResponseReplay = 3,
  PrivateLongAnchor = 4,
  SharedStablePrefix = 5,
};

// The six requirement vectors of an admission, always in this order.
struct ContextRequirements {
  ContextResources entitlement;   // held by the lane while the request is active
  ContextResources fresh_demand;  // newly allocated at materialization
  ContextResources transferred;   // moved from the reuse source into the lane
  ContextResources net_demand;    // fresh demand less what the source gives back
  ContextResources released;      // given up by the reuse source
  ContextResources peak_demand;   // in use at the peak of the materialization

  bool operator==(const ContextRequirements&) const = default;
};

struct RewriteCheckpointRecord {
  std::uint8_t tag = 0;
  std::uint32_t frontier = 0;
  bool operator==(const RewriteCheckpointRecord&) const = default;
};

struct RequestPlanRecord {
  AdmissionView view;
  ContextRequirements requirements;
  PrefillWork prompt_work;  // the whole prompt from position 0
  std::uint32_t last_private_boundary = 0;
  frontend::PromptCachePlan cache_plan;
  ops::SamplingConfig sampling;  // token_counts is 0
  std::uint32_t main_kv_pages = 0;
  std::uint32_t backend_kv_pages = 0;
  std::shared_ptr<const VisionControl> vision_control;  // prompts with media items only
  std::optional<RewriteCheckpointRecord> rewrite_checkpoint;
  std::vector<CaptureOpportunity> private_captures;  // sorted by (frontier, marker_ordinal)
  std::vector<CaptureOpportunity> shared_captures;
  PrefixShortlist shortlist;         // empty unless capture_enabled
  std::uint32_t identity_flags = 0;  // backend | proposal head << 8 | kv dtype << 16, with capture only
  std::uint8_t cache_participation = 0;
};

struct ShortlistEntry {
  IdentityHash prefix_hash;
  std::uint32_t position = 0;
  std::uint32_t identity_flags = 0;
};

class RequestPlan {
 public:
  using Impl = RequestPlanRecord;

  RequestPlan() = default;
  explicit RequestPlan(std::unique_ptr<RequestPlanRecord> record) : record_(std::move(record)) {}
  RequestPlan(RequestPlan&&) noexcept = default;
  RequestPlan& operator=(RequestPlan&&) noexcept = default;
  RequestPlan(const RequestPlan&) = delete;
  RequestPlan& operator=(const RequestPlan&) = delete;

  bool empty() const noexcept { return record_ == nullptr; }
  // Null when empty.
  const RequestPlanRecord* impl() const noexcept { return record_.get(); }

  // The plan's cache plan, or a static empty one. Never throws.
  const frontend::PromptCachePlan& cache_plan() const noexcept;
  // Entry `position` of the shortlist when 1 <= position < entries.
  std::optional<ShortlistEntry> shortlist_entry(std::uint32_t position) const;
  // The plan's header, or a static default (all 0, capture_enabled true).
  const AdmissionView& admission_view() const noexcept;
  // Rebuild work of the first shared capture at `frontier` that has an identity.
  std::optional<PrefillWork> capture_opportunity_at(std::uint32_t frontier) const;

 private:
  std::unique_ptr<RequestPlanRecord> record_;
};

}  // namespace drelix::models::qwen3_5
