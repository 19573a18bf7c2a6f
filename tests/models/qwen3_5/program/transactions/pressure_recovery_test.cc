// The pressure recovery assessment on a Program built on the tiny model: a
// kept continuation (endpoint and rewrite checkpoint) under each kind of
// pressure action, against the older estimate that took today's
// alternatives and added the action's whole restore to each of them.
#include "models/qwen3_5/program/storage/context/pressure_recovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/host_kv_layout.h"
#include "kept_victims.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"
#include "runtime/planning/context_transfers.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace pressure_recovery_test {

using testing::TinyProgram;

constexpr std::uint32_t kRewrite = 70;

std::vector<TokenId> tokens(std::uint32_t n, std::uint32_t seed = 76) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>((i * 41 + seed) % 190));
  return ids;
}

frontend::FrontendPrompt rewrite_prompt(const std::vector<TokenId>& ids) {
  return testing::ids_prompt(ids, [](frontend::FrontendPrompt::Impl& impl) {
    impl.rewrite_checkpoint = frontend::RewriteCheckpoint{false, kRewrite};
  });
}

// Runs a 150-token prompt with a rewrite checkpoint and keeps it: its
// endpoint covers three Main KV pages, its rewrite checkpoint two.
ContinuationHandle keep_turn(TinyProgram& p, std::uint32_t seed = 76) {
  const std::vector<TokenId> ids = tokens(150, seed);
  ResolvedRequestOptions o;
  o.max_new_tokens = 4;
  o.cache_participation = true;
  const RequestPlan plan = p.program->plan_request(rewrite_prompt(ids), o);
  const PressurePlanningCandidate c = testing::assess_candidate(p, rewrite_prompt(ids), plan);
  EXPECT_EQ(p.program->begin_materialization(c, rewrite_prompt(ids), nullptr), 0u);
  EXPECT_EQ(testing::finish_transaction(p).status, 1u);
  for (;;) {
    PrefillAdvance a = p.program->advance_prefill(testing::lane_capability(p, 0), nullptr);
    if (a.offer) {
      EXPECT_EQ(p.program->begin_capture(*a.offer, nullptr, nullptr, std::nullopt, false, nullptr), 0u);
      EXPECT_EQ(p.program->progress_context_transaction().kind, 2u);
      p.program->release_context_transaction();
    }
    if (!a.pending) continue;
    p.keep(std::move(*a.pending));
    break;
  }
  p.round({0}, true);
  const TerminalRetention kept = p.program->retain_terminal_sequence(testing::lane_capability(p, 0));
  EXPECT_TRUE(kept.continuation.has_value());
  return *kept.continuation;
}

CheckpointSelector selector(const CheckpointKey& k) { return {k.kind, k.frontier, k.ordinal}; }

// An admission of a short prompt, assessed now: the candidate a recovery
// assessment is made for.
IdentityMaterializationAssessment admission(TinyProgram& p) {
  const std::vector<TokenId> other = tokens(40, 3);
  ResolvedRequestOptions o;
  o.max_new_tokens = 4;
  const RequestPlan plan = p.program->plan_request(testing::ids_prompt(other), o);
  return std::move(testing::assess_candidate(p, testing::ids_prompt(other), plan).assessment);
}

// The Program's assessment of the owners together (every private owner
// acting unless `idle` says otherwise), or none when it refuses.
std::optional<PressureRecoveryResult> assess(TinyProgram& p, std::span<const PressureVictim> victims,
                                             std::vector<std::uint8_t> idle = {},
                                             const IdentityMaterializationAssessment* candidate = nullptr) {
  std::vector<PrivateRecoveryOwner> owners;
  for (std::size_t k = 0; k < victims.size(); ++k)
    owners.push_back({victims[k], static_cast<std::uint8_t>(k < idle.size() && idle[k] != 0 ? 0 : 1)});
  const IdentityMaterializationAssessment fresh =
      candidate == nullptr ? admission(p) : IdentityMaterializationAssessment{};
  PressureRecoveryScratch scratch(owners.size(), 3 * owners.size(),
                                  p.program->impl()->storage().config().long_anchor_capacity + 2);
  PressureRecoveryResult out;
  if (!p.program->impl()->assess_pressure_recovery(candidate == nullptr ? fresh : *candidate, owners, {},
                                                   scratch, out))
    return std::nullopt;
  return out;
}

