#include "runtime/planning/pressure/planning_session.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace drelix::runtime {
namespace {

using models::qwen3_5::ContextResources;

ContextResources session_pages(std::uint32_t n) {
  ContextResources r;
  r.main_kv_pages = n;
  return r;
}

// A scripted owner side: each owner's whole eviction frees `freed[id]`
// pages; each has a lesser action (a move) freeing half of them and
// needing Host bytes. A candidate lacks `need[c]` pages.
struct FakeProgram : PressureSessionProgram {
  std::uint64_t epoch_value = 7;
  bool busy_flag = false;
  std::map<std::uint32_t, std::uint32_t> freed;
  std::vector<std::uint32_t> need;
  std::vector<std::optional<std::uint32_t>> sources;
  ContextResources cap = session_pages(64);
  std::uint64_t lacking_host = 0;
  bool duplicate_successors = false;
  bool refuse = false;
  bool stale_recovery = false;
  std::uint32_t extra_records = 0;               // more records per acting owner than it has checkpoints
  bool bad_span = false;                         // a record whose run lies past the alternatives
  mutable std::vector<OwnerSelection> assessed;  // what the last recovery assessment was given

  // Each owner has one checkpoint, at frontier 10 x its ID.
  static models::qwen3_5::CheckpointKey key_of(std::uint32_t id) { return {0, id * 10, 0}; }
  static PressureOwnerTarget whole(std::uint32_t id, std::uint32_t n) {
    PressureOwnerTarget o;
    o.freed = session_pages(n);
    o.whole_owner = 1;
    o.checkpoint_inventory = 1;
    // The session records whatever drops an option lists.
    o.checkpoint_drops = {key_of(id)};
    o.row.entry = id * 10 + 1;
    return o;
  }
  static PressureOwnerTarget move(std::uint32_t id, std::uint32_t n) {
    PressureOwnerTarget o;
    o.freed = session_pages(n / 2);
    o.required.host_kv_bytes = 100;
    o.main_kv_actions = {{0, 1, models::qwen3_5::PressureKvKind::MoveToHost}};
    o.transfers = {{models::qwen3_5::ContextResourceClass::MainKv,
                    models::qwen3_5::TransferDirection::DeviceToHost,
                    100,
                    1,
                    {100, 1}}};
    o.row.entry = id * 10 + 2;
    return o;
  }

