#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <stdexcept>

#include "models/qwen3_5/program/facade/capture_pressure_planning.h"
#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/facade/program_impl.h"

namespace drelix::models::qwen3_5 {
namespace {

CapturePressureCandidate make_capture_pressure_candidate(const CaptureAssessment& assessment,
                                                         ProgramEpoch epoch) {
  if (!assessment.resources || !assessment.captures_shared)
    throw std::logic_error("capture pressure candidate is incomplete");
  auto plan = std::make_unique<CapturePressurePlan>();
  plan->frontier = assessment.frontier;
  plan->epoch = epoch;
  plan->requirement = assessment.resources->net_requirement;
  return CapturePressureCandidate(std::move(plan));
}

}  // namespace

CapturePressurePlanning Program::start_capture_pressure_planning(
    const CaptureAssessment& assessment, std::span<const PrivateContinuationHandle> private_owners,
    std::span<const std::uint32_t> private_owner_ids, std::span<const SharedPrefixHandle> shared_owners,
    std::span<const std::uint32_t> shared_owner_ids, runtime::PressureSessionProgram& context) {
  if (!impl_) throw std::logic_error("Program is empty");
  const SequenceStorage& storage = impl_->storage();
  for (const PrivateContinuationHandle& owner : private_owners) {
    if (!storage.is_live_private_continuation(owner))
      throw std::logic_error("pressure planning private owner is stale");
  }
  for (const SharedPrefixHandle& owner : shared_owners) {
    if (!storage.is_live_shared_prefix(owner))
      throw std::logic_error("pressure planning shared owner is stale");
  }
  CapturePressureCandidate candidate = make_capture_pressure_candidate(assessment, impl_->epoch());
  CapturePlanningOwners owners;
  for (std::size_t k = 0; k < private_owners.size() && k < private_owner_ids.size(); ++k)
    owners.privates.emplace_back(private_owner_ids[k], private_owners[k]);
  for (std::size_t k = 0; k < shared_owners.size() && k < shared_owner_ids.size(); ++k)
    owners.shareds.emplace_back(shared_owner_ids[k], shared_owners[k]);
  const std::uint32_t capture_id = 0;
  auto session = std::make_unique<runtime::PressurePlanningSession>(context, std::span(&capture_id, 1),
                                                                    private_owner_ids, shared_owner_ids);
  return CapturePressurePlanning(std::move(candidate), std::move(session), std::move(owners));
}

}  // namespace drelix::models::qwen3_5
