// Pressure planning for one capture: when a shared capture does not fit,
// the engine's capture planner asks which owners must give up state for it
// over a planning session opened for the capture alone (candidate ID 0).
// Program::start_capture_pressure_planning makes the capture candidate from
// the capture's assessment and opens the session beside it; the planner
// walks the session's targets and seals the one it chose, which gives the
// AssessedCapturePlan that Program::begin_assessed_capture installs. Every
// type here is a move-only value; the session is the runtime's
// PressurePlanningSession over the owner side the planner gave. Scheduler
// thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "models/qwen3_5/program/transactions/capture/capture_records.h"
#include "runtime/planning/pressure/planning_session.h"

namespace drelix::models::qwen3_5 {

// A capture as pressure planning sees it: its frontier, its net resource
// requirement and the Program epoch it was assessed at; once sealed and
// named by the reservation, the victim rows its chosen owner actions apply.
class CapturePressureCandidate {
 public:
  using Impl = CapturePressurePlan;

  CapturePressureCandidate() = default;
  explicit CapturePressureCandidate(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
  CapturePressureCandidate(CapturePressureCandidate&&) noexcept = default;
  CapturePressureCandidate& operator=(CapturePressureCandidate&&) noexcept = default;

  bool empty() const noexcept { return impl_ == nullptr; }
  Impl* impl() noexcept { return impl_.get(); }
  const Impl* impl() const noexcept { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// A sealed capture candidate and the Program epoch of the session that
// sealed it (0: none). Program::begin_assessed_capture takes the candidate.
struct AssessedCapturePlan {
  CapturePressureCandidate candidate;
  ProgramEpoch epoch = 0;
};

// The capture candidate with its planning session (destroyed first). The
// target operations forward to the session; each throws std::logic_error
// "pressure planning session is empty" without one, except
// release_expansion, which then does nothing.
class CapturePressurePlanning {
 public:
  CapturePressurePlanning() = default;
  CapturePressurePlanning(CapturePressureCandidate candidate,
                          std::unique_ptr<runtime::PressurePlanningSession> session) noexcept
      : candidate_(std::move(candidate)), session_(std::move(session)) {}
  CapturePressurePlanning(CapturePressurePlanning&&) noexcept = default;
  CapturePressurePlanning& operator=(CapturePressurePlanning&&) noexcept = default;
  ~CapturePressurePlanning() { session_.reset(); }  // the session before the candidate

  bool empty() const noexcept { return session_ == nullptr; }
  const CapturePressureCandidate& candidate() const noexcept { return candidate_; }

  runtime::PressureAssessment run(runtime::PressureTargetRef target) { return session().run(target); }
  runtime::CommittedExpansion commit_prepared_target(runtime::PressureExpansion& expansion) {
    return session().commit_prepared_target(expansion);
  }
  void release_expansion(runtime::PressureExpansion& expansion) noexcept {
    if (session_) session_->release_expansion(expansion);
  }
  runtime::GuidanceEvaluation apply_guidance(runtime::PressureTargetRef target) {
    return session().apply_guidance(target);
  }
  // The reference of the capture, always candidate ID 0. std::logic_error
  // "capture pressure candidate is empty" first, once the candidate was
  // sealed away (or never made).
  runtime::PressureTargetRef candidate_index() {
    if (candidate_.empty()) throw std::logic_error("capture pressure candidate is empty");
    return session().candidate_index(0);
  }
  // Every single-owner change of `target`, all owners in one window.
  runtime::PressureExpansion expand_target(runtime::PressureTargetRef target) {
    return session().expand_target(target, runtime::kUnboundedOwnerLimit);
  }
  // The candidate sealed with an assessed target: empty when the target's
  // plan does not fit as things stand (the candidate stays here); otherwise
  // the candidate leaves with the epoch it was made at. The session's
  // refusals ("pressure assessment is not sealable as capture");
  // std::logic_error "capture pressure candidate is empty".
  std::optional<AssessedCapturePlan> seal_as_capture(runtime::PressureAssessment assessment) {
    runtime::PressurePlanningSession& s = session();
    if (candidate_.empty()) throw std::logic_error("capture pressure candidate is empty");
    if (!s.seal_as_capture(std::move(assessment))) return std::nullopt;
    const ProgramEpoch epoch = candidate_.impl()->epoch;
    return AssessedCapturePlan{std::move(candidate_), epoch};
  }

 private:
  runtime::PressurePlanningSession& session() {
    if (!session_) throw std::logic_error("pressure planning session is empty");
    return *session_;
  }

  CapturePressureCandidate candidate_;
  std::unique_ptr<runtime::PressurePlanningSession> session_;
};

}  // namespace drelix::models::qwen3_5