bool same(const RecoveryAlternative& a, const RecoveryAlternative& b) {
  const auto work = [](const TransferWork& w) { return std::pair(w.bytes, w.operations); };
  return work(a.d2h) == work(b.d2h) && work(a.h2d) == work(b.h2d) && work(a.d2d) == work(b.d2d) &&
         a.prefill.tokens == b.prefill.tokens && a.prefill.chunks == b.prefill.chunks &&
         a.prefill.attention_pairs == b.prefill.attention_pairs;
}

bool same(const std::vector<RecoveryAlternative>& a, const std::vector<RecoveryAlternative>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

TEST(PressureRecovery, AlternativesAfterEachActionKind) {
  enum Restore { kNothing, kMovedKv, kStateImage };
  struct Case {
    std::string name;
    std::uint8_t disposition;
    std::vector<std::uint8_t> state_actions;
    int drop;  // -1 none, 0 the rewrite checkpoint, 1 the endpoint
    bool host_copies;
    Restore restore;  // what the older estimate added to every restore
    // Per checkpoint (rewrite, endpoint): survives, alternative count, and
    // whether the older estimate agrees.
    std::array<std::uint8_t, 2> survives;
    std::array<std::size_t, 2> counts;
    std::array<bool, 2> agrees;
  };
  const std::vector<Case> cases = {
      {"released whole: only the root rebuilds", 1, {}, -1, false, kNothing, {0, 0}, {1, 1}, {true, true}},
      // Each restore now copies back only the pages its own checkpoint
      // covers, in one run: the rewrite checkpoint's two, not the three the
      // move takes.
      {"Main KV moved to Host", 0, {}, -1, false, kMovedKv, {1, 1}, {2, 3}, {false, false}},
      {"Host copies released", 2, {}, -1, true, kNothing, {1, 1}, {2, 3}, {true, true}},
      // A StateImage restore is priced as the image's transfer (its payload
      // in its operations), not as the whole image in one copy.
      {"state images moved to Host", 3, {2, 5}, -1, false, kStateImage, {1, 1}, {2, 3}, {false, false}},
      // A dropped checkpoint is no restore source for a later one.
      {"rewrite checkpoint dropped", 3, {}, 0, false, kNothing, {0, 1}, {1, 2}, {true, false}},
      // A dropped endpoint can still be rebuilt from the kept rewrite
      // checkpoint.
      {"endpoint dropped", 3, {}, 1, false, kNothing, {1, 0}, {2, 2}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyProgram p;
    const ContinuationHandle handle = keep_turn(p);
    if (c.host_copies) testing::replicate_to_host(p, handle);
    SequenceStorage& storage = p.program->impl()->storage();
    const ContinuationSummary summary = storage.summarize_continuation(storage.continuation(handle.slot));
    ASSERT_TRUE(summary.endpoint && summary.rewrite);
    const std::array<CheckpointKey, 2> keys = {summary.rewrite->key, summary.endpoint->key};
    ASSERT_LT(keys[0].frontier, keys[1].frontier);
    std::vector<CheckpointKey> drops;
    if (c.drop >= 0) drops.push_back(keys[static_cast<std::size_t>(c.drop)]);
    TransferWork extra;
    if (c.restore == kMovedKv) extra = {p.program->impl()->rounds()->size_continuation_kv_move(handle).restore_bytes, 1};
    if (c.restore == kStateImage)
      extra = {p.program->impl()->continuation_pressure_options(handle).state_restore_bytes, 1};
    std::array<std::vector<RecoveryAlternative>, 2> older;
    for (std::size_t k = 0; k < 2; ++k) {
      older[k] = p.program->checkpoint_recovery_alternatives(handle, selector(keys[k]));
      if (c.survives[k] == 0) older[k].resize(1);
      for (std::size_t i = 1; i < older[k].size(); ++i) {
        older[k][i].h2d.bytes += extra.bytes;
        older[k][i].h2d.operations += extra.operations;
      }
    }

    const std::vector<PressureVictim> victims = {{handle, c.disposition, c.state_actions, drops}};
    const std::optional<PressureRecoveryResult> r = assess(p, victims);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->impacts.size(), 2u);
    EXPECT_GT(r->work, 0u);
    for (std::size_t k = 0; k < 2; ++k) {
      const PressureRecoveryImpact& impact = r->impacts[k];
      EXPECT_EQ(impact.key, keys[k]);
      EXPECT_EQ(impact.claim_id, 0u);
      EXPECT_EQ(impact.survives, c.survives[k]);
      const std::vector<RecoveryAlternative> after(r->alternatives.begin() + impact.first,
                                                   r->alternatives.begin() + impact.first + impact.count);
      EXPECT_EQ(after.size(), c.counts[k]) << "checkpoint " << k;
      EXPECT_EQ(same(after, older[k]), c.agrees[k]) << "checkpoint " << k;
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after[0].prefill.tokens, keys[k].frontier);  // the root rebuild
    }
    // What each restore copies back: the pages its checkpoint covers, in
    // one run; each image.
    if (c.restore == kNothing) continue;
    const RecoveryAlternative& rewrite = r->alternatives.at(r->impacts[0].first + 1);
    const RecoveryAlternative& endpoint = r->alternatives.at(r->impacts[1].first + 1);
    const auto kv = [&](std::uint32_t pages) {
      const LogicalKvPageStore& store = storage.stores().main_kv->page_store();
      return make_kv_transfer_work(ContextResourceClass::MainKv, TransferDirection::HostToDevice,
                                   make_host_kv_page_layout(store.cache().geometry()), pages, 1)
          .work;
    };
    const TransferWork image =
        make_state_transfer_work(storage.stores().state_slots->host_layout_, TransferDirection::HostToDevice, false)
            .work;
    if (c.restore == kMovedKv) {
      EXPECT_EQ(std::pair(rewrite.h2d.bytes, rewrite.h2d.operations), std::pair(kv(2).bytes, kv(2).operations));
      EXPECT_EQ(std::pair(endpoint.h2d.bytes, endpoint.h2d.operations), std::pair(kv(3).bytes, kv(3).operations));
    }
    if (c.restore == kStateImage) {
      EXPECT_EQ(std::pair(rewrite.h2d.bytes, rewrite.h2d.operations), std::pair(image.bytes, image.operations));
      EXPECT_EQ(endpoint.h2d.bytes, image.bytes);
    }
  }
}