  std::uint64_t epoch() const override { return epoch_value; }
  bool busy() const override { return busy_flag; }
  bool owner_live(SessionOwnerId o) const override { return o.shared == 0 && freed.contains(o.id); }
  bool candidate_current(std::uint32_t c, std::uint64_t e) const override {
    return c < need.size() && e == 7;
  }
  std::optional<SessionOwnerId> candidate_source(std::uint32_t c) const override {
    if (c >= sources.size() || !sources[c]) return std::nullopt;
    return SessionOwnerId{*sources[c], 0};
  }
  bool source_protected(std::uint32_t) const override { return true; }
  SessionCandidateView candidate_view(std::uint32_t c) const override {
    SessionCandidateView v;
    v.shortfall = session_pages(need.at(c));
    v.blocked = need.at(c) != 0;
    v.lacking_host_kv_bytes = lacking_host;
    return v;
  }
  std::optional<PressureOwnerTarget> maximal_outcome(SessionOwnerId o) const override {
    return whole(o.id, freed.at(o.id));
  }
  void successor_outcomes(std::uint32_t, SessionOwnerId o, const ContextResources&,
                          const PressureOwnerTarget* current,
                          std::vector<PressureOwnerTarget>& out) const override {
    if (current == nullptr) out.push_back(move(o.id, freed.at(o.id)));
    if (duplicate_successors) out.push_back(move(o.id, freed.at(o.id)));
    out.push_back(whole(o.id, freed.at(o.id)));
  }
  ContextResources shortfall(std::uint32_t c, const ContextResources& released,
                             const ContextResources& required) const override {
    ContextResources s;
    s.main_kv_pages = need.at(c) > released.main_kv_pages ? need.at(c) - released.main_kv_pages : 0;
    s.host_kv_bytes = required.host_kv_bytes > 150 ? required.host_kv_bytes - 150 : 0;
    return s;
  }
  ContextResources capacity() const override { return cap; }
  SessionComposition compose(std::uint32_t c, std::span<const ActingOwner> acting) const override {
    ContextResources released, required;
    for (const ActingOwner& a : acting) {
      released.main_kv_pages += a.option->freed.main_kv_pages;
      required.host_kv_bytes += a.option->required.host_kv_bytes;
    }
    SessionComposition out;
    out.composed = true;
    out.shortfall = shortfall(c, released, required);
    out.fits = out.shortfall == ContextResources{};
    return out;
  }
  // An evicted owner's checkpoint is only rebuilt; a moved one is also
  // restored, copying back what the move took. Owners without an action
  // are not listed; a stale assessment lists nothing.
  bool assess_recovery(std::uint32_t, std::span<const OwnerSelection> owners,
                       RecoveryArenas& out) const override {
    assessed.assign(owners.begin(), owners.end());
    if (stale_recovery) return false;
    for (const OwnerSelection& a : owners) {
      if (a.option == nullptr) continue;
      out.impacts.push_back({a.owner, key_of(a.owner.id), out.alternatives.size(), 1, 1});
      out.alternatives.push_back({});
      out.alternatives.back().prefill.tokens = a.owner.id * 10;
      if (a.option->whole_owner != 0) {
        out.impacts.back().survives = 0;
      } else {
        out.alternatives.push_back({});
        out.alternatives.back().h2d = option_transfer_work(*a.option)[0];
        ++out.impacts.back().count;
      }
      ++out.work;
      for (std::uint32_t k = 0; k < extra_records; ++k) out.impacts.push_back(out.impacts.back());
      if (bad_span) out.impacts.back().count = out.alternatives.size() + 1;
    }
    return true;
  }
  bool validate(std::uint32_t, std::span<const ActingOwner>) const override { return !refuse; }
  // A capture (no projection), or a materialization whose prefill grows by
  // one chunk per capture; its tokens tell the acting owners apart.
  bool capture = false;
  std::optional<models::qwen3_5::PrefillWork> project_shared_capture(
      std::uint32_t c, std::span<const ActingOwner> acting, std::span<const std::uint32_t> positions) const override {
    if (capture) return std::nullopt;
    models::qwen3_5::PrefillWork w;
    w.tokens = need.at(c);
    for (const ActingOwner& a : acting) w.tokens += a.owner.id * (a.option->whole_owner != 0 ? 100 : 1000);
    w.chunks = 1 + positions.size();
    for (const std::uint32_t p : positions) w.attention_pairs += p;
    return w;
  }
};

FakeProgram three_owners(std::uint32_t need = 8) {
  FakeProgram p;
  p.freed = {{3, 4}, {5, 8}, {9, 2}};
  p.need = {need};
  p.sources = {std::nullopt};
  return p;
}

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::vector<std::uint32_t> kOwners{3, 5, 9};

TEST(PlanningSession, StartRefusesMalformedInputBeforeOpening) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> candidates;
    std::vector<std::uint32_t> owners;
    bool busy;
    const char* message;
  };
  const Case cases[] = {
      {"no candidate", {}, kOwners, false, "pressure planning session cannot start in the current state"},
      {"busy", {0}, kOwners, true, "pressure planning session cannot start in the current state"},
      {"duplicate candidate", {4, 4}, kOwners, false, "pressure planning candidate ID is duplicated"},
      {"duplicate owner", {0}, {3, 5, 3}, false, "pressure planning owner ID is duplicated"},
      {"stale owner", {0}, {3, 6}, false, "pressure planning private owner is stale"},
  };
  for (const Case& c : cases) {
    FakeProgram p = three_owners();
    p.need = {8, 8};
    p.sources = {std::nullopt, std::nullopt};
    p.busy_flag = c.busy;
    EXPECT_EQ(error_of([&] { PressurePlanningSession s(p, c.candidates, c.owners, {}); }), c.message)
        << c.name;
  }
}

