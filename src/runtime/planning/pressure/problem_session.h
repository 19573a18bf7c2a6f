// The owner side of a planning session over a PressureProblem: every owner
// that is not a variant is a session owner (its ID is its index in the
// problem); its options are its whole eviction (the maximal outcome) and
// the variants that act on it, an option's action being the problem index
// of the owner entry it takes. When the problem lists successors, an owner
// offers beside its whole eviction only the variants that extend the chosen
// one (its drops plus one more, or its actions plus more); otherwise every
// variant; with the problem's sized options, each offered variant also
// comes sized to the shortfall the session still has to cover. The
// shortfall of a sum of actions is the
// candidate's shortfall plus what the actions need, less its headroom and
// what they release. Pure over the problem; scheduler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/planning/pressure/pressure_search.h"
#include "runtime/planning/pressure/session_program.h"

namespace drelix::runtime {

class ProblemSessionProgram final : public PressureSessionProgram {
 public:
  // Requires a problem that plan_materialization_pressure accepts.
  explicit ProblemSessionProgram(const PressureProblem& problem);
  // The capture form: the owner entries from `shared_from` on are shared
  // publications, planned under shared IDs, and a composed plan's transfers
  // are the candidate's and the acting owners' options' together. Each
  // entry's option carries its disposition and StateImage action codes
  // (parallel to the problem's owners; empty: a whole release without any).
  ProblemSessionProgram(const PressureProblem& problem, std::uint32_t shared_from,
                        std::vector<std::uint8_t> dispositions = {},
                        std::vector<std::vector<std::uint8_t>> state_codes = {});

  // The session owners (owners that are not variants), ascending.
  const std::vector<std::uint32_t>& owner_ids() const noexcept { return base_owners_; }
  // The capture form's private and shared session owners, ascending.
  std::vector<std::uint32_t> private_ids() const;
  std::vector<std::uint32_t> shared_ids() const;
  std::vector<std::uint32_t> candidate_ids() const;
  // The problem's owner entries a set of actions takes, as an evicted set.
  pressure_detail::Target target_of(std::uint32_t candidate,
                                    std::span<const OwnerActionSummary> actions) const;

  std::uint64_t epoch() const override { return 0; }
  bool busy() const override { return false; }
  bool owner_live(SessionOwnerId owner) const override;
  bool candidate_current(std::uint32_t candidate, std::uint64_t epoch) const override;
  std::optional<SessionOwnerId> candidate_source(std::uint32_t candidate) const override;
  bool source_protected(std::uint32_t) const override { return true; }
  SessionCandidateView candidate_view(std::uint32_t candidate) const override;
  std::optional<PressureOwnerTarget> maximal_outcome(SessionOwnerId owner) const override;
  void successor_outcomes(std::uint32_t candidate, SessionOwnerId owner,
                          const models::qwen3_5::ContextResources& basis, const PressureOwnerTarget* current,
                          std::vector<PressureOwnerTarget>& out) const override;
  models::qwen3_5::ContextResources shortfall(
      std::uint32_t candidate, const models::qwen3_5::ContextResources& released,
      const models::qwen3_5::ContextResources& required) const override;
  models::qwen3_5::ContextResources capacity() const override { return problem_.capacity; }
  // The problem's own assessment when it has one, else each acting entry's
  // records (or its checkpoints' alternatives with its restore work).
  bool assess_recovery(std::uint32_t candidate, std::span<const OwnerSelection> owners,
                       RecoveryArenas& out) const override;
  SessionComposition compose(std::uint32_t candidate, std::span<const ActingOwner> acting) const override;
  // The last check before sealing: the candidate can start but for the
  // pressure, and each acting owner is a live owner, acted on once, not the
  // candidate's source, with an option that takes its own entry or one of
  // its variants.
  bool validate(std::uint32_t candidate, std::span<const ActingOwner> acting) const override;
  // The problem's own projection (none when it has none).
  std::optional<models::qwen3_5::PrefillWork> project_shared_capture(
      std::uint32_t candidate, std::span<const ActingOwner> acting,
      std::span<const std::uint32_t> positions) const override;

 private:
  PressureOwnerTarget option_of(std::uint32_t entry) const;
  // Entry `entry`'s action as `owner` describes it (the entry itself, or
  // the same action sized to a shortfall).
  PressureOwnerTarget option_from(std::uint32_t entry, const PressureOwner& owner) const;
  // The acting owner's checkpoints after its action (survival and recovery
  // alternatives).
  void append_recovery(const OwnerSelection& acting, RecoveryArenas& out) const;

  const PressureProblem& problem_;
  bool capture_ = false;
  std::uint32_t shared_from_ = 0xFFFFFFFFu;
  std::vector<std::uint8_t> dispositions_;
  std::vector<std::vector<std::uint8_t>> state_codes_;
  std::vector<std::uint32_t> base_owners_;
  std::vector<std::vector<std::uint32_t>> variants_;  // per problem owner: its variants
};

}  // namespace drelix::runtime