// A victim that drops checkpoints and moves or releases KV acts only on the
// pages its drops keep. The assessment takes such a victim exactly when the
// transaction would (a move of the whole space does not see that the drops
// cannot go), and prices the kept checkpoint's restore over the kept pages.
TEST(PressureRecovery, ADropWithAKvActionIsAssessedAsTheTransactionTakesIt) {
  enum Drop { kEndpoint, kBoth, kUnknown };
  struct Case {
    const char* name;
    std::uint8_t disposition;
    std::vector<std::uint8_t> state_actions;
    Drop drop;
    bool host_copies;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"kept pages moved", 0, {}, kEndpoint, false, true},
      {"kept pages and the rewrite image moved", 0, {5}, kEndpoint, false, true},
      {"Host copies of the kept pages released", 2, {}, kEndpoint, true, true},
      {"the dropped endpoint's image moved", 0, {2}, kEndpoint, false, false},
      {"no checkpoint left", 0, {}, kBoth, false, false},
      {"a checkpoint it does not hold", 0, {}, kUnknown, false, false},
      {"a checkpoint it does not hold, Host copies released", 2, {}, kUnknown, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyProgram p;
    const ContinuationHandle handle = keep_turn(p);
    if (c.host_copies) testing::replicate_to_host(p, handle);
    SequenceStorage& storage = p.program->impl()->storage();
    const ContinuationSummary summary = storage.summarize_continuation(storage.continuation(handle.slot));
    ASSERT_TRUE(summary.endpoint && summary.rewrite);
    std::vector<CheckpointKey> drops = {summary.endpoint->key};
    if (c.drop == kBoth) drops.push_back(summary.rewrite->key);
    if (c.drop == kUnknown) drops[0].frontier += 1;
    const PressureVictim victim{handle, c.disposition, c.state_actions, drops};

    const std::vector<TokenId> other = tokens(40);
    ResolvedRequestOptions o;
    o.max_new_tokens = 4;
    const RequestPlan plan = p.program->plan_request(testing::ids_prompt(other), o);
    PressurePlanningCandidate candidate = testing::assess_candidate(p, testing::ids_prompt(other), plan);
    ASSERT_FALSE(candidate.assessment.empty());
    candidate.victims.push_back(victim);
    EXPECT_EQ(p.program->impl()->check_pressure_candidate(candidate, testing::ids_prompt(other)) == 0,
              c.taken);

    const std::optional<PressureRecoveryResult> r = assess(p, std::span(&victim, 1));
    EXPECT_EQ(r.has_value(), c.taken);
    if (!r || !c.taken) continue;
    ASSERT_EQ(r->impacts.size(), 2u);
    EXPECT_EQ(r->impacts[0].key, summary.rewrite->key);
    EXPECT_EQ(r->impacts[0].survives, 1u);
    EXPECT_EQ(r->impacts[1].survives, 0u);
    // The rewrite checkpoint's restore copies back its two moved pages in
    // one run, or nothing when its pages stay on the Device.
    ASSERT_EQ(r->impacts[0].count, 2u);
    const RecoveryAlternative& restore = r->alternatives.at(r->impacts[0].first + 1);
    const LogicalKvPageStore& store = storage.stores().main_kv->page_store();
    const TransferWork kv =
        make_kv_transfer_work(ContextResourceClass::MainKv, TransferDirection::HostToDevice,
                              make_host_kv_page_layout(store.cache().geometry()), 2, 1)
            .work;
    const TransferWork image =
        make_state_transfer_work(storage.stores().state_slots->host_layout_, TransferDirection::HostToDevice, false)
            .work;
    std::uint64_t bytes = c.disposition == 0 ? kv.bytes : 0;
    if (!c.state_actions.empty()) bytes += image.bytes;
    EXPECT_EQ(restore.h2d.bytes, bytes);
  }
}

