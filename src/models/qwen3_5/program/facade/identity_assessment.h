// How a request's context would be materialised into a lane from a cached
// source (or from nothing), as the Program assessed it at one epoch, and the
// pressure-planning candidate that wraps an assessment for the engine's
// context planner. Made and dropped during an admission pass on the
// scheduler thread. Move-only; a moved-from assessment is empty and its
// accessors answer with static defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "models/qwen3_5/program/facade/program_records.h"
#include "models/qwen3_5/program/planning/admission_assessment.h"
#include "models/qwen3_5/program/planning/request_plan.h"
#include "models/qwen3_5/program/storage/context/sequence_records.h"

namespace drelix::models::qwen3_5 {

// The record an assessment owns: the admission inspection of one reuse path
// completed with its destination, sources, epoch and verdict.
using IdentityAssessmentRecord = AdmissionAssessmentRecord;

class IdentityMaterializationAssessment {
 public:
  using Impl = IdentityAssessmentRecord;

  IdentityMaterializationAssessment() = default;
  explicit IdentityMaterializationAssessment(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  IdentityMaterializationAssessment(IdentityMaterializationAssessment&&) noexcept = default;
  IdentityMaterializationAssessment& operator=(IdentityMaterializationAssessment&&) noexcept = default;
  IdentityMaterializationAssessment(const IdentityMaterializationAssessment&) = delete;
  IdentityMaterializationAssessment& operator=(const IdentityMaterializationAssessment&) = delete;
  ~IdentityMaterializationAssessment();

  bool empty() const noexcept { return impl_ == nullptr; }
  const Impl* impl() const noexcept { return impl_.get(); }
  Impl* impl() noexcept { return impl_.get(); }

  // The admission header; the static default header when empty.
  const AdmissionView& summary() const noexcept;
  // {2, 1} when empty.
  AssessmentOutcome outcome() const noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// An assessment prepared (or sealed) for pressure planning at one epoch.
struct PressurePlanningCandidate {
  IdentityMaterializationAssessment assessment;
  ProgramEpoch epoch = 0;
  std::uint8_t transfer_work = 0;  // the materialisation includes transfers
  // What the materialization does to cached owners before it reserves its
  // own resources; the assessment counts on what they give back.
  std::vector<PressureVictim> victims;
  // Live shared prefixes no request holds that give way beside them.
  std::vector<SharedPressureVictim> shared_victims;

  bool empty() const noexcept { return assessment.empty(); }
};

}  // namespace drelix::models::qwen3_5
