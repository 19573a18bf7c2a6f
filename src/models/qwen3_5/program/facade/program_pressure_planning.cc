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

std::optional<PressurePlanningCandidate> ProgramImpl::prepare_pressure_candidate(
    const IdentityMaterializationAssessment& assessment, const frontend::FrontendPrompt& prompt,
    std::span<const std::uint32_t> selection) {
  if (assessment.empty() || !rounds_ || rounds_->has_context_transaction() || rounds_->has_pending_batch())
    return std::nullopt;
  // The copy composes no owner: it is the assessment as it stands, which
  // must carry no Host KV shortfall.
  auto copy = std::make_unique<AdmissionAssessmentRecord>(*assessment.impl());
  if (copy->host_kv_shortfall != 0) return std::nullopt;
  qwen3_5::select_shared_capture(*copy, prompt.impl(), selection, inputs_.prefill_chunk, epoch_);
  if (rounds_->validate_materialization(*copy, prompt.impl(), {}, {}) != 0) return std::nullopt;
  const std::uint8_t transfer_work = copy->needs_transfers;
  return PressurePlanningCandidate{
      IdentityMaterializationAssessment(std::move(copy)), epoch_, transfer_work, {}, {}};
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
  impl->session = std::make_unique<runtime::PressurePlanningSession>(
      impl->owners, candidate_ids, private_owner_ids, shared_owner_ids,
      impl_->storage().config().long_anchor_capacity);
  return PressurePlanningSession(std::move(impl));
}

std::optional<PressurePlanningCandidate> PressurePlanningSession::seal_as_materialization(
    runtime::PressureAssessment assessment, const frontend::FrontendPrompt& prompt,
    std::span<const std::uint32_t> selection) {
  runtime::PressurePlanningSession& s = session();
  const std::uint32_t index = assessment.candidate_index;
  std::optional<runtime::SealedPressurePlan> sealed = s.seal_as_materialization(std::move(assessment));
  if (!sealed) return std::nullopt;
  const ProgramPressureOwners& side = impl_->owners;
  const PressurePlanningCandidate& from = side.candidate(index);
  std::vector<runtime::ActingOwner> acting;
  for (const runtime::SealedOwnerAction& a : sealed->acting) acting.push_back({a.owner, &a.option});
  PressurePlanningCandidate out;
  side.victim_rows(acting, out.victims, out.shared_victims);
  auto copy = std::make_unique<AdmissionAssessmentRecord>(*from.assessment.impl());
  select_shared_capture(*copy, prompt.impl(), selection, side.prefill_chunk(), from.epoch);
  bool moves = copy->needs_transfers != 0;
  for (const runtime::ActingOwner& a : acting) {
    for (const TransferWork& w : a.option->transfers) moves = moves || w.bytes != 0 || w.operations != 0;
  }
  out.transfer_work = moves ? 1 : 0;
  out.assessment = IdentityMaterializationAssessment(std::move(copy));
  out.epoch = from.epoch;
  if (side.check_prompt(out, prompt) != 0) return std::nullopt;
  return out;
}

PrefillWork PressurePlanningSession::shared_capture_cost(const runtime::PressureAssessment& assessment,
                                                         const frontend::FrontendPrompt& prompt,
                                                         std::span<const std::uint32_t> selection) {
  runtime::PressurePlanningSession& s = session();
  prompt.impl();
  impl_->owners.set_prompt(&prompt);
  struct Clear {
    ProgramPressureOwners& side;
    ~Clear() { side.set_prompt(nullptr); }
  } clear{impl_->owners};
  return s.shared_capture_cost(assessment, selection);
}

}  // namespace drelix::models::qwen3_5
