// Pressure planning for one capture: when a shared capture does not fit,
// the engine's capture planner asks which owners must give up state for it
// over a planning session opened for the capture alone (candidate ID 0).
// Program::start_capture_pressure_planning makes the capture candidate from
// the capture's assessment and opens the session beside it, over the
// Program's own owner side (planning/pressure_session_owners.h, its capture
// form); the planner walks the session's targets and seals the one it
// chose, which gives the AssessedCapturePlan that
// Program::begin_assessed_capture installs. Every type here is a move-only
// value. Scheduler thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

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

// The owners a capture planning session was started with, by pressure
// owner ID: what a sealed target's victim rows name.
struct CapturePlanningOwners {
  std::vector<std::pair<std::uint32_t, ContinuationHandle>> privates;
  std::vector<std::pair<std::uint32_t, SharedPrefixHandle>> shareds;
};

// The capture candidate with its planning session (destroyed first) and
// the owner side the session plans over (destroyed after it). The target
// operations forward to the session; each throws std::logic_error
// "pressure planning session is empty" without one, except
// release_expansion, which then does nothing.
class CapturePressurePlanning {
 public:
  CapturePressurePlanning() = default;
  // `side`, when given, is the owner side `session` plans over.
  CapturePressurePlanning(CapturePressureCandidate candidate,
                          std::unique_ptr<runtime::PressurePlanningSession> session,
                          CapturePlanningOwners owners = {},
                          std::unique_ptr<runtime::PressureSessionProgram> side = nullptr) noexcept
      : candidate_(std::move(candidate)),
        side_(std::move(side)),
        session_(std::move(session)),
        owners_(std::move(owners)) {}
  CapturePressurePlanning(CapturePressurePlanning&&) noexcept = default;
  CapturePressurePlanning& operator=(CapturePressurePlanning&& other) noexcept {
    session_.reset();
    candidate_ = std::move(other.candidate_);
    side_ = std::move(other.side_);
    session_ = std::move(other.session_);
    owners_ = std::move(other.owners_);
    return *this;
  }
  ~CapturePressurePlanning() { session_.reset(); }  // the session before its side and the candidate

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
  // the candidate leaves with the epoch it was made at and one victim row
  // per acting owner, in the target's order: a private owner's row names
  // its continuation, its disposition, its StateImage actions and, unless
  // it goes whole, the checkpoints it drops; a shared owner's row names its
  // publication, its disposition and, unless it goes whole, its StateImage
  // action. The session's refusals ("pressure assessment is not sealable as
  // capture"); std::logic_error "capture pressure candidate is empty",
  // "pressure planning owner has no capability" for an acting owner the
  // planning was not started with.
  std::optional<AssessedCapturePlan> seal_as_capture(runtime::PressureAssessment assessment);

 private:
  runtime::PressurePlanningSession& session() {
    if (!session_) throw std::logic_error("pressure planning session is empty");
    return *session_;
  }
  template <typename Handle>
  static const Handle& owner_handle(const std::vector<std::pair<std::uint32_t, Handle>>& owners,
                                    std::uint32_t id);

  CapturePressureCandidate candidate_;
  std::unique_ptr<runtime::PressureSessionProgram> side_;
  std::unique_ptr<runtime::PressurePlanningSession> session_;
  CapturePlanningOwners owners_;
};

template <typename Handle>
const Handle& CapturePressurePlanning::owner_handle(const std::vector<std::pair<std::uint32_t, Handle>>& owners,
                                                   std::uint32_t id) {
  for (const auto& [owner, handle] : owners) {
    if (owner == id) return handle;
  }
  throw std::logic_error("pressure planning owner has no capability");
}

inline std::optional<AssessedCapturePlan> CapturePressurePlanning::seal_as_capture(
    runtime::PressureAssessment assessment) {
  runtime::PressurePlanningSession& s = session();
  if (candidate_.empty()) throw std::logic_error("capture pressure candidate is empty");
  std::optional<runtime::SealedPressurePlan> sealed = s.seal_as_capture(std::move(assessment));
  if (!sealed) return std::nullopt;
  // Every row is made before the candidate changes.
  std::vector<PressureVictim> privates;
  std::vector<SharedPressureVictim> shareds;
  // A whole owner's row names it alone; a partial option's row carries its
  // actions (a private owner's checkpoint drops too).
  const auto fill = [](auto& row, const runtime::SealedOwnerAction& a) {
    row.disposition = a.option.whole_owner != 0 ? 1 : a.option.row.disposition;
    if (a.option.whole_owner != 0) return false;
    row.state_actions = a.option.state_actions;
    row.kv_pages = a.option.row.kv_pages;
    row.kv_host_bytes = a.option.row.kv_host_bytes;
    row.backend_kv_pages = a.option.row.backend_kv_pages;
    return true;
  };
  for (const runtime::SealedOwnerAction& a : sealed->acting) {
    if (a.owner.shared != 0) {
      SharedPressureVictim row;
      row.owner = owner_handle(owners_.shareds, a.owner.id);
      fill(row, a);
      shareds.push_back(std::move(row));
      continue;
    }
    PressureVictim row;
    row.owner = owner_handle(owners_.privates, a.owner.id);
    if (fill(row, a)) row.checkpoint_drops = a.option.checkpoint_drops;
    privates.push_back(std::move(row));
  }
  CapturePressurePlan& plan = *candidate_.impl();
  plan.private_victims = std::move(privates);
  plan.shared_victims = std::move(shareds);
  const ProgramEpoch epoch = plan.epoch;
  return AssessedCapturePlan{std::move(candidate_), epoch};
}

}  // namespace drelix::models::qwen3_5
