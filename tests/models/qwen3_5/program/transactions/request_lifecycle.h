// A Program's request path over the round fixture: planning, root
// assessment, materialization, staged prefill, the first token's pending
// batch, decode rounds and their commits, settlement. The fake model makes
// every token a function of the previous token and its position, so a
// request's tokens show whether batching changed anything.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "models/qwen3_5/program/decode/round_fixture.h"
#include "models/qwen3_5/program/planning/admission_assessment.h"
#include "models/qwen3_5/program/planning/request_planning.h"
#include "models/qwen3_5/program/transactions/commit/pending_batches.h"
#include "models/qwen3_5/program/transactions/commit/settlement.h"
#include "models/qwen3_5/program/transactions/materializations.h"

namespace drelix::models::qwen3_5::testing {

// Answers the sequence storage's questions about work in progress from the two transaction tables.
// The pointers are not owned and start null; both must be set before the first query, since the
// overrides dereference them unchecked. No lane is ever reported as claimed by a materialization.
struct ProgramHooks : SequenceStorageHooks {
  bool has_context_transaction() const noexcept override { return materializations->has_transaction(); }
  bool has_pending_batch() const noexcept override { return batches->has_pending(); }
  bool is_claimed_by_materialization(std::uint32_t, std::uint64_t) const noexcept override { return false; }
  const Materializations* materializations = nullptr;
  const PendingBatches* batches = nullptr;
};

// Builds a reproducible prompt with ids below 900: seed 0 gives 0, 7, 14, and seed 1 gives 11, 18,
// 25. Seeds less than 900 apart differ at every position, so such prompts share no prefix.
inline PreparedPromptContents prompt_of(std::uint32_t tokens, std::uint32_t seed) {
  PreparedPromptContents p;
  for (std::uint32_t i = 0; i < tokens; ++i) p.ids.push_back(static_cast<TokenId>((i * 7 + seed * 11) % 900));
  frontend::fill_text_positions(p);
  return p;
}

// Takes a request through admit, prefill and round, in that order. It keeps a reference to the
// fixture, which must outlive it, and takes the planning limits from the fixture's env so that
// plans match the storage they run on.
struct Lifecycle {
  explicit Lifecycle(RoundFixture& fixture) : f(fixture) {
    program.max_context = f.env.max_context;
    program.prefill_chunk = f.env.prefill_chunk;
    program.public_token_domain = kTokenDomain;
    program.context_cache = true;
  }

  // Plans and materializes `prompt` into `lane`; returns the capability.
  SequenceCapability admit(PreparedPromptContents prompt, std::uint32_t lane, std::uint32_t max_new_tokens) {
    ResolvedRequestOptions options;
    options.max_new_tokens = max_new_tokens;
    const RequestPlan plan = plan_request(program, prompt, options);
    AdmissionAssessmentRecord a =
        inspect_root_admission(AssessmentContext{f.env.lane_count(), f.env.prefill_chunk, 0}, lane,
                               f.storage.lane(lane).state == LaneState::free, prompt, plan);
    // The generation is set before validate runs. As an argument, validate is evaluated before
    // complete_identity_assessment is entered, so it sees the record with its generation but not
    // yet completed.
    a.lane_generation = f.storage.lane(lane).generation;
    complete_identity_assessment(a, a.lane_generation, epoch, f.storage.resource_usage(),
                                 f.storage.capacity_totals(), materializations.validate(a, prompt));
    EXPECT_EQ(materializations.begin(a, prompt, nullptr), 0);
    const MaterializationResult r = materializations.step();
    // One step is expected to finish a root admission; a status of 0 would mean that more steps
    // are needed.
    EXPECT_EQ(r.status, 1);
    materializations.release();
    return *r.published;
  }

  // Prefills until the first token is sampled and keeps it; returns it.
  std::int32_t prefill(const SequenceCapability& sequence) {
    for (;;) {
      const PrefillStepResult r =
          staged_prefill_step(f.env, f.prefill_io, sequence.lane, f.prefill_pass(), nullptr);
      // A chunk that leaves prompt tokens over samples nothing, so the loop runs another: 100
      // tokens in chunks of 64 take two steps.
      if (!r.sampled) continue;
      const std::int32_t token = r.sampled_tokens[0];
      // Prefill yields a bare token, not a decode round. Wrapping it as a one-row round with one
      // token slot lets it go through the same open and commit as decoded tokens.
      DecodeRoundOutput out;
      out.tokens = r.sampled_tokens;
      out.token_slots = 1;
      const std::uint32_t lane = sequence.lane;
      PendingBatch batch = batches.open(std::span(&lane, 1), out);
      const std::vector<PendingDecision> keep{{1, false, false, 0, false}};
      batches.commit(std::move(batch), keep, false, nullptr);
      return token;
    }
  }

  // One decode round over `rows`, keeping every token; returns them.
  std::vector<std::int32_t> round(const std::vector<SequenceCapability>& rows, bool finish = false) {
    const std::vector<std::uint32_t> budgets(rows.size(), 1000);
    // The table opens the batch itself and calls back for the model work, so the lambda only runs
    // the ordinary decode on the lanes and budgets it is handed.
    PendingBatch batch = batches.decode(
        rows, budgets, nullptr,
        [this](std::span<const std::uint32_t> lanes, std::span<const std::uint32_t> b, PhaseTimes* sink) {
          return decode_ordinary_batch(f.env, f.io, lanes, b, sink, f.forward());
        });
    // Copied out before the commit, which takes the batch away. Token i belongs to rows[i], so
    // callers may pass lanes in any order.
    std::vector<std::int32_t> tokens(batch.round.tokens, batch.round.tokens + rows.size());
    const std::vector<PendingDecision> keep(rows.size(), PendingDecision{1, finish, false, 0, false});
    batches.commit(std::move(batch), keep, false, nullptr);
    return tokens;
  }

  ProgramActivity activity() const { return {materializations.has_transaction(), batches.has_pending()}; }

  RoundFixture& f;
  RequestPlanningContext program;
  ProgramEpoch epoch = 1;
  // Declaration order matters here: batches needs f and epoch, and materializations is built with
  // batches, so it has to follow them.
  PendingBatches batches{f.env, epoch, f.hooks};
  Materializations materializations{f.env, epoch, batches};
};

}  // namespace drelix::models::qwen3_5::testing