// Stale input is refused, not thrown: the planner treats it as a target it
// cannot assess.
TEST(PressureRecovery, AStaleOwnerOrAnUnknownDispositionIsNotAssessable) {
  TinyProgram p;
  const ContinuationHandle handle = keep_turn(p);
  ContinuationHandle stale = handle;
  ++stale.generation;
  const std::vector<PressureVictim> stale_owner = {{stale, 1, {}, {}}};
  EXPECT_FALSE(assess(p, stale_owner).has_value());
  const std::vector<PressureVictim> unknown = {{handle, 4, {}, {}}};
  EXPECT_FALSE(assess(p, unknown).has_value());
  const std::vector<PressureVictim> twice = {{handle, 3, {2, 3}, {}}};  // moved and kept on the Device
  EXPECT_FALSE(assess(p, twice).has_value());
}

}  // namespace pressure_recovery_test
}  // namespace
}  // namespace drelix::models::qwen3_5

namespace drelix::models::qwen3_5 {
namespace {
namespace pressure_recovery_test {

// A pressure target's owners are assessed together. KV moves take only pages
// one address space holds and StateImage actions only the owner's own
// images, so no owner's action changes what another could recover: each
// owner gets the records it gets when assessed alone, and an owner without
// an action gets its alternatives as they are now.
TEST(PressureRecovery, OwnersAssessedTogetherGetTheRecordsEachGetsAlone) {
  struct Case {
    const char* name;
    PressureVictim first, second;  // owners filled in below
    bool second_idle;
  };
  const std::vector<Case> cases = {
      {"one moves its KV, the other has no action", {{}, 0, {}, {}}, {{}, 0, {}, {}}, true},
      {"both move their KV", {{}, 0, {}, {}}, {{}, 0, {}, {}}, false},
      {"one released whole, the other's images moved", {{}, 1, {}, {}}, {{}, 3, {2, 5}, {}}, false},
      {"one's images moved, the other's KV moved", {{}, 3, {2, 5}, {}}, {{}, 0, {}, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyProgram p(false, 512);  // room for both continuations
    std::vector<PressureVictim> victims = {c.first, c.second};
    victims[0].owner = keep_turn(p, 76);
    victims[1].owner = keep_turn(p, 11);
    const std::vector<std::uint8_t> idle = {0, static_cast<std::uint8_t>(c.second_idle ? 1 : 0)};
    const std::optional<PressureRecoveryResult> together = assess(p, victims, idle);
    ASSERT_TRUE(together.has_value());
    for (std::uint32_t k = 0; k < 2; ++k) {
      const std::optional<PressureRecoveryResult> alone = assess(p, std::span(&victims[k], 1), {idle[k]});
      ASSERT_TRUE(alone.has_value());
      std::vector<const PressureRecoveryImpact*> mine;
      for (const PressureRecoveryImpact& i : together->impacts)
        if (i.claim_id == k) mine.push_back(&i);
      ASSERT_EQ(mine.size(), alone->impacts.size()) << "owner " << k;
      for (std::size_t i = 0; i < mine.size(); ++i) {
        const PressureRecoveryImpact& a = *mine[i];
        const PressureRecoveryImpact& b = alone->impacts[i];
        EXPECT_EQ(a.key, b.key);
        EXPECT_EQ(a.survives, b.survives);
        const std::vector<RecoveryAlternative> x(together->alternatives.begin() + a.first,
                                                 together->alternatives.begin() + a.first + a.count);
        const std::vector<RecoveryAlternative> y(alone->alternatives.begin() + b.first,
                                                 alone->alternatives.begin() + b.first + b.count);
        EXPECT_TRUE(same(x, y)) << "owner " << k << " checkpoint " << i;
        if (idle[k] != 0) {
          EXPECT_EQ(a.survives, 1u);
          EXPECT_TRUE(
              same(x, p.program->checkpoint_recovery_alternatives(victims[k].owner, selector(a.key))));
        }
      }
    }
  }
}

// The assessment is made for an admission planned at the current epoch: a
// candidate assessed before the Program changed makes every target
// unassessable, as does an empty one.
TEST(PressureRecovery, ACandidateOfAnEarlierEpochIsNotAssessable) {
  TinyProgram p(false, 512);
  const ContinuationHandle first = keep_turn(p, 76);
  const IdentityMaterializationAssessment before = admission(p);
  const std::vector<PressureVictim> victims = {{first, 0, {}, {}}};
  EXPECT_TRUE(assess(p, victims, {}, &before).has_value());
  keep_turn(p, 11);  // a materialization and a commit later
  EXPECT_FALSE(assess(p, victims, {}, &before).has_value());
  EXPECT_TRUE(assess(p, victims).has_value());
  const IdentityMaterializationAssessment empty;
  EXPECT_FALSE(assess(p, victims, {}, &empty).has_value());
}

}  // namespace pressure_recovery_test
}  // namespace
}  // namespace drelix::models::qwen3_5