TEST(PlanningSession, VictimDomainsIdentityTargetsAndTheArenaBound) {
  FakeProgram p = three_owners();
  p.need = {8, 8};
  p.sources = {std::nullopt, 5};
  PressurePlanningSession s(p, std::vector<std::uint32_t>{10, 11}, kOwners, {});
  EXPECT_EQ(s.victim_count(0), 3u);
  EXPECT_EQ(s.victim_count(1), 2u);  // never its own source
  EXPECT_EQ(s.victim_owner(1, 1).id, 9u);
  EXPECT_EQ(s.candidate_index(11).ordinal, 1u);
  EXPECT_THROW(s.candidate_index(12), std::invalid_argument);
  EXPECT_EQ(s.target_capacity(), 2u + 4097u);

  const std::vector<std::uint16_t> zero(3, 0);
  EXPECT_EQ(s.add_target(0, zero, false), 0u);
  const PressureTargetRef maximal = s.maximal_target(10);
  EXPECT_EQ(s.base_target(10).ordinal, maximal.ordinal);
  EXPECT_EQ(std::vector<std::uint16_t>(s.choices(maximal).begin(), s.choices(maximal).end()),
            (std::vector<std::uint16_t>{1, 1, 1}));
  EXPECT_EQ(error_of([&] { s.add_target(0, std::vector<std::uint16_t>(2, 0), false); }),
            "pressure target does not match its candidate victim domain");
  // Fill the arena with distinct targets of candidate 1 (choices < 2^16).
  std::vector<std::uint16_t> choices(2, 0);
  while (s.target_count() < s.target_capacity()) {
    choices[0] = static_cast<std::uint16_t>(s.target_count() % 60000 + 1);
    choices[1] = static_cast<std::uint16_t>(s.target_count() / 60000 + 2);
    s.add_target(1, choices, false);
  }
  choices = {60001, 60001};
  EXPECT_EQ(error_of([&] { s.add_target(1, choices, false); }), "pressure target arena is full");
  EXPECT_EQ(s.add_target(0, zero, false), 0u);  // an existing one is still found
}

TEST(PlanningSession, RunnerComposesChecksStalenessAndHoldsTwoResultSlots) {
  FakeProgram p = three_owners();
  PressurePlanningSession s(p, std::vector<std::uint32_t>{0}, kOwners, {});
  PressureAssessment identity = s.run(s.candidate_index(0));
  EXPECT_EQ(identity.kind, PressureOutcomeKind::Blocked);
  EXPECT_EQ(identity.expandable, 1);  // victims with choice 0 have options
  EXPECT_EQ(error_of([&] { s.seal_as_materialization(std::move(identity)); }),
            "pressure assessment is not sealable as materialization");

  PressureAssessment maximal = s.run(s.maximal_target(0));
  EXPECT_EQ(maximal.kind, PressureOutcomeKind::Fits);
  EXPECT_EQ(maximal.maximal_mark, 1);
  EXPECT_EQ(maximal.actions.size(), 3u);
  EXPECT_EQ(maximal.total_actions, 3u * 2u);  // the eviction and its dropped checkpoint, each
  EXPECT_EQ(maximal.work_units, 1u + 3u + 3u);  // the target, its acting owners, their checkpoints
  EXPECT_EQ(maximal.expandable, 0);
  {
    PressureAssessment second = s.run(s.candidate_index(0));
    EXPECT_EQ(error_of([&] { s.run(s.candidate_index(0)); }),
              "pressure runner retained too many simultaneous assessments");
  }
  PressureAssessment again = s.run(s.candidate_index(0));  // a released slot serves again
  again = PressureAssessment{};
  const std::optional<SealedPressurePlan> sealed = s.seal_as_materialization(std::move(maximal));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->actions.size(), 3u);
  p.refuse = true;  // the owner side's last check refuses: nothing is sealed
  EXPECT_FALSE(s.seal_as_materialization(s.run(s.maximal_target(0))));

  p.epoch_value = 8;  // the owner side moved on
  EXPECT_EQ(error_of([&] { s.run(s.candidate_index(0)); }),
            "pressure target assessment is stale or conflicts with expansion");
  EXPECT_EQ(error_of([&] { s.apply_guidance(s.candidate_index(0)); }),
            "pressure target guidance is stale or conflicts with expansion");
}

