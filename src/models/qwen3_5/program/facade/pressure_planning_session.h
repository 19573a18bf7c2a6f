// A materialization pressure-planning session over the Program's own owner
// side (planning/pressure_session_owners.h): Program::start_pressure_planning
// opens it for prepared candidates and the owners the caller lists; the
// context planner walks its targets and seals the one it chose, which gives
// the PressurePlanningCandidate that Program::begin_materialization
// installs, its victims the owners the target acts on. The session is
// bound to the Program's epoch: once the Program changes, every operation
// refuses. Move-only; a moved-from session is empty. Scheduler thread only;
// nothing is locked. The candidates the session was started with must
// outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "models/qwen3_5/program/facade/identity_assessment.h"
#include "models/qwen3_5/program/planning/pressure_session_owners.h"
#include "runtime/planning/pressure/planning_session.h"

namespace drelix::models::qwen3_5 {

class PressurePlanningSession {
 public:
  // The owner side first, the session over it second (destroyed first).
  struct Impl {
    explicit Impl(ProgramPressureOwners side) : owners(std::move(side)) {}
    ProgramPressureOwners owners;
    std::unique_ptr<runtime::PressurePlanningSession> session;
  };

  PressurePlanningSession() = default;
  explicit PressurePlanningSession(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
  PressurePlanningSession(PressurePlanningSession&&) noexcept = default;
  PressurePlanningSession& operator=(PressurePlanningSession&&) noexcept = default;
  ~PressurePlanningSession() {
    if (impl_) impl_->session.reset();
  }

  bool empty() const noexcept { return impl_ == nullptr || impl_->session == nullptr; }
  // The session itself, for a search that drives it directly (its
  // targets, cursors and expansions); std::logic_error "pressure planning
  // session is empty" on an empty one.
  runtime::PressurePlanningSession& planning() { return session(); }

  // Each forwards to the session; std::logic_error "pressure planning
  // session is empty" on an empty one, except release_expansion (then
  // nothing) and the construction operations, which require a session.
  runtime::PressureAssessment run(runtime::PressureTargetRef target) { return session().run(target); }
  runtime::ConstructionLease begin_construction(runtime::PressureTargetRef parent, bool relaxing) {
    return session().begin_construction(parent, relaxing);
  }
  runtime::ConstructionAnswer next_construction_option(const runtime::ConstructionLease& lease) {
    return session().next_construction_option(lease);
  }
  void decide_construction_owner(const runtime::ConstructionLease& lease,
                                 runtime::ConstructionOptionRef option) {
    session().decide_construction_owner(lease, option);
  }
  std::optional<runtime::PressureTargetRef> finish_construction(const runtime::ConstructionLease& lease) {
    return session().finish_construction(lease);
  }
  runtime::CommittedExpansion commit_prepared_target(runtime::PressureExpansion& expansion) {
    return session().commit_prepared_target(expansion);
  }
  void release_expansion(runtime::PressureExpansion& expansion) noexcept {
    if (!empty()) impl_->session->release_expansion(expansion);
  }
  runtime::GuidanceEvaluation apply_guidance(runtime::PressureTargetRef target) {
    return session().apply_guidance(target);
  }
  runtime::PressureTargetRef candidate_index(std::uint64_t candidate_id) {
    return session().candidate_index(static_cast<std::uint32_t>(candidate_id));
  }
  runtime::PressureTargetRef base_target(std::uint64_t candidate_id) {
    return session().base_target(static_cast<std::uint32_t>(candidate_id));
  }
  runtime::PressureExpansion expand_target(runtime::PressureTargetRef target, std::uint64_t limit) {
    return session().expand_target(target, limit > runtime::kUnboundedOwnerLimit
                                               ? runtime::kUnboundedOwnerLimit
                                               : static_cast<std::uint32_t>(limit));
  }
  runtime::PressureTargetRef maximal_target(std::int32_t candidate_id) {
    return session().maximal_target(static_cast<std::uint32_t>(candidate_id));
  }

  // The chosen target sealed as a materialization: empty when the session
  // or the Program refuses it as things stand; otherwise a copy of the
  // candidate's assessment with `selection`'s shared captures selected, the
  // session's epoch, the transfer-work flag, and one victim row per acting
  // owner in the target's order (a private row names its continuation, its
  // disposition and, unless it goes whole, its StateImage actions, its
  // checkpoint drops and its KV pages; a shared row its publication, its
  // disposition and, unless it goes whole, its StateImage actions). The
  // session's refusals ("pressure assessment is not sealable as
  // materialization"); the selection's.
  std::optional<PressurePlanningCandidate> seal_as_materialization(runtime::PressureAssessment assessment,
                                                                   const frontend::FrontendPrompt& prompt,
                                                                   std::span<const std::uint32_t> selection);
  // The prefill work the assessed materialization leaves when it also
  // publishes the shared captures at `selection`; the assessment stays.
  PrefillWork shared_capture_cost(const runtime::PressureAssessment& assessment,
                                  const frontend::FrontendPrompt& prompt,
                                  std::span<const std::uint32_t> selection);

 private:
  runtime::PressurePlanningSession& session() {
    if (empty()) throw std::logic_error("pressure planning session is empty");
    return *impl_->session;
  }

  std::unique_ptr<Impl> impl_;
};

}  // namespace drelix::models::qwen3_5
