// The Program's pressure owners on a Program built on the tiny model: a
// kept conversation's checkpoints are valued only with its observation
// rows, and each option the Program's owner side offers on it (its whole
// release and its lesser actions), taken by a target, gets the Program's
// assessment of that action on the conversation's checkpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "models/qwen3_5/program/planning/pressure_session_owners.h"
#include "program_core_fixture.h"
#include "runtime/planning/pressure/owner_checkpoints.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;
using testing::Core;

// Victim dispositions: the KV moved to Host, the owner released whole.
constexpr std::uint8_t kMove = 0;
constexpr std::uint8_t kRelease = 1;

TEST(ProgramPressureOwners, EachOptionCarriesTheProgramsRecoveryOfItsAction) {
  q::testing::ProgramOptions small;
  small.host_kv_bytes = 4u << 20;
  Core c(128, small);
  std::mt19937 rng(7);
  ASSERT_EQ(c.run(testing::random_ids(rng, 90), 4, true).tokens.size(), 4u);
  q::Program& program = *c.tiny.program;
  const q::SequenceStorage& storage = program.impl()->storage();
  std::optional<q::ContinuationHandle> handle;
  for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
    if (storage.private_header(slot).state == q::SlotState::retained)
      handle = q::ContinuationHandle{&program, slot, storage.private_header(slot).generation};
  }
  ASSERT_TRUE(handle);
  const q::ContinuationSummary summary = storage.summarize_continuation(storage.continuation(handle->slot));
  ASSERT_TRUE(summary.endpoint);
  const ContextCostModel model = generic_context_cost_model();
  // Its cell's observation rows, one per checkpoint; without the
  // endpoint's row the endpoint cannot be valued.
  std::vector<CheckpointObservation> rows;
  for (const std::optional<q::CheckpointSummary>* k : {&summary.endpoint, &summary.rewrite})
    if (*k) rows.push_back({(*k)->key, {2, 0, 0}});
  for (const q::CheckpointSummary& anchor : summary.long_anchors) rows.push_back({anchor.key, {2, 0, 0}});
  const q::ContextResources need{0, 0, 1, 0, 0, 0};  // sizes its KV move
  const q::CheckpointKey& endpoint = summary.endpoint->key;
  const auto value_endpoint = [&](std::span<const CheckpointObservation> observed) {
    return private_checkpoint_policy(
        model, observed, *summary.endpoint, {},
        program.checkpoint_recovery_alternatives(
            *handle, q::CheckpointSelector{endpoint.kind, endpoint.frontier, endpoint.ordinal}));
  };
  try {
    value_endpoint(std::span(rows).subspan(1));
    ADD_FAILURE() << "valued without an observation row";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "catalogued checkpoint has no policy observation");
  }
  EXPECT_EQ(value_endpoint(rows).key, endpoint);
  ResolvedRequestOptions o;
  o.max_new_tokens = 4;
  const q::frontend::FrontendPrompt prompt = q::testing::prompt_of(20, 5);
  q::PressurePlanningCandidate root{
      program.assess_identity_materialization(prompt, program.plan_request(prompt, o), 0, nullptr, nullptr,
                                              std::nullopt, 0),
      program.epoch(),
      0,
      {},
      {}};
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(root.assessment.impl()->epoch, program.epoch());
  // The Program's owner side values each of its options on the
  // continuation (its whole release and every lesser action) by what its
  // checkpoints can still be recovered from.
  const q::ProgramPressureOwners side(program, {&root}, {{0, *handle}}, {});
  const SessionOwnerId id{0, 0};
  std::vector<PressureOwnerTarget> options{*side.maximal_outcome(id)};
  side.successor_outcomes(0, id, need, nullptr, options);
  ASSERT_GE(options.size(), 2u);  // its release, and at least its KV moved to Host
  bool moved = false;
  for (std::uint32_t e = 0; e < options.size(); ++e) {
    SCOPED_TRACE(e);
    const OwnerSelection owner{id, &options[e]};
    RecoveryArenas arenas;
    ASSERT_TRUE(side.assess_recovery(0, std::span(&owner, 1), arenas));
    const std::uint8_t disposition = options[e].whole_owner != 0 ? kRelease : options[e].row.disposition;
    ASSERT_EQ(arenas.impacts.size(), 1u + summary.long_anchors.size() + (summary.rewrite ? 1 : 0));
    EXPECT_GT(arenas.work, 0u);
    for (const RecoveryImpactRecord& r : arenas.impacts) {
      EXPECT_EQ(r.owner, id);
      const std::span<const q::RecoveryAlternative> alternatives =
          std::span(arenas.alternatives).subspan(r.first, r.count);
      const std::vector<q::CheckpointKey>& drops = options[e].checkpoint_drops;
      const bool dropped =
          disposition == kRelease || std::find(drops.begin(), drops.end(), r.key) != drops.end();
      EXPECT_EQ(r.survives, dropped ? 0 : 1);
      ASSERT_FALSE(alternatives.empty());
      EXPECT_EQ(alternatives[0].prefill.tokens, r.key.frontier);  // rebuilt from the root
      if (dropped) continue;
      // A surviving checkpoint can be restored: from the Host after a move.
      ASSERT_GE(alternatives.size(), 2u);
      if (disposition == kMove && r.key == summary.endpoint->key) {
        EXPECT_GT(alternatives[1].h2d.bytes, 0u);
        moved = true;
      }
    }
  }
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace drelix::runtime