// A target's recovery is assessed over every owner with its selection; a
// target the owner side cannot assess (its candidate went stale) has no
// plan and is not counted as assessed.
TEST(PlanningSession, TheRunnerAssessesEveryOwnerTogetherAndAStaleAssessmentGivesNoPlan) {
  FakeProgram p = three_owners();
  PressurePlanningSession s(p, std::vector<std::uint32_t>{0}, kOwners, {});
  const std::vector<std::uint16_t> choices = {0, 1, 0};
  const PressureTargetRef t{&s, s.generation(), s.add_target(0, choices, false)};
  {
    const PressureAssessment a = s.run(t);
    EXPECT_NE(a.kind, PressureOutcomeKind::NoPlan);
    ASSERT_EQ(p.assessed.size(), kOwners.size());
    for (std::size_t k = 0; k < kOwners.size(); ++k) {
      EXPECT_EQ(p.assessed[k].owner.id, kOwners[k]);
      EXPECT_EQ(p.assessed[k].option != nullptr, choices[k] != 0) << "owner " << kOwners[k];
    }
    ASSERT_EQ(a.recovery_work.size(), 1u);
    EXPECT_EQ(a.recovery_work[0].owner_id, kOwners[1]);
  }
  p.stale_recovery = true;
  {
    const PressureAssessment stale = s.run(t);
    EXPECT_EQ(stale.kind, PressureOutcomeKind::NoPlan);
    EXPECT_EQ(stale.expandable, 0);
    EXPECT_TRUE(stale.recovery_work.empty());
    EXPECT_TRUE(stale.alternatives.empty());
  }
  // The arenas hold two checkpoints per owner here (no long anchors), and
  // every record's run must lie within them.
  p.stale_recovery = false;
  p.extra_records = 2;
  const PressureTargetRef all = s.maximal_target(0);
  EXPECT_EQ(error_of([&] { s.run(all); }), "pressure assessment exceeded preallocated result storage");
  p.extra_records = 0;
  p.bad_span = true;
  EXPECT_EQ(error_of([&] { s.run(all); }), "pressure recovery work span is invalid");
  p.bad_span = false;
  const PressureAssessment first = s.run(all);  // the refused runs kept no slot
  const PressureAssessment second = s.run(all);
}

