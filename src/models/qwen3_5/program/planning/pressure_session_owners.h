// The Program's owner side of a materialization pressure-planning session:
// the candidates are prepared admissions (PressurePlanningCandidate), the
// owners the retained private continuations and live shared prefixes the
// caller lists by pressure owner ID. Every option on an owner is built here
// from the Program's own stores: the whole release of a continuation or a
// publication, and the lesser actions that keep it (pressure_owner_options.h:
// checkpoint drops, KV moved to Host or Host copies released, state images
// moved, and their extensions). The Program also assesses what every
// owner's checkpoints could still be recovered from after a target's
// actions, which values the target. A composition is
// the Program's own check of the candidate with those owners giving way, so
// a target the session finds fitting is one the Program will begin. In the
// capture form the one candidate is a shared capture: it has no source,
// lacks what its net requirement does not find free, and fits once the
// victims it names can give way as the capture's begin checks them. The
// session is bound to the Program's epoch: any state change ends it.
// Scheduler thread only; reads the Program, changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "models/qwen3_5/program/facade/identity_assessment.h"
#include "models/qwen3_5/program/planning/pressure_owner_options.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_projection.h"
#include "models/qwen3_5/program/storage/context/pressure_recovery.h"
#include "runtime/planning/pressure/session_program.h"

namespace drelix::models::qwen3_5 {

class Program;
namespace frontend {
class FrontendPrompt;
}

class ProgramPressureOwners final : public runtime::PressureSessionProgram {
 public:
  // Requires a Program that generates tokens; `candidates` (non-null,
  // non-empty) must outlive this object. Session candidate c is
  // candidates[c].
  ProgramPressureOwners(Program& program, std::vector<const PressurePlanningCandidate*> candidates,
                        std::vector<std::pair<std::uint32_t, ContinuationHandle>> privates,
                        std::vector<std::pair<std::uint32_t, SharedPrefixHandle>> shareds);
  // The capture form: candidate 0 is a shared capture assessed at `epoch`
  // that needs `requirement` (its net requirement) beside what is in use.
  struct CaptureCandidate {
    ProgramEpoch epoch = 0;
    ContextResources requirement;
  };
  ProgramPressureOwners(Program& program, CaptureCandidate capture,
                        std::vector<std::pair<std::uint32_t, ContinuationHandle>> privates,
                        std::vector<std::pair<std::uint32_t, SharedPrefixHandle>> shareds);

  std::uint64_t epoch() const override;
  bool busy() const override;
  bool owner_live(runtime::SessionOwnerId owner) const override;
  bool candidate_current(std::uint32_t candidate, std::uint64_t epoch) const override;
  std::optional<runtime::SessionOwnerId> candidate_source(std::uint32_t candidate) const override;
  bool source_protected(std::uint32_t candidate) const override;
  runtime::SessionCandidateView candidate_view(std::uint32_t candidate) const override;
  std::optional<runtime::PressureOwnerTarget> maximal_outcome(runtime::SessionOwnerId owner) const override;
  void successor_outcomes(std::uint32_t candidate, runtime::SessionOwnerId owner,
                          const ContextResources& basis, const runtime::PressureOwnerTarget* current,
                          std::vector<runtime::PressureOwnerTarget>& out) const override;
  ContextResources shortfall(std::uint32_t candidate, const ContextResources& released,
                             const ContextResources& required) const override;
  ContextResources capacity() const override;
  // The Program's recovery assessment of the target: every listed owner
  // with its option (or none), assessed together for the candidate.
  bool assess_recovery(std::uint32_t candidate, std::span<const runtime::OwnerSelection> owners,
                       runtime::RecoveryArenas& out) const override;
  runtime::SessionComposition compose(std::uint32_t candidate,
                                      std::span<const runtime::ActingOwner> acting) const override;
  bool validate(std::uint32_t candidate, std::span<const runtime::ActingOwner> acting) const override;
  std::optional<PrefillWork> project_shared_capture(std::uint32_t candidate,
                                                    std::span<const runtime::ActingOwner> acting,
                                                    std::span<const std::uint32_t> positions) const override;

