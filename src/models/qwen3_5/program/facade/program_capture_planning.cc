// Capture pressure planning: the capture candidate of a shared-mode
// assessment and a planning session for it over the Program's own owner
// side.
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "models/qwen3_5/program/facade/capture_pressure_planning.h"
#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/pressure_session_owners.h"
#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

// Builds a capture candidate from an assessment and opens a planning session in which that
// candidate is the only one. The requirement is measured against the storage, and the resulting
// plan supplies the epoch and requirement for the owner side. The session is then built over that
// side together with the owner IDs. The returned object takes the candidate, the session, the
// owners and the side, so the parts that refer to each other stay together.
constexpr std::uint64_t kFingerprintSeed = 0x14650fb0739d0383ull;
constexpr std::uint64_t kFingerprintPrime = 0x100000001b3ull;

// std::invalid_argument "capture pressure candidate is incomplete" unless
// the assessment has its resources, captures for sharing and has a frontier.
CapturePressureCandidate make_capture_pressure_candidate(const CaptureAssessment& assessment,
                                                         const SequenceStorage& storage, ProgramEpoch epoch) {
  if (!assessment.resources || !assessment.captures_shared || assessment.frontier == 0)
    throw std::invalid_argument("capture pressure candidate is incomplete");
  const CaptureResources& r = *assessment.resources;
  auto plan = std::make_unique<CapturePressurePlan>();
  plan->frontier = assessment.frontier;
  plan->epoch = epoch;
  plan->requirement = r.net_requirement;
  plan->entries = {r.zero,
                   r.requirement,
                   r.preparation_release,
                   r.net_requirement,
                   r.replacement_release,
                   r.requirement_again};
  plan->transfers = assessment.transfers;
  plan->has_transfers = assessment.has_transfers;
  plan->deficit = storage.resource_deficit(r.net_requirement);
  for (const ContextTransfer& t : assessment.transfers) {
    const auto d = static_cast<std::uint8_t>(t.direction);
    // The test stands before the index, so only directions 0, 1 and 2 reach transfer_totals. Two
    // transfers of direction 1 with 4096 and 8192 bytes leave 12288 bytes in entry 1.
    if (d > 2) throw std::logic_error("materialization transfer direction is invalid");
    TransferWork& sum = plan->transfer_totals[d];
    sum.bytes = runtime::saturating_add(sum.bytes, t.work.bytes);
    sum.operations = runtime::saturating_add_u32(sum.operations, t.work.operations);
  }
  plan->infeasible = !storage.fits_resources(r.net_requirement);
  // The capture itself counts as an item, so an assessment without transfers still gives 1.
  plan->item_count = assessment.transfers.size() + 1;
  // Each step xors one value in and multiplies; unsigned overflow simply wraps. Epoch, frontier
  // and feasibility are mixed in, while transfers and requirement are not, so equal fingerprints
  // do not prove equal plans.
  std::uint64_t h = (epoch ^ kFingerprintSeed) * kFingerprintPrime;
  h = (h ^ plan->frontier) * kFingerprintPrime;
  h = (h ^ (plan->infeasible ? 1u : 0u)) * kFingerprintPrime;
  plan->fingerprint = h;
  return CapturePressureCandidate(std::move(plan));
}

}  // namespace

CapturePressurePlanning Program::start_capture_pressure_planning(
    const CaptureAssessment& assessment, std::span<const PrivateContinuationHandle> private_owners,
    std::span<const std::uint32_t> private_owner_ids, std::span<const SharedPrefixHandle> shared_owners,
    std::span<const std::uint32_t> shared_owner_ids) {
  if (!impl_) throw std::logic_error("Program is empty");
  CapturePressureCandidate candidate =
      make_capture_pressure_candidate(assessment, impl_->storage(), impl_->epoch());
  // The loops below index the ID spans by the owners' count, so the lengths must agree first. An
  // incomplete assessment is reported before a length mismatch.
  if (private_owner_ids.size() != private_owners.size() || shared_owner_ids.size() != shared_owners.size())
    throw std::invalid_argument("pressure planning spans differ in length");
  CapturePlanningOwners owners;
  for (std::size_t k = 0; k < private_owners.size(); ++k)
    owners.privates.emplace_back(private_owner_ids[k], private_owners[k]);
  for (std::size_t k = 0; k < shared_owners.size(); ++k)
    owners.shareds.emplace_back(shared_owner_ids[k], shared_owners[k]);
  // The Program's owner side, its one candidate the capture (ID 0).
  const CapturePressurePlan& plan = *candidate.impl();
  // The side lives on the heap, so its address stays the same when the pointer moves into the
  // result; the session is built on that address. The plan's fields are read here, before the
  // candidate is moved.
  auto side = std::make_unique<ProgramPressureOwners>(
      *this, ProgramPressureOwners::CaptureCandidate{plan.epoch, plan.requirement}, owners.privates,
      owners.shareds);
  const std::uint32_t capture_id = 0;
  auto session = std::make_unique<runtime::PressurePlanningSession>(
      *side, std::span(&capture_id, 1), private_owner_ids, shared_owner_ids,
      impl_->storage().config().long_anchor_capacity);
  return CapturePressurePlanning(std::move(candidate), std::move(session), std::move(owners),
                                 std::move(side));
}

}  // namespace drelix::models::qwen3_5