TEST(PlanningSession, ConstructionCursorsListDecideAndFinish) {
  FakeProgram p = three_owners();
  PressurePlanningSession s(p, std::vector<std::uint32_t>{0}, kOwners, {});
  const PressureTargetRef root = s.candidate_index(0);
  ConstructionLease lease = s.begin_construction(root, false);
  EXPECT_EQ(lease.token, 1u);
  // A deepening scan: each victim is listed (one call), then its two
  // options (a move and the whole eviction) are handed out with guidance.
  std::vector<ConstructionAnswer> answers;
  for (int k = 0; k < 20; ++k) {
    answers.push_back(s.next_construction_option(lease));
    if (answers.back().done) break;
  }
  ASSERT_TRUE(answers.back().done);
  ASSERT_EQ(answers.size(), 3u * 3u + 1u);
  const ConstructionAnswer& move5 = answers[4];  // victim 1 (owner 5): its move
  ASSERT_TRUE(move5.present);
  EXPECT_EQ(move5.evaluation.shortfall.main_kv_pages, 4u);
  EXPECT_EQ(move5.evaluation.short_classes, 1u);
  EXPECT_EQ(move5.evaluation.steps, 1u);  // owner 5 evicted whole gains 8 more... the rest: 4 pages
  EXPECT_EQ(move5.evaluation.normalized_shortfall, (4u << 20) / 64u);
  EXPECT_EQ(move5.evaluation.cost_input.t1[0].bytes, 100u);
  const ConstructionAnswer& whole5 = answers[5];
  ASSERT_TRUE(whole5.present);
  EXPECT_EQ(whole5.evaluation.short_classes, 0u);

  s.decide_construction_owner(lease, whole5.option);
  EXPECT_EQ(error_of([&] { s.decide_construction_owner(lease, whole5.option); }),
            "stale construction option");
  const std::optional<PressureTargetRef> built = s.finish_construction(lease);
  ASSERT_TRUE(built);
  EXPECT_EQ(std::vector<std::uint16_t>(s.choices(*built).begin(), s.choices(*built).end()),
            (std::vector<std::uint16_t>{0, 1, 0}));
  EXPECT_EQ(s.finish_construction(lease)->ordinal, built->ordinal);  // the lease stays held

  // Four cursors at most.
  std::vector<ConstructionLease> more;
  for (int k = 0; k < 3; ++k) more.push_back(s.begin_construction(root, false));
  EXPECT_EQ(error_of([&] { s.begin_construction(root, true); }),
            "all pressure construction cursors are leased");
  s.release_construction_lease(lease);
  EXPECT_EQ(error_of([&] { s.next_construction_option(lease); }), "pressure construction cursor is stale");
  ConstructionLease relaxing = s.begin_construction(root, true);
  EXPECT_EQ(relaxing.token, 5u);
  // A relaxing cursor over a parent with every choice 0 lists nothing.
  for (int k = 0; k < 3; ++k) {
    const ConstructionAnswer a = s.next_construction_option(relaxing);
    EXPECT_FALSE(a.present || a.done);
  }
  EXPECT_TRUE(s.next_construction_option(relaxing).done);
}

TEST(PlanningSession, ExpansionPreparesCommitsAndReleases) {
  FakeProgram p = three_owners();
  p.duplicate_successors = true;
  PressurePlanningSession s(p, std::vector<std::uint32_t>{0}, kOwners, {});
  const PressureTargetRef root = s.candidate_index(0);
  EXPECT_EQ(error_of([&] { s.expand_target(root, 0); }),
            "pressure expansion parent is stale or scratch is busy");
  PressureExpansion x = s.expand_target(root, 2);
  // Two victims, each a move (offered twice: one provisional option) and
  // the whole eviction.
  EXPECT_EQ(x.successors, 4u);
  EXPECT_EQ(error_of([&] { s.run(root); }),
            "pressure target assessment is stale or conflicts with expansion");
  const CommittedExpansion c = s.commit_prepared_target(x);
  EXPECT_EQ(c.new_targets, 4u);
  EXPECT_FALSE(c.exhausted);
  const std::vector<PressureTargetRef> first(c.targets.begin(), c.targets.end());
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(std::vector<std::uint16_t>(s.choices(first[0]).begin(), s.choices(first[0]).end()),
            (std::vector<std::uint16_t>{2, 0, 0}));  // the move: option 2 after the maximal outcome

  // A non-identity parent must be assessed first.
  EXPECT_EQ(error_of([&] { s.expand_target(first[0], 8); }),
            "pressure target must be assessed before expansion");
  { PressureAssessment a = s.run(first[0]); }
  PressureExpansion y = s.expand_target(first[0], kUnboundedOwnerLimit);
  // Victim 0 moves up to its whole eviction (first[1] exists); victims 1
  // and 2 add a move or an eviction each.
  EXPECT_EQ(y.successors, 4u);
  const CommittedExpansion d = s.commit_prepared_target(y);
  EXPECT_EQ(d.new_targets, 4u);
  EXPECT_TRUE(d.exhausted);
  EXPECT_EQ(d.targets[0].ordinal, first[1].ordinal);  // an existing target keeps its ordinal

  // Released, nothing stays.
  const std::uint32_t count = s.target_count();
  PressureExpansion z = s.expand_target(root, 8);
  s.release_expansion(z);
  EXPECT_EQ(s.target_count(), count);
  EXPECT_EQ(error_of([&] { s.commit_prepared_target(z); }), "prepared pressure expansion is stale");
  s.run(root);  // usable again
}

