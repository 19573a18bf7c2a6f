/*
 * Builds the record that prices starting one planned request in one lane, from its base plan to
 * its fingerprint. inspect_root_admission copies the plan into a fresh record and passes it to
 * apply_resume_frontier, which derives captures, Vision items, step count and prefill work from
 * the resume point. complete_identity_assessment runs last: it adds the epoch and shortfall, sums
 * the transfers and hashes the result. The stages share only the record, and later ones read
 * fields that earlier ones wrote, so their order matters. Transfer sums saturate, while Vision
 * totals throw on overflow.
 */
#include "models/qwen3_5/program/planning/admission_assessment.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "models/qwen3_5/program/planning/prefill_work.h"
#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kFingerprintSeed = 0x14650fb0739d0383ull;
constexpr std::uint64_t kFingerprintPrime = 0x100000001b3ull;

// Saturating sums stay at the maximum instead of wrapping, so a huge amount of work can't come out
// looking cheap.
void add_work(TransferWork& sum, const TransferWork& w) {
  sum.bytes = runtime::saturating_add(sum.bytes, w.bytes);
  sum.operations = runtime::saturating_add_u32(sum.operations, w.operations);
}

// The plan's private captures beyond the resume frontier, with the rewrite
// tag kept only for the rewrite checkpoint this admission captures.
std::vector<CaptureOpportunity> filter_private_captures(const RequestPlanRecord& plan, std::uint32_t resume,
                                                        std::uint8_t rewrite_mode) {
  std::vector<CaptureOpportunity> kept;
  for (const CaptureOpportunity& c : plan.private_captures) {
    // A private capture exactly at the resume point is dropped too: with resume 128, frontier 128
    // goes and 129 stays.
    if (c.frontier <= resume) continue;
    CaptureOpportunity copy = c;
    if (copy.rewrite_tag) {
      const bool captured = rewrite_mode == 1 && plan.rewrite_checkpoint &&
                            plan.rewrite_checkpoint->frontier == copy.frontier &&
                            plan.rewrite_checkpoint->tag == *copy.rewrite_tag;
      if (!captured) copy.rewrite_tag.reset();
    }
    // An entry listed only for the rewrite checkpoint carries no marker flag, so losing its tag
    // removes it. One that a marker also asked for stays, untagged.
    if (copy.rewrite_tag || copy.shared_marker || copy.private_marker) kept.push_back(std::move(copy));
  }
  return kept;
}

// The control's items that end beyond `resume`, or nothing when none does.
std::optional<VisionWork> remaining_vision_work(const std::shared_ptr<const VisionControl>& control,
                                                std::uint32_t resume, bool mtp_shift) {
  if (!control) return std::nullopt;
  VisionWork work;
  for (std::size_t i = 0; i < control->items.size(); ++i) {
    const VisionControlRecord& item = control->items[i];
    if (item.token_end <= resume) continue;
    // The test on zero keeps the unsigned subtraction from wrapping. An item that straddles the
    // resume point is kept whole: tokens 10 to 20 with resume 15 under MTP give start 9 and end
    // 20.
    const std::uint32_t start = item.first_token - (mtp_shift && item.first_token != 0 ? 1 : 0);
    // The stored index is a position in the control's list, yet vision_cost looks it up in the
    // prompt's items, so both lists must have the same order.
    work.entries.push_back({start, item.token_end, static_cast<std::uint32_t>(i), 0});
    work.largest_merged_tokens = std::max(work.largest_merged_tokens, item.merged_tokens);
  }
  if (work.entries.empty()) return std::nullopt;
  work.control = control;
  return work;
}

// Distinct media items of the remaining work and their patches.
std::pair<std::uint64_t, std::uint64_t> vision_cost(const std::optional<VisionWork>& work,
                                                    const PreparedPromptContents& prompt) {
  if (!work) return {0, 0};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t items = 0, patches = 0;
  std::optional<std::uint32_t> previous;
  for (const VisionWorkEntry& e : work->entries) {
    if (e.item >= prompt.items.size()) throw std::logic_error("Vision cost input references a missing item");
    if (previous == e.item) continue;  // entries are in prompt order
    previous = e.item;
    if (items == kMax) throw std::overflow_error("Vision prefill item count exceeds uint64");
    ++items;
    const std::uint64_t n = prompt.items[e.item].patch_count;
    // Compared by subtraction, because patches + n could wrap before a test on the sum saw it.
    if (patches > kMax - n) throw std::overflow_error("Vision prefill cost input exceeds uint64");
    patches += n;
  }
  return {items, patches};
}

}  // namespace

