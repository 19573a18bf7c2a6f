// The owner side of a capture pressure session built from the owners'
// summaries: a single capture candidate (ID 0) that lacks `shortfall`, and
// owners 0..n-1 (private IDs), each with its whole release (its maximal
// outcome) and the lesser actions it offers (its KV moved to Host, its Host
// copies released, its state images moved, a checkpoint dropped), each
// giving back part of what it holds, needing what its copies take and
// carrying the copies' transfers. A target fits when what its actions give
// back covers the shortfall and what they need. The capture planner runs its
// planning session over this adapter. Scheduler thread; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/planning/pressure/session_program.h"

namespace drelix::runtime {

// One owner's options: its whole release (evicts_whole_owner set) and its
// lesser actions; their `action` names are the caller's.
struct CaptureOwnerOptions {
  PressureOwnerTarget whole;
  std::vector<PressureOwnerTarget> lesser;
};

class SummaryCaptureProgram final : public PressureSessionProgram {
 public:
  // std::invalid_argument "shared capture planning input is malformed"
  // when an owner's whole option does not evict it whole, or a lesser one
  // does.
  // `headroom`: what stays free beside the capture where it is not short,
  // which the actions' own needs (Host copies) may take first. The owners
  // from `shared_from` on are shared publications (session IDs with the
  // shared flag), the others private.
  SummaryCaptureProgram(models::qwen3_5::ContextResources shortfall, models::qwen3_5::ContextResources headroom,
                        std::vector<CaptureOwnerOptions> owners, std::uint32_t shared_from = 0xFFFFFFFFu);
  // Owners whose only action is their whole release, giving back
  // `released[u]` and dropping `checkpoints[u]` checkpoints (action name u).
  // std::invalid_argument "shared capture planning input is malformed"
  // when the two lists differ in length.
  SummaryCaptureProgram(models::qwen3_5::ContextResources shortfall,
                        std::vector<models::qwen3_5::ContextResources> released,
                        std::vector<std::uint32_t> checkpoints);

  // The pressure owner IDs of the private and of the shared owners, in
  // order (together 0..n-1).
  const std::vector<std::uint32_t>& private_ids() const noexcept { return private_ids_; }
  const std::vector<std::uint32_t>& shared_ids() const noexcept { return shared_ids_; }

  std::uint64_t epoch() const override { return 1; }
  bool busy() const override { return false; }
  bool owner_live(SessionOwnerId owner) const override;
  bool candidate_current(std::uint32_t candidate, std::uint64_t epoch) const override;
  std::optional<SessionOwnerId> candidate_source(std::uint32_t) const override { return std::nullopt; }
  bool source_protected(std::uint32_t) const override { return true; }
  SessionCandidateView candidate_view(std::uint32_t candidate) const override;
  std::optional<PressureOwnerTarget> maximal_outcome(SessionOwnerId owner) const override;
  void successor_outcomes(SessionOwnerId owner, const models::qwen3_5::ContextResources&,
                          const PressureOwnerTarget*, std::vector<PressureOwnerTarget>& out) const override;
  models::qwen3_5::ContextResources shortfall(
      std::uint32_t candidate, const models::qwen3_5::ContextResources& released,
      const models::qwen3_5::ContextResources& required) const override;
  models::qwen3_5::ContextResources capacity() const override { return capacity_; }
  SessionComposition compose(std::uint32_t candidate, std::span<const ActingOwner> acting) const override;
  bool validate(std::uint32_t, std::span<const ActingOwner>) const override { return true; }

 private:
  models::qwen3_5::ContextResources shortfall_;
  models::qwen3_5::ContextResources headroom_;
  models::qwen3_5::ContextResources capacity_;  // the shortfall and everything the owners hold
  std::vector<CaptureOwnerOptions> owners_;
  std::vector<std::uint32_t> private_ids_;
  std::vector<std::uint32_t> shared_ids_;
};

}  // namespace drelix::runtime