  // The victim rows the acting owners' options name, in order.
  // std::logic_error "pressure planning owner has no capability" for an
  // owner this side was not started with.
  void victim_rows(std::span<const runtime::ActingOwner> acting, std::vector<PressureVictim>& privates,
                   std::vector<SharedPressureVictim>& shareds) const;
  const PressurePlanningCandidate& candidate(std::uint32_t c) const { return *candidates_.at(c); }
  // The Program's preflight of a sealed candidate against its prompt (0
  // begin_materialization would install it now).
  std::uint8_t check_prompt(const PressurePlanningCandidate& sealed,
                            const frontend::FrontendPrompt& prompt) const;
  std::uint32_t prefill_chunk() const;
  // The capability of the owner this side was started with under the
  // pressure owner ID; null for another ID.
  const ContinuationHandle* private_owner(std::uint32_t id) const noexcept { return private_handle(id); }
  const SharedPrefixHandle* shared_owner(std::uint32_t id) const noexcept { return shared_handle(id); }
  Program& program() const noexcept { return *program_; }
  // The prompt a shared-capture projection reads, for the duration of one
  // call (null otherwise).
  void set_prompt(const frontend::FrontendPrompt* prompt) noexcept { prompt_ = prompt; }

 private:
  const ContinuationHandle* private_handle(std::uint32_t id) const noexcept;
  const SharedPrefixHandle* shared_handle(std::uint32_t id) const noexcept;
  // The candidate's record when it is current, else null.
  const AdmissionAssessmentRecord* record(std::uint32_t candidate) const;
  // The Program's check of the candidate with `acting` giving way (0, 1, 2
  // as begin_materialization's preflight).
  std::uint8_t check(std::uint32_t candidate, std::span<const runtime::ActingOwner> acting) const;
  // The Host KV bytes the acting owners' moves ask for when they do not fit
  // the extent store once the Host copies the choice gives back (the lesser
  // actions' and those only an owner going whole holds) are released; 0
  // when they fit or nothing moves; all ones when an action no longer
  // applies to its pages.
  std::uint64_t lacking_host_kv(const AdmissionAssessmentRecord& r,
                                std::span<const runtime::ActingOwner> acting) const;
  // What the candidate leaves free where it is not short.
  ContextResources headroom(const AdmissionAssessmentRecord& r) const;
  // The capture form's: whether the capture is current, what it lacks
  // beyond what stays free beside it, and whether it fits with `acting`
  // giving way.
  bool capture_current() const;
  ContextResources capture_shortfall(const ContextResources& released,
                                     const ContextResources& required) const;
  bool capture_fits(std::span<const runtime::ActingOwner> acting) const;
  runtime::SessionComposition compose_capture(std::span<const runtime::ActingOwner> acting) const;
  // What the acting owners' options release and require together, with
  // what only the owners that go whole together share.
  struct ActingTotals {
    ContextResources released;
    ContextResources required;
  };
  ActingTotals acting_totals(std::span<const runtime::ActingOwner> acting) const;

  Program* program_ = nullptr;
  std::vector<const PressurePlanningCandidate*> candidates_;
  std::optional<CaptureCandidate> capture_;
  std::vector<std::pair<std::uint32_t, ContinuationHandle>> privates_;
  std::vector<std::pair<std::uint32_t, SharedPrefixHandle>> shareds_;
  const frontend::FrontendPrompt* prompt_ = nullptr;
  // The pages candidate `candidate` reuses from its source (none for the
  // capture form or a candidate that is not current).
  KvSourcePages source_pages(std::uint32_t candidate) const;
  // The pages a source reuses, as a key.
  using SourceKey = std::tuple<const KvAddressBundle*, std::uint32_t, std::uint32_t>;
  // The successor lists built so far, by the candidate's source, owner,
  // current option and basis.
  using SuccessorKey = std::tuple<SourceKey, std::uint32_t, std::uint8_t, std::uint64_t, std::uint32_t,
                                  std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                  std::uint32_t, std::uint32_t, std::uint64_t>;
  mutable std::map<SuccessorKey, std::vector<runtime::PressureOwnerTarget>> successors_;
  // By private owner ID and the source the options leave alone.
  mutable std::map<std::pair<std::uint32_t, SourceKey>, PrivateOwnerOptions> private_options_;
  // The recovery assessment's scratch, sized for the owners on first use.
  mutable std::optional<PressureRecoveryScratch> recovery_scratch_;
  mutable PressureRecoveryResult recovery_;
};

}  // namespace drelix::models::qwen3_5