AdmissionAssessmentRecord inspect_root_admission(const AssessmentContext& program, std::uint32_t lane,
                                                 bool lane_free, const PreparedPromptContents& prompt,
                                                 const RequestPlan& plan) {
  if (lane >= program.lane_count) throw std::out_of_range("request lane is out of range");
  if (!lane_free) throw std::logic_error("admission inspection requires a free active lane");
  if (plan.empty()) throw std::logic_error("request base plan is empty");
  const RequestPlanRecord& p = *plan.impl();

  AdmissionAssessmentRecord r;
  // The view has to be copied before apply_resume_frontier runs, which writes the resume frontier,
  // reuse path and step count into it; copying later would undo them.
  r.view = p.view;
  r.sampling = p.sampling;
  r.main_kv_pages = p.main_kv_pages;
  r.backend_kv_pages = p.backend_kv_pages;
  r.prompt_work = p.prompt_work;
  r.last_private_boundary = p.last_private_boundary;
  // apply_resume_frontier takes the plan from the record and throws when it is null, so this too
  // must come before that call.
  r.plan = std::make_shared<const RequestPlanRecord>(p);
  r.requirements = p.requirements;
  r.lane = lane;
  // Nothing is reused: a rewrite checkpoint of a capturing request is
  // captured during prefill.
  const std::uint8_t rewrite_mode = (!p.view.capture_enabled || !p.rewrite_checkpoint) ? 2 : 1;
  apply_resume_frontier(r, program, prompt, ReusePath::Root, 0, rewrite_mode);
  return r;
}

void apply_resume_frontier(AdmissionAssessmentRecord& r, const AssessmentContext& program,
                           const PreparedPromptContents& prompt, ReusePath path, std::uint32_t resume,
                           std::uint8_t rewrite_mode) {
  if (!r.plan) throw std::logic_error("request base plan is empty");
  const RequestPlanRecord& p = *r.plan;
  r.rewrite_mode = rewrite_mode;
  // Only a rewrite checkpoint kept for the request is checked again when
  // the assessment is validated.
  r.rewrite_check_not_needed = rewrite_mode != 0 ? 1 : 0;
  // Filtered first because the step count and the remaining work below both take this list; the
  // plan's full list would bring in captures already behind the resume point.
  r.private_captures = filter_private_captures(p, resume, rewrite_mode);
  r.shared_captures.clear();
  for (const CaptureOpportunity& c : p.shared_captures) {
    // Unlike the private list, a shared capture exactly at the resume point is kept.
    if (c.frontier >= resume) r.shared_captures.push_back(c);
  }
  r.view.resume_frontier = resume;
  r.view.reuse_path = static_cast<std::uint8_t>(path);
  r.mtp_shift = program.speculative_backend == 1 ? 1 : 0;
  r.mtp_resume_mode = 0;
  // For 100 prompt tokens, resuming at 100 leaves nothing to prefill and gives mode 2, while
  // resuming at 64 gives 1. Root admissions and other backends keep 0.
  if (program.speculative_backend == 1 && path != ReusePath::Root)
    r.mtp_resume_mode = p.view.prompt_tokens <= resume ? 2 : 1;
  r.vision_work = remaining_vision_work(p.vision_control, resume, r.mtp_shift != 0);
  r.view.step_count = count_request_steps(
      p.view.prompt_tokens, p.view.generated_capacity, resume, program.prefill_chunk,
      r.vision_work ? r.vision_work->entries.size() : 0, r.private_captures, prompt.rewrite_frontiers);
  const auto [vision_items, vision_patches] = vision_cost(r.vision_work, prompt);
  r.remaining_work =
      compute_prefill_work(resume, p.view.prompt_tokens, vision_items, vision_patches, program.prefill_chunk,
                           r.private_captures, prompt.rewrite_frontiers);
  // These repeat the view's fields. The fingerprint folds this frontier while the transfer summary
  // copies the view's, so the two must change together.
  r.reuse_path = r.view.reuse_path;
  r.resume_frontier = resume;
}