TEST(PlanningSession, ACommitThatWouldOverfillTheArenaChangesNothing) {
  FakeProgram p = three_owners();
  PressurePlanningSession s(p, std::vector<std::uint32_t>{0}, kOwners, {});
  std::vector<std::uint16_t> choices(3, 0);
  while (s.target_count() + 2 < s.target_capacity()) {
    choices[2] = static_cast<std::uint16_t>(s.target_count() + 100);
    s.add_target(0, choices, false);
  }
  PressureExpansion x = s.expand_target(s.candidate_index(0), 8);
  ASSERT_GT(x.successors, 2u);
  EXPECT_EQ(error_of([&] { s.commit_prepared_target(x); }),
            "prepared pressure expansion exceeds the target arena");
  EXPECT_EQ(s.target_count() + 2, s.target_capacity());
  s.release_expansion(x);
}

TEST(PlanningSession, GuidanceNormalizesShortfallAndBoundsTheSteps) {
  struct Case {
    const char* name;
    std::uint32_t need;
    std::uint64_t lacking_host;
    std::uint32_t short_classes;
    std::uint64_t normalized;
    std::uint32_t steps;
  };
  const Case cases[] = {
      {"whole capacity", 64, 0, 1, 1u << 20, 8},
      {"half capacity", 32, 0, 1, 1u << 19, 4},
      {"Host bytes beyond 2^44", 0, std::uint64_t{1} << 44, 1, 1u << 20, 0xFFFFFFFFu},
      {"nothing short", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FakeProgram p;
    p.freed = {{1, 8}};
    p.need = {c.need};
    p.sources = {std::nullopt};
    p.lacking_host = c.lacking_host;
    p.cap.host_kv_bytes = std::uint64_t{1} << 50;
    PressurePlanningSession s(p, std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{1}, {});
    const GuidanceEvaluation g = s.apply_guidance(s.candidate_index(0));
    EXPECT_EQ(g.short_classes, c.short_classes) << c.name;
    EXPECT_EQ(g.normalized_shortfall, c.normalized) << c.name;
    EXPECT_EQ(g.steps, c.steps) << c.name;  // owner 1's eviction frees 8 pages and no Host bytes
    EXPECT_EQ(g.inexact, c.lacking_host != 0 ? 1 : 0) << c.name;
  }
}

// The records a guidance evaluation and an assessment carry for their
// acting owners: the checkpoints the options drop, the work of restoring
// what they move, and each checkpoint's recovery after the actions.
TEST(PlanningSession, GuidanceAndAssessmentsCarryDropRestoreAndRecoveryRecords) {
  FakeProgram p = three_owners();
  PressurePlanningSession s(p, std::vector<std::uint32_t>{0}, kOwners, {});
  PressureExpansion x = s.expand_target(s.candidate_index(0), kUnboundedOwnerLimit);
  s.commit_prepared_target(x);  // every owner's move is now its option 2
  struct Recovery {
    std::uint32_t owner;
    std::uint64_t alternatives;
    std::uint8_t survives;
  };
  struct Case {
    const char* name;
    std::vector<std::uint16_t> choices;
    std::vector<std::uint32_t> dropped;                           // owners whose checkpoint drops
    std::vector<std::pair<std::uint32_t, std::uint64_t>> restore;  // owner, Host-to-Device bytes
    std::vector<Recovery> recovery;
  };
  const Case cases[] = {
      {"an eviction drops its checkpoint", {1, 0, 0}, {3}, {{3, 0}}, {{3, 1, 0}}},
      {"a move restores what it copied", {0, 2, 0}, {}, {{5, 100}}, {{5, 2, 1}}},
      {"each owner has its own records", {1, 0, 2}, {3}, {{3, 0}, {9, 100}}, {{3, 1, 0}, {9, 2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PressureTargetRef t{&s, s.generation(), s.add_target(0, c.choices, false)};
    const GuidanceEvaluation g = s.apply_guidance(t);
    ASSERT_EQ(g.dropped.size(), c.dropped.size());
    for (std::size_t k = 0; k < c.dropped.size(); ++k) {
      EXPECT_EQ(g.dropped[k].owner_id, c.dropped[k]);
      EXPECT_EQ(g.dropped[k].key, FakeProgram::key_of(c.dropped[k]));
      EXPECT_EQ(g.dropped[k].kept, 0);
    }
    ASSERT_EQ(g.restore_work.size(), c.restore.size());
    for (std::size_t k = 0; k < c.restore.size(); ++k) {
      EXPECT_EQ(g.restore_work[k].owner_id, c.restore[k].first);
      EXPECT_EQ(g.restore_work[k].work[0].bytes, 0u);
      EXPECT_EQ(g.restore_work[k].work[1].bytes, c.restore[k].second);
    }
    const PressureAssessment a = s.run(t);
    ASSERT_EQ(a.recovery_work.size(), c.recovery.size());
    for (std::size_t k = 0; k < c.recovery.size(); ++k) {
      const RecoveryWorkEntry& e = a.recovery_work[k];
      EXPECT_EQ(e.owner_id, c.recovery[k].owner);
      EXPECT_EQ(e.key, FakeProgram::key_of(e.owner_id));
      EXPECT_EQ(e.survives, c.recovery[k].survives);
      const auto run = a.alternatives_of(e);
      ASSERT_EQ(run.size(), c.recovery[k].alternatives);
      EXPECT_EQ(run[0].prefill.tokens, e.owner_id * 10u);  // its own run, not a neighbour's
      if (run.size() > 1) {
        EXPECT_EQ(run[1].h2d.bytes, 100u);
      }
    }
  }
}

// The shared-capture cost of a fitting assessment is the owner side's
// projection of its plan (its acting owners and the positions passed on),
// leaves the assessment sealable, and is refused for what a materialization
// seal would refuse.
TEST(PlanningSession, SharedCaptureCostProjectsAFittingMaterialization) {
  constexpr const char* kRefused = "shared capture cost requires a feasible assessed materialization";
  FakeProgram p = three_owners();
  PressurePlanningSession s(p, std::vector<std::uint32_t>{0}, kOwners, {});
  PressureAssessment maximal = s.run(s.maximal_target(0));  // evicts 3, 5 and 9
  struct Case {
    std::vector<std::uint32_t> positions;
    std::uint64_t chunks;
    std::uint64_t attention_pairs;
  };
  const Case cases[] = {{{}, 1, 0}, {{16}, 2, 16}, {{16, 48}, 3, 64}};
  for (const Case& c : cases) {
    const models::qwen3_5::PrefillWork w = s.shared_capture_cost(maximal, c.positions);
    EXPECT_EQ(w.tokens, 8u + 100u * (3 + 5 + 9));
    EXPECT_EQ(w.chunks, c.chunks);
    EXPECT_EQ(w.attention_pairs, c.attention_pairs);
  }
  PressureAssessment identity = s.run(s.candidate_index(0));  // blocked
  EXPECT_EQ(error_of([&] { s.shared_capture_cost(identity, {}); }), kRefused);
  identity = PressureAssessment{};
  EXPECT_EQ(error_of([&] { s.shared_capture_cost(PressureAssessment{}, {}); }), kRefused);
  p.capture = true;
  EXPECT_EQ(error_of([&] { s.shared_capture_cost(maximal, {}); }), kRefused);
  p.capture = false;
  p.epoch_value = 8;
  EXPECT_EQ(error_of([&] { s.shared_capture_cost(maximal, {}); }), kRefused);
  p.epoch_value = 7;
  EXPECT_TRUE(s.seal_as_materialization(std::move(maximal)));  // still intact
}

}  // namespace
}  // namespace drelix::runtime
