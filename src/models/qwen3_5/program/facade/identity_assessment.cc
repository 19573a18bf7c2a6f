#include "models/qwen3_5/program/facade/identity_assessment.h"

namespace drelix::models::qwen3_5 {

IdentityMaterializationAssessment::~IdentityMaterializationAssessment() = default;

const AdmissionView& IdentityMaterializationAssessment::summary() const noexcept {
  static const AdmissionView default_view;
  return impl_ ? impl_->view : default_view;
}

AssessmentOutcome IdentityMaterializationAssessment::outcome() const noexcept {
  return impl_ ? impl_->outcome : AssessmentOutcome{};
}

}  // namespace drelix::models::qwen3_5
