// Admission inspection and the identity-materialization assessment: what it
// takes to start one planned request in one free lane from a given source,
// as a record the engine's context planner weighs and the materialization
// transaction later carries out. The record carries the epoch it was made
// at and is only valid while the Program's epoch is unchanged. A request
// that reuses nothing (a root admission) is assessed here, admissions from a
// retained private continuation in private_admission.h. Reads the Program,
// never changes it; scheduler thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/execution/vision/vision_control.h"
#include "models/qwen3_5/program/facade/program_records.h"
#include "models/qwen3_5/program/planning/request_plan.h"
#include "runtime/planning/context_resources.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// Per-direction transfer work of an assessment (index = TransferDirection).
struct TransferSummary {
  std::array<TransferWork, 3> pressure{};
  std::array<TransferWork, 3> materialization{};
  std::array<TransferWork, 3> critical{};  // without device-to-device copies of a consumed source
  PrefillWork remaining_work;
  std::uint32_t resume_frontier = 0;
};

// One media item the admission still has to encode: its consumer start (its
// first token, one earlier under MTP), its end and its index among the
// prompt's items.
struct VisionWorkEntry {
  std::uint32_t consumer_start = 0;
  std::uint32_t end = 0;
  std::uint32_t item = 0;
  std::uint32_t reserved = 0;
};

struct VisionWork {
  std::shared_ptr<const VisionControl> control;
  std::vector<VisionWorkEntry> entries;  // in prompt order
  std::uint64_t largest_merged_tokens = 0;
};

struct AdmissionAssessmentRecord {
  AdmissionView view;
  AssessmentOutcome outcome;  // {blocked, consumes_source_copy}
  TransferSummary transfer_summary;
  std::uint8_t consumed_source_copies = 0;
  std::uint8_t blocked_copy = 2;
  std::uint64_t transfer_steps = 0;
  std::uint64_t fingerprint = 0;
  ProgramEpoch epoch = 0;
  ContextResources shortfall;
  std::uint64_t host_kv_shortfall = 0;
  ContextRequirements requirements;
  ContextResources source_holdings;
  std::uint8_t reuse_path = 0;
  std::uint32_t resume_frontier = 0;
  std::uint8_t rewrite_mode = 2;  // 0 reuse the source's rewrite image, 1 capture one, 2 nothing
  // Clear when the source's rewrite checkpoint serves the request's (mode
  // 0): validation checks again that it still does.
  std::uint8_t rewrite_check_not_needed = 1;
  std::uint8_t has_source_continuation = 0;
  std::uint8_t has_shared_source = 0;
  std::optional<CheckpointSelector> checkpoint;
  std::uint32_t source_slot = 0;
  std::uint64_t source_generation = 0;
  std::uint32_t shared_slot = 0;
  std::uint64_t shared_generation = 0;
  PrefillWork remaining_work;  // [resume_frontier, prompt_tokens)
  std::vector<ContextTransfer> transfers;
  std::uint8_t consumes_source = 1;
  ContextResources optional_states;
  std::uint8_t copy_source_state = 0;
  std::uint8_t main_tail_cow = 0;
  std::uint8_t backend_tail_cow = 0;
  std::uint8_t needs_transfers = 0;
  std::uint8_t mtp_resume_mode = 0;
  std::uint8_t mtp_shift = 0;
  std::optional<VisionWork> vision_work;             // the media items still to encode
  std::vector<CaptureOpportunity> private_captures;  // filtered against the resume frontier
  std::vector<CaptureOpportunity> shared_captures;
  ops::SamplingConfig sampling = ops::default_sampling_row();
  std::uint32_t main_kv_pages = 0;
  std::uint32_t backend_kv_pages = 0;
  std::uint32_t lane = 0;
  std::uint64_t lane_generation = 0;
  PrefillWork prompt_work;
  std::uint32_t last_private_boundary = 0;
  std::uint8_t main_tail_backed_up = 0;
  std::uint8_t backend_tail_backed_up = 0;
  // 1 when the fork takes the source image's Device replica (the source
  // keeps its Host one) and prices that StateImage as held, not new.
  std::uint8_t replica_split = 0;
  // Set by a pressure composition: the requirement the materialization
  // itself carries out, as it stood before `requirements` took in what the
  // composed owners free and need and what they leave to the source alone.
  std::optional<ContextRequirements> own_requirements;
  // An owned copy of the request plan, which the materialization stages.
  std::shared_ptr<const RequestPlanRecord> plan;
};

// What an assessment needs of the Program besides the plan and the prompt.
struct AssessmentContext {
  std::uint32_t lane_count = 0;
  std::uint32_t prefill_chunk = 0;
  std::uint8_t speculative_backend = 0;
};

// The admission of `plan` into `lane` from nothing. std::out_of_range
// "request lane is out of range"; std::logic_error "admission inspection
// requires a free active lane" (lane_free false), "request base plan is
// empty". Vision suffixes are refused until Vision prefill exists.
AdmissionAssessmentRecord inspect_root_admission(const AssessmentContext& program, std::uint32_t lane,
                                                 bool lane_free, const PreparedPromptContents& prompt,
                                                 const RequestPlan& plan);

// Sets the record's resume frontier and reuse path and what follows from
// them: the capture opportunities beyond the frontier, the Vision items
// still to encode, the step count and the remaining prefill work.
void apply_resume_frontier(AdmissionAssessmentRecord& record, const AssessmentContext& program,
                           const PreparedPromptContents& prompt, ReusePath path, std::uint32_t resume,
                           std::uint8_t rewrite_mode);

// Checks that the restore transfers in `transfers` bring back exactly the
// `main` Main KV pages and `backend` Backend KV pages a source's resumed
// prefix lacks on the Device: std::logic_error "Text KV restore inventory is
// inconsistent" / "Backend KV restore inventory is inconsistent" otherwise.
void check_kv_restore_inventory(std::span<const ContextTransfer> transfers, std::uint32_t main,
                                std::uint32_t backend);

// Sums the record's own transfers per direction; std::logic_error
// "materialization transfer direction is invalid" for a direction above 2.
TransferSummary summarize_assessment_transfers(const AdmissionAssessmentRecord& record,
                                               const std::array<TransferWork, 3>& pressure);

// The fold over the epoch, the resume frontier, the remaining work, the
// materialization transfers and the verdict that identifies an assessment.
std::uint64_t assessment_fingerprint(const AdmissionAssessmentRecord& record);

// Completes an inspected record (its source flags and slots already set):
// destination, epoch, shortfall against
// `capacity` given the resources `in_use`, transfer summary, the verdict of
// the Program's validation (0 can be carried out now, 1 not now, 2 invalid:
// std::logic_error "identity materialization assessment is internally
// invalid") and the fingerprint.
void complete_identity_assessment(AdmissionAssessmentRecord& record, std::uint64_t lane_generation,
                                  ProgramEpoch epoch, const ContextResources& in_use,
                                  const ContextResources& capacity, std::uint8_t validation);

}  // namespace drelix::models::qwen3_5
