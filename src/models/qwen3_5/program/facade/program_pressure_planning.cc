// Pressure candidates and materialization pressure-planning sessions: the
// Program prepares a candidate from an assessment that can begin as it
// stands, and opens a session over its own owner side, whose sealed targets
// are candidates with their victims.
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/pressure_planning_session.h"
#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/shared_capture_selection.h"

namespace drelix::models::qwen3_5 {

// Both ways of making a candidate run the same steps on a fresh copy of an assessment record:
// compose the pressure, insist on a zero Host KV shortfall, select the shared capture, then
// validate against the prompt. prepare_pressure_candidate does so with no owners, while
// seal_as_materialization feeds in the owners and options of a sealed plan. A result that cannot
// go ahead comes back as nullopt, and misuse throws. Each candidate carries the epoch it was made
// under, and check_pressure_candidate turns it down once the Program has moved on.
std::optional<PressurePlanningCandidate> ProgramImpl::prepare_pressure_candidate(
    const IdentityMaterializationAssessment& assessment, const frontend::FrontendPrompt& prompt,
    std::span<const std::uint32_t> selection) {
  if (assessment.empty() || !rounds_ || rounds_->has_context_transaction() || rounds_->has_pending_batch())
    return std::nullopt;
  // The copy's pressure is composed with no owner giving way: what it
  // needs must fit as things stand, its Host KV room included.
  PressurePlanningCandidate candidate{
      IdentityMaterializationAssessment(std::make_unique<AdmissionAssessmentRecord>(*assessment.impl())),
      epoch_,
      0,
      {},
      {}};
  // Composition throws on a record that already carries a shortfall, so testing here makes this an
  // ordinary refusal.
  if (candidate.assessment.impl()->host_kv_shortfall != 0) return std::nullopt;
  // With empty spans both owner loops are skipped, but the combined selection, the source's move
  // credits and own_requirements are still worked out on the copy.
  if (!compose_materialization_pressure(candidate, {}, {}, {}, {}, {}, {})) return std::nullopt;
  AdmissionAssessmentRecord& copy = *candidate.assessment.impl();
  if (copy.host_kv_shortfall != 0) return std::nullopt;
  // Selection writes to the copy after composition and before validation, so validation judges the
  // record in its final form.
  qwen3_5::select_shared_capture(copy, prompt.impl(), selection, inputs_.prefill_chunk, epoch_);
  if (rounds_->validate_materialization(copy, prompt.impl(), {}, {}) != 0) return std::nullopt;
  return candidate;
}

std::uint8_t ProgramImpl::check_pressure_candidate(const PressurePlanningCandidate& candidate,
                                                   const frontend::FrontendPrompt& prompt) const {
  if (rounds_ == nullptr) throw std::logic_error("Program is empty");
  // Staleness is tested before the prompt: a candidate of epoch 7 in a Program at epoch 8 returns
  // 1 even when the prompt is empty, rather than throwing.
  if (candidate.epoch == 0 || candidate.epoch != epoch_ || candidate.assessment.empty()) return 1;
  if (prompt.empty()) throw std::invalid_argument("prepared prompt is empty");
  return rounds_->validate_materialization(*candidate.assessment.impl(), prompt.impl(), candidate.victims,
                                           candidate.shared_victims);
}

PressurePlanningSession Program::start_pressure_planning(
    std::span<const PressurePlanningCandidate* const> candidates,
    std::span<const std::uint32_t> candidate_ids, std::span<const PrivateContinuationHandle> private_owners,
    std::span<const std::uint32_t> private_owner_ids, std::span<const SharedPrefixHandle> shared_owners,
    std::span<const std::uint32_t> shared_owner_ids) {
  if (impl_ == nullptr) throw std::logic_error("Program is empty");
  for (const PressurePlanningCandidate* c : candidates) {
    if (c == nullptr || c->empty()) throw std::invalid_argument("pressure planning candidate is empty");
  }
  // Ids and owners are paired by position, so a length mismatch would read past a span in the
  // loops below.
  if (candidate_ids.size() != candidates.size() || private_owner_ids.size() != private_owners.size() ||
      shared_owner_ids.size() != shared_owners.size())
    throw std::invalid_argument("pressure planning spans differ in length");
  std::vector<std::pair<std::uint32_t, ContinuationHandle>> privates;
  for (std::size_t k = 0; k < private_owners.size(); ++k)
    privates.emplace_back(private_owner_ids[k], private_owners[k]);
  std::vector<std::pair<std::uint32_t, SharedPrefixHandle>> shareds;
  for (std::size_t k = 0; k < shared_owners.size(); ++k)
    shareds.emplace_back(shared_owner_ids[k], shared_owners[k]);
  auto impl = std::make_unique<PressurePlanningSession::Impl>(ProgramPressureOwners(
      *this, {candidates.begin(), candidates.end()}, std::move(privates), std::move(shareds)));
  // The runtime session is built over impl->owners, which sits on the heap and so keeps its
  // address when impl is moved into the returned session.
  impl->session = std::make_unique<runtime::PressurePlanningSession>(
      impl->owners, candidate_ids, private_owner_ids, shared_owner_ids,
      impl_->storage().config().long_anchor_capacity);
  return PressurePlanningSession(std::move(impl));
}

std::optional<PressurePlanningCandidate> PressurePlanningSession::seal_as_materialization(
    runtime::PressureAssessment assessment, const frontend::FrontendPrompt& prompt,
    std::span<const std::uint32_t> selection) {
  runtime::PressurePlanningSession& s = session();
  // Read the index first, because the assessment is moved from on the next line.
  const std::uint32_t index = assessment.candidate_index;
  std::optional<runtime::SealedPressurePlan> sealed = s.seal_as_materialization(std::move(assessment));
  if (!sealed) return std::nullopt;
  const ProgramPressureOwners& side = impl_->owners;
  const PressurePlanningCandidate& from = side.candidate(index);
  // The acting owners compose into a copy of the candidate's assessment,
  // in the target's order, private owners first.
  PressurePlanningCandidate out{
      IdentityMaterializationAssessment(std::make_unique<AdmissionAssessmentRecord>(*from.assessment.impl())),
      from.epoch,
      0,
      {},
      {}};
  std::vector<const ContinuationHandle*> private_handles;
  std::vector<std::int32_t> private_keys;
  std::vector<const runtime::PressureOwnerTarget*> private_options;
  std::vector<const SharedPrefixHandle*> shared_handles;
  std::vector<std::int32_t> shared_keys;
  std::vector<const runtime::PressureOwnerTarget*> shared_options;
  for (const runtime::SealedOwnerAction& a : sealed->acting) {
    // Composition keeps one key set for private and shared owners and reserves -1, so an id may
    // appear once across both kinds, and id 4294967295, which casts to -1, is refused with an
    // exception.
    const auto key = static_cast<std::int32_t>(a.owner.id);
    if (a.owner.shared != 0) {
      shared_handles.push_back(side.shared_owner(a.owner.id));
      shared_keys.push_back(key);
      // The pointer refers into sealed->acting, so the loop must iterate by reference and sealed
      // must outlive the composition call.
      shared_options.push_back(&a.option);
    } else {
      private_handles.push_back(side.private_owner(a.owner.id));
      private_keys.push_back(key);
      private_options.push_back(&a.option);
    }
  }
  // A Host KV shortfall does not make composition return false; it is only recorded on the copy,
  // so it has to be tested separately.
  if (!impl_->owners.program().impl()->compose_materialization_pressure(
          out, private_handles, private_keys, private_options, shared_handles, shared_keys, shared_options) ||
      out.assessment.impl()->host_kv_shortfall != 0)
    return std::nullopt;
  select_shared_capture(*out.assessment.impl(), prompt.impl(), selection, side.prefill_chunk(), from.epoch);
  if (side.check_prompt(out, prompt) != 0) return std::nullopt;
  return out;
}

PrefillWork PressurePlanningSession::shared_capture_cost(const runtime::PressureAssessment& assessment,
                                                         const frontend::FrontendPrompt& prompt,
                                                         std::span<const std::uint32_t> selection) {
  runtime::PressurePlanningSession& s = session();
  // Called before the prompt is set, so an exception from it leaves nothing to clear.
  prompt.impl();
  impl_->owners.set_prompt(&prompt);
  // The owner side holds a bare pointer to the caller's prompt, and this guard clears it on return
  // and on exceptions alike, so it cannot dangle after the call.
  struct Clear {
    ProgramPressureOwners& side;
    ~Clear() { side.set_prompt(nullptr); }
  } clear{impl_->owners};
  return s.shared_capture_cost(assessment, selection);
}

}  // namespace drelix::models::qwen3_5
