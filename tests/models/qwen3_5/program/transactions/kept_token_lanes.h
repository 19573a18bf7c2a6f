// The request path the speculative-decoding Program tests share: the
// admission candidate of a seeded prompt, and two lanes whose decode rounds
// keep every token a row produces and finish each lane at its target.
#pragma once

#include <cstdint>
#include <vector>

#include "tiny_program.h"

namespace drelix::models::qwen3_5::testing {

// The admission candidate of a prompt of `n` tokens (seed `seed`) that may
// generate `generate` tokens into `lane` with `sampling`.
inline PressurePlanningCandidate admission_candidate(
    Program& program, std::uint32_t n, std::uint32_t seed, std::uint32_t lane, std::uint32_t generate,
    const ops::SamplingConfig& sampling = ops::default_sampling_row()) {
  ResolvedRequestOptions o;
  o.max_new_tokens = generate;
  o.sampling = sampling;
  const RequestPlan plan = program.plan_request(prompt_of(n, seed), o);
  PressurePlanningCandidate candidate;
  candidate.assessment = program.assess_identity_materialization(prompt_of(n, seed), plan, lane, nullptr,
                                                                 nullptr, std::nullopt, 0);
  candidate.epoch = program.epoch();
  return candidate;
}

// Lanes 0 and 1 of the Program `Fixture` holds in `program` (a
// std::unique_ptr<Program>); `Fixture` derives from this.
template <class Fixture>
struct KeptTokenLanes {
  // One round of the given lanes; every produced token is kept and a lane
  // finishes at its target.
  void round(const std::vector<std::uint32_t>& lanes) {
    Program& program = *static_cast<Fixture&>(*this).program;
    std::vector<SequenceCapability> rows;
    std::vector<std::uint32_t> budgets;
    for (std::uint32_t l : lanes) {
      rows.push_back(SequenceCapability{&program, l, program.impl()->storage().lane(l).generation});
      budgets.push_back(targets[l] - static_cast<std::uint32_t>(tokens[l].size()));
    }
    PendingBatch batch = program.decode(rows, budgets, nullptr);
    std::vector<PendingDecision> decisions;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const std::uint32_t produced =
          batch.round.produced != nullptr ? static_cast<std::uint32_t>(batch.round.produced[i]) : 1;
      const std::int32_t* row = batch.round.tokens + i * batch.round.stride;
      std::vector<std::int32_t>& kept = tokens[lanes[i]];
      kept.insert(kept.end(), row, row + produced);
      decisions.push_back(PendingDecision{produced, kept.size() >= targets[lanes[i]], false, 0, false});
    }
    program.commit_pending_batch(std::move(batch), decisions, false, nullptr);
  }

  // Rounds over every unfinished, decoding lane until all reach their
  // targets.
  void run() {
    for (;;) {
      std::vector<std::uint32_t> lanes;
      for (std::uint32_t l = 0; l < 2; ++l) {
        if (!tokens[l].empty() && tokens[l].size() < targets[l]) lanes.push_back(l);
      }
      if (lanes.empty()) return;
      round(lanes);
    }
  }

  const SpeculativeStatistics& statistics(std::uint32_t lane) {
    return static_cast<Fixture&>(*this).program->impl()->storage().lane(lane).statistics.speculative;
  }

  std::vector<std::int32_t> tokens[2];
  std::uint32_t targets[2] = {0, 0};
};

}  // namespace drelix::models::qwen3_5::testing
