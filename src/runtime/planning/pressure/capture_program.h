// The owner side of a capture pressure session built from the owners'
// summaries: a single capture candidate (ID 0) that lacks `shortfall`, and
// owners 0..n-1 (private IDs) whose only action is their whole release,
// giving back `released[u]` and dropping `checkpoints[u]` checkpoints. A
// target fits when what its owners give back covers the shortfall. The
// capture planner runs its planning session over this adapter. Scheduler
// thread; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/planning/pressure/session_program.h"

namespace drelix::runtime {

class SummaryCaptureProgram final : public PressureSessionProgram {
 public:
  // std::invalid_argument "shared capture planning input is malformed"
  // when the two owner lists differ in length.
  SummaryCaptureProgram(models::qwen3_5::ContextResources shortfall,
                        std::vector<models::qwen3_5::ContextResources> released,
                        std::vector<std::uint32_t> checkpoints);

  // The pressure owner IDs of the owners, in order (0..n-1).
  const std::vector<std::uint32_t>& owner_ids() const noexcept { return ids_; }

  std::uint64_t epoch() const override { return 1; }
  bool busy() const override { return false; }
  bool owner_live(SessionOwnerId owner) const override;
  bool candidate_current(std::uint32_t candidate, std::uint64_t epoch) const override;
  std::optional<SessionOwnerId> candidate_source(std::uint32_t) const override { return std::nullopt; }
  bool source_protected(std::uint32_t) const override { return true; }
  SessionCandidateView candidate_view(std::uint32_t candidate) const override;
  std::optional<PressureOwnerTarget> maximal_outcome(SessionOwnerId owner) const override;
  void successor_outcomes(SessionOwnerId, const models::qwen3_5::ContextResources&,
                          const PressureOwnerTarget*, std::vector<PressureOwnerTarget>&) const override {}
  models::qwen3_5::ContextResources shortfall(
      std::uint32_t candidate, const models::qwen3_5::ContextResources& released,
      const models::qwen3_5::ContextResources& required) const override;
  models::qwen3_5::ContextResources capacity() const override { return capacity_; }
  SessionComposition compose(std::uint32_t candidate, std::span<const ActingOwner> acting) const override;
  bool validate(std::uint32_t, std::span<const ActingOwner>) const override { return true; }

 private:
  models::qwen3_5::ContextResources shortfall_;
  models::qwen3_5::ContextResources capacity_;  // the shortfall and everything the owners hold
  std::vector<models::qwen3_5::ContextResources> released_;
  std::vector<std::uint32_t> checkpoints_;
  std::vector<std::uint32_t> ids_;
};

}  // namespace drelix::runtime