void check_kv_restore_inventory(std::span<const ContextTransfer> transfers, std::uint32_t main,
                                std::uint32_t backend) {
  // Totals are 64-bit so that a sum past the 32-bit range can't wrap into a false match with the
  // expected count.
  std::uint64_t restored_main = 0;
  std::uint64_t restored_backend = 0;
  for (const ContextTransfer& t : transfers) {
    if (t.direction != TransferDirection::HostToDevice) continue;
    if (t.resource_class == ContextResourceClass::MainKv) restored_main += t.pages;
    if (t.resource_class == ContextResourceClass::BackendKv) restored_backend += t.pages;
  }
  if (restored_main != main) throw std::logic_error("Text KV restore inventory is inconsistent");
  if (restored_backend != backend) throw std::logic_error("Backend KV restore inventory is inconsistent");
}

TransferSummary summarize_assessment_transfers(const AdmissionAssessmentRecord& record,
                                               const std::array<TransferWork, 3>& pressure) {
  TransferSummary s;
  s.pressure = pressure;
  // Both flags are needed: consumes_source defaults to 1, so a root admission has it set without
  // having a source.
  const bool consumed = record.has_source_continuation != 0 && record.consumes_source != 0;
  for (const ContextTransfer& t : record.transfers) {
    const auto d = static_cast<std::uint8_t>(t.direction);
    // The direction indexes arrays of three, so a larger value has to stop here before it reaches
    // them.
    if (d > 2) throw std::logic_error("materialization transfer direction is invalid");
    add_work(s.materialization[d], t.work);
    // For a consumed source with a 4096-byte device-to-device copy and a 1000-byte restore,
    // materialization counts both and critical only the 1000 bytes.
    if (!(consumed && t.direction == TransferDirection::DeviceToDevice)) add_work(s.critical[d], t.work);
  }
  s.remaining_work = record.remaining_work;
  s.resume_frontier = record.view.resume_frontier;
  return s;
}

std::uint64_t assessment_fingerprint(const AdmissionAssessmentRecord& r) {
  std::uint64_t h = kFingerprintSeed;
  // The result depends on the order of the folded values. The multiplier is odd, so each step is
  // reversible and two records that differ in just one folded value get different fingerprints.
  const auto fold = [&h](std::uint64_t v) { h = (h ^ v) * kFingerprintPrime; };
  fold(r.epoch);
  fold(r.resume_frontier);
  const PrefillWork& w = r.transfer_summary.remaining_work;
  for (const std::uint64_t v : {w.chunks, w.tokens, w.attention_pairs, w.vision_items, w.vision_patches})
    fold(v);
  for (const TransferWork& t : r.transfer_summary.materialization) {
    fold(t.bytes);
    fold(t.operations);
  }
  fold(r.outcome.blocked);
  return h;
}

void complete_identity_assessment(AdmissionAssessmentRecord& r, std::uint64_t lane_generation,
                                  ProgramEpoch epoch, const ContextResources& in_use,
                                  const ContextResources& capacity, std::uint8_t validation) {
  r.lane_generation = lane_generation;
  r.epoch = epoch;
  r.shortfall = resource_shortfall(add_context_resources(in_use, r.requirements.net_demand), capacity);
  r.transfer_summary = summarize_assessment_transfers(r, {});
  // The epoch, shortfall and summary are already written when this throws, so the record is then
  // only partly completed.
  if (validation > 1) throw std::logic_error("identity materialization assessment is internally invalid");
  r.outcome.blocked = validation;
  r.outcome.consumes_source_copy = r.consumes_source;
  bool device_copy = false;
  for (const ContextTransfer& t : r.transfers)
    device_copy |= t.direction == TransferDirection::DeviceToDevice;
  // A flag, not a count: two device-to-device copies still give 1.
  r.consumed_source_copies =
      (r.has_source_continuation != 0 && r.consumes_source != 0 && device_copy) ? 1 : 0;
  r.blocked_copy = r.outcome.blocked;
  // One more than the transfers: none gives 1 step, three give 4.
  r.transfer_steps = r.transfers.size() + 1;
  // Has to come last, since it reads the epoch, the summary and the verdict set above; changing
  // one of them afterwards leaves a stale fingerprint.
  r.fingerprint = assessment_fingerprint(r);
}

}  // namespace drelix::models::qwen3_5
