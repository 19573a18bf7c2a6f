// Shared prefixes under memory pressure, through the engine's view of the
// program: a published prefix no request holds is a pressure owner like a
// kept conversation. The pressure search weighs it against the
// conversations' actions and the admission's transaction releases it when
// that is the cheapest way to make room, or leaves it when a conversation's
// lesser action makes room for less. A request that forks the prefix is
// one of the search's candidates. Every answer equals the answer of a
// program without a cache, and after every run the program's accounting
// equals a recount of its stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kept_victims.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/combined_pressure_selection.h"
#include "models/qwen3_5/program/planning/pressure_owner_options.h"
#include "models/qwen3_5/program/planning/pressure_session_owners.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"
#include "near_tie.h"
#include "program_core_fixture.h"
#include "support/test_model_cache.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;
using testing::Core;

constexpr std::uint64_t kHostPageBytes = 131072;  // one Host KV page of the tiny model

// A DFlash draft of four tokens, whose Full KV is the Backend KV.
q::testing::ProgramOptions dflash_decoder() {
  q::testing::ProgramOptions o;
  o.speculative_backend = 2;
  o.draft_tokens = 4;
  return o;
}

struct SharedPressure {
  Core reuse;
  Core plain;
  std::filesystem::path artifact;
  bool dflash = false;
  std::mt19937 rng{20261218};

  // `decoder`: the speculative decoder of both programs, on `model`.
  explicit SharedPressure(std::uint64_t host_kv_bytes, const q::testing::ProgramOptions& decoder = {},
                          const char* model = "tiny")
      : reuse(256, options(host_kv_bytes, decoder), true, model),
        plain(256, decoder, false, model),
        dflash(decoder.speculative_backend == 2) {
    reuse.search_work_limit = testing::kAmpleSearchWork;  // ample: the search ends on its own
    tools::TestModelOptions tiny;
    tiny.matrix_format = QType::Q8_G32_FP16;
    artifact = drelix::testing::cached_test_model(tiny);
  }

  static q::testing::ProgramOptions options(std::uint64_t host_kv_bytes,
                                            const q::testing::ProgramOptions& decoder) {
    q::testing::ProgramOptions o = decoder;
    o.host_kv_bytes = host_kv_bytes;
    o.device_state_slots = 8;
    o.private_continuations = 8;
    return o;
  }

  std::vector<TokenId> fresh(std::uint32_t n) { return testing::random_ids(rng, n); }

  // One run on both programs (abandoned after one token with `abandon`):
  // the answers agree and the accounting equals a recount.
  Core::Answer run(const std::vector<TokenId>& prompt, bool abandon = false,
                   const std::vector<q::frontend::PlannedCacheMarker>& markers = {}) {
    const std::optional<std::uint32_t> stop = abandon ? std::optional<std::uint32_t>(1) : std::nullopt;
    const Core::Answer a = reuse.run(prompt, 4, true, stop, markers);
    const Core::Answer b = plain.run(prompt, 4, false, stop, markers);
    if (dflash) {
      EXPECT_EQ(a.tokens, b.tokens);  // the near-tie check knows the tiny model only
    } else {
      testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
    }
    testing::expect_recount_matches(*reuse.tiny.program->impl());
    return a;
  }

  // A system prompt of `tokens` (100 by default) published as a shared
  // prefix by a request that is then abandoned: the prefix holds its two
  // Device pages alone.
  std::vector<TokenId> publish_system_prompt(std::uint32_t tokens = 100) {
    const std::vector<TokenId> system = fresh(tokens);
    std::vector<TokenId> prompt = system;
    const std::vector<TokenId> question = fresh(10);
    prompt.insert(prompt.end(), question.begin(), question.end());
    run(prompt, true, {{0, 1, tokens, 0}});
    EXPECT_EQ(live_shared(), 1u);
    return system;
  }

  // A request that begins with the published system prompt: it forks the
  // prefix and reuses all of it.
  void fork_system_prompt(const std::vector<TokenId>& system) {
    std::vector<TokenId> prompt = system;
    const std::vector<TokenId> question = fresh(10);
    prompt.insert(prompt.end(), question.begin(), question.end());
    const Core::Answer a = run(prompt);
    EXPECT_EQ(a.path, 5u);
    EXPECT_EQ(a.reused, system.size());
  }

  std::uint32_t live_shared() const {
    const ResourceManager& rm = reuse.core.logical_resources();
    std::uint32_t n = 0;
    for (std::uint32_t s = 0; s < rm.shared_slots(); ++s)
      n += rm.shared_publication(s).state == OwnerState::Live && rm.shared_publication(s).published ? 1 : 0;
    return n;
  }
};

// Conversation A (100 tokens, its long anchor at 70) and B, which forks A's
// first 70 tokens: A's retained continuation holds the long anchor, B's none.
void fork_first_conversation(Core& reuse, std::mt19937& rng, std::optional<q::PrivateContinuationHandle>& a,
                             std::optional<q::PrivateContinuationHandle>& b) {
  const std::vector<TokenId> first = testing::random_ids(rng, 100);
  reuse.run(first, 3, true, std::nullopt, {{0, 1, 70, 0}, {1, 0, 70, 1}}, "a");
  std::vector<TokenId> second(first.begin(), first.begin() + 70);
  const std::vector<TokenId> more = testing::random_ids(rng, 20);
  second.insert(second.end(), more.begin(), more.end());
  ASSERT_EQ(reuse.run(second, 3, true, std::nullopt, {}, "b").reused, 70u);
  const q::SequenceStorage& storage = reuse.tiny.program->impl()->storage();
  for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
    if (storage.private_header(slot).state != q::SlotState::retained) continue;
    const q::PrivateContinuationHandle h{storage.owner(), slot, storage.private_header(slot).generation};
    (storage.continuation(slot).long_anchors.empty() ? b : a) = h;
  }
  ASSERT_TRUE(a && b);
}

// A kept conversation A published a shared prefix S at token 70 with a
// long anchor there (one StateImage for both), and a second conversation B
// forked the prefix. The prefix's first page is held by A, S and B, the
// image by A's anchor and S: victims that give way together free the image
// once A and S both go, the page only once B goes too. Releasing A and S
// frees exactly what each frees alone and what they free together.
TEST(ProgramCoreSharedPressure, APageSharedByVictimsIsCreditedOnceAllItsHoldersGoAndNotBefore) {
  Core reuse(256, {}, true);
  std::mt19937 rng(41);
  std::optional<q::PrivateContinuationHandle> a;
  std::optional<q::PrivateContinuationHandle> b;
  fork_first_conversation(reuse, rng, a, b);
  if (::testing::Test::HasFatalFailure()) return;
  q::Program& program = *reuse.tiny.program;
  const q::SequenceStorage& storage = program.impl()->storage();
  ASSERT_EQ(storage.shared_header(0).state, q::SlotState::retained);
  q::SharedPrefixHandle s{storage.owner(), 0, storage.shared_header(0).generation};
  ASSERT_TRUE(storage.shared_prefix(0).checkpoint == storage.continuation(a->slot).long_anchors[0].image);

  struct Row {
    const char* victims;
    std::vector<q::PrivateContinuationHandle> owners;
    std::vector<q::SharedPrefixHandle> shared;
    std::uint32_t pages;
    std::uint32_t images;
  };
  const Row rows[] = {
      {"A and S", {*a}, {s}, 0, 1},
      {"A and B", {*a, *b}, {}, 0, 0},
      {"A, B and S", {*a, *b}, {s}, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.victims);
    const q::ContextResources joint = program.impl()->joint_owner_release(row.owners, row.shared);
    EXPECT_EQ(joint.main_kv_pages, row.pages);
    EXPECT_EQ(joint.state_images, row.images);
  }

  const q::ContextResources alone = q::add_context_resources(
      program.impl()->continuation_resources(*a), storage.shared_owner_resources(storage.shared_prefix(0)));
  const q::ContextResources together =
      q::add_context_resources(alone, program.impl()->joint_owner_release(rows[0].owners, rows[0].shared));
  const q::ProgramResourceUsage before = program.resource_usage();
  q::PrivateContinuationHandle released = *a;
  ASSERT_FALSE(program.release_continuation(released));
  ASSERT_TRUE(program.impl()->rounds()->release_shared_prefix(s));
  const q::ProgramResourceUsage after = program.resource_usage();
  EXPECT_EQ(before.main_kv_pages - after.main_kv_pages, together.main_kv_pages);
  EXPECT_EQ(before.state_images - after.state_images, together.state_images);
  testing::expect_recount_matches(*program.impl());
}

// The same owners given way together through the combined selection of a
// materialization from nothing: a page or StateImage that several victims
// share is counted once, and only once every holder goes, so what the
// selection reports freed is exactly what releasing those owners gives
// back.
TEST(ProgramCoreSharedPressure, TheCombinedSelectionFreesWhatReleasingTheOwnersGivesBack) {
  struct Row {
    const char* victims;
    bool a, b, s;
  };
  const Row rows[] = {
      {"A", true, false, false},      {"A and S", true, false, true},   {"A and B", true, true, false},
      {"B and S", false, true, true}, {"A, B and S", true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.victims);
    Core reuse(256, {}, true);
    std::mt19937 rng(41);
    std::optional<q::PrivateContinuationHandle> a;
    std::optional<q::PrivateContinuationHandle> b;
    fork_first_conversation(reuse, rng, a, b);
    if (::testing::Test::HasFatalFailure()) return;
    q::Program& program = *reuse.tiny.program;
    const q::SequenceStorage& storage = program.impl()->storage();
    q::SharedPrefixHandle s{storage.owner(), 0, storage.shared_header(0).generation};

    std::vector<q::PressureVictim> victims;
    std::vector<q::SharedPressureVictim> shared;
    q::ContextResources each;  // what each victim holds alone, summed
    for (const auto& [chosen, owner] : {std::pair{row.a, *a}, std::pair{row.b, *b}}) {
      if (!chosen) continue;
      victims.push_back({owner, 1, {}, {}});
      each =
          q::add_context_resources(each, storage.sequence_owner_resources(storage.continuation(owner.slot)));
    }
    if (row.s) {
      shared.push_back({s, 1, {}});
      each = q::add_context_resources(each, storage.shared_owner_resources(storage.shared_prefix(0)));
    }
    const std::vector<TokenId> other = testing::random_ids(rng, 30);
    const q::RequestPlan plan = q::testing::plan_of(reuse.tiny, other, true);
    const q::PressurePlanningCandidate root =
        q::testing::assess_candidate(reuse.tiny, q::testing::ids_prompt(other), plan);
    ASSERT_FALSE(root.assessment.empty());
    const std::optional<q::CombinedPressureSelection> selection =
        q::select_combined_pressure(storage, *root.assessment.impl(), victims, shared);
    ASSERT_TRUE(selection);

    const q::ProgramResourceUsage before = program.resource_usage();
    for (q::PressureVictim& v : victims) ASSERT_FALSE(program.release_continuation(v.owner));
    if (row.s) ASSERT_TRUE(program.impl()->rounds()->release_shared_prefix(s));
    const q::ProgramResourceUsage after = program.resource_usage();
    EXPECT_EQ(selection->freed.main_kv_pages, before.main_kv_pages - after.main_kv_pages);
    EXPECT_EQ(selection->freed.state_images, before.state_images - after.state_images);
    EXPECT_EQ(selection->freed.host_kv_bytes, before.host_kv_bytes - after.host_kv_bytes);
    // What only they hold together (the page A, B and S share, the image of
    // A's anchor and S) comes on top of what each holds alone.
    EXPECT_GE(selection->freed.main_kv_pages, each.main_kv_pages);
    EXPECT_GE(selection->freed.state_images, each.state_images);
    testing::expect_recount_matches(*program.impl());
  }
}

// A kept conversation on a DFlash program holds KV of both planes: a need
// of Main pages alone is offered a move that takes Main pages and leaves
// the Backend ones, and a need of Backend pages the other way round; each
// plane's move is sized to that plane's need, and every page of one plane
// can move without the other's.
TEST(ProgramCoreSharedPressure, EachKvPlanesMoveIsSizedToThatPlanesNeed) {
  SharedPressure t(16 * kHostPageBytes, dflash_decoder(), "tiny-dflash");
  t.run(t.fresh(150));
  q::Program& program = *t.reuse.tiny.program;
  const q::SequenceStorage& storage = program.impl()->storage();
  std::optional<q::PrivateContinuationHandle> kept;
  for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
    if (storage.private_header(slot).state == q::SlotState::retained)
      kept = q::PrivateContinuationHandle{storage.owner(), slot, storage.private_header(slot).generation};
  }
  ASSERT_TRUE(kept);
  const q::PrivateContinuation& c = storage.continuation(kept->slot);
  ASSERT_TRUE(c.bundle.has_backend);
  const std::uint32_t main_pages = storage.stores().main_kv->mapped_pages(c.bundle.main);
  const std::uint32_t backend_pages = storage.stores().backend_kv->mapped_pages(c.bundle.backend);
  ASSERT_GE(main_pages, 2u);
  ASSERT_GE(backend_pages, 2u);
  struct Case {
    const char* need;
    q::ContextResources basis;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> moves;  // Main, Backend pages each plain move frees
  };
  const Case cases[] = {
      {"one Main page", {0, 0, 1, 0, 0, 0}, {{1, 0}, {main_pages, 0}}},
      {"one Backend page", {0, 0, 0, 1, 0, 0}, {{0, 1}, {0, backend_pages}}},
      {"one page of each", {0, 0, 1, 1, 0, 0}, {{1, 1}, {1, 0}, {main_pages, 0}, {0, 1}, {0, backend_pages}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.need);
    std::vector<PressureOwnerTarget> offered;
    q::private_owner_successors(program, *kept, k.basis, nullptr, offered);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> moves;
    for (const PressureOwnerTarget& o : offered) {
      if (o.row.disposition != 0 || !o.state_actions.empty() || !o.checkpoint_drops.empty() ||
          o.row.kv_host_bytes != 0)
        continue;
      moves.emplace_back(o.freed.main_kv_pages, o.freed.backend_kv_pages);
      EXPECT_EQ(std::pair(o.row.kv_pages, o.row.backend_kv_pages), moves.back());
    }
    EXPECT_EQ(moves, k.moves);
  }
}

// A conversation B that forked a published prefix S shares S's first page.
// For a request that forks S again, that page is reused from the source: no
// option offered on B for that request takes it, and every option on B is
// priced with the pages the request's transaction would take.
TEST(ProgramCoreSharedPressure, OptionsOnAnOwnerLeaveThePagesTheCandidatesSourceReuses) {
  Core reuse(256, {}, true);
  std::mt19937 rng(41);
  const std::vector<TokenId> first = testing::random_ids(rng, 100);
  reuse.run(first, 3, true, std::nullopt, {{0, 1, 70, 0}, {1, 0, 70, 1}}, "a");
  std::vector<TokenId> second(first.begin(), first.begin() + 70);
  const std::vector<TokenId> more = testing::random_ids(rng, 20);
  second.insert(second.end(), more.begin(), more.end());
  ASSERT_EQ(reuse.run(second, 3, true, std::nullopt, {}, "b").reused, 70u);
  q::Program& program = *reuse.tiny.program;
  const q::SequenceStorage& storage = program.impl()->storage();
  std::optional<q::PrivateContinuationHandle> b;
  for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
    if (storage.private_header(slot).state == q::SlotState::retained &&
        storage.continuation(slot).long_anchors.empty())
      b = q::PrivateContinuationHandle{storage.owner(), slot, storage.private_header(slot).generation};
  }
  ASSERT_TRUE(b);
  const q::SharedPrefixHandle s{storage.owner(), 0, storage.shared_header(0).generation};
  const q::KvAddressSpaceTable& main = *storage.stores().main_kv;
  const q::KvAddressBundle& held = storage.continuation(b->slot).bundle;
  ASSERT_TRUE(main.page_at(held.main, 0) == main.page_at(storage.shared_prefix(0).bundle.main, 0));

  std::vector<TokenId> third(first.begin(), first.begin() + 70);
  const std::vector<TokenId> tail = testing::random_ids(rng, 20);
  third.insert(third.end(), tail.begin(), tail.end());
  const q::RequestPlan plan = q::testing::plan_of(reuse.tiny, third, true);
  q::PressurePlanningCandidate fork;
  fork.assessment = program.assess_identity_materialization(q::testing::ids_prompt(third), plan, 0, nullptr,
                                                            &s, q::CheckpointSelector{3, 70, 0}, 0);
  fork.epoch = program.epoch();
  ASSERT_FALSE(fork.assessment.empty());
  const q::KvSourcePages reused = q::assessment_source_pages(storage, *fork.assessment.impl());
  ASSERT_EQ(reused.bundle, &storage.shared_prefix(0).bundle);

  const q::ProgramPressureOwners side(program, {&fork}, {{0, *b}}, {});
  std::vector<PressureOwnerTarget> options;
  side.successor_outcomes(0, {0, 0}, {0, 0, 8, 0, 0, 0}, nullptr, options);
  std::uint32_t moves = 0;
  for (const PressureOwnerTarget& o : options) {
    if (o.row.disposition != 0 || !o.checkpoint_drops.empty()) continue;
    ++moves;
    const std::optional<q::ProgramImpl::PressureVictimKv> kv =
        program.impl()->pressure_victim_kv(q::private_pressure_row(*b, o), reused);
    ASSERT_TRUE(kv);
    EXPECT_EQ(o.freed.main_kv_pages, kv->size.device_pages);
    for (const q::PressureKvAction& a : kv->actions) EXPECT_GT(a.first_page, 0u);  // never the shared page
  }
  EXPECT_GT(moves, 0u);
}

// Four Device KV pages: the prefix holds two, a short conversation one. The
// next request needs three: with Host room for one page only, releasing the
// prefix is the only way to free enough, and the search chooses it inside
// the request's own transaction; the conversation stays and resumes.
TEST(ProgramCoreSharedPressure, TheSearchReleasesASharedPrefixToMakeRoom) {
  SharedPressure t(kHostPageBytes);
  ASSERT_EQ(t.reuse.tiny.program->impl()->capacity_totals().main_kv_pages, 4u);
  t.publish_system_prompt();
  std::vector<TokenId> conversation = t.fresh(40);
  const Core::Answer first = t.run(conversation);
  ASSERT_EQ(t.reuse.core.pressure_relief().in_transaction, 0u);

  t.run(t.fresh(140));
  EXPECT_EQ(t.reuse.core.pressure_relief().in_transaction, 1u);
  const ResourceUsage usage = t.reuse.core.resource_usage();
  EXPECT_EQ(usage.shared_owners_evicted, 1u);
  EXPECT_EQ(usage.private_owners_evicted, 0u);
  EXPECT_EQ(t.live_shared(), 0u);

  conversation.insert(conversation.end(), first.tokens.begin(), first.tokens.end());
  const std::vector<TokenId> more = t.fresh(5);
  conversation.insert(conversation.end(), more.begin(), more.end());
  EXPECT_GT(t.run(conversation).reused, 0u);
}

// An admission that makes room through the search publishes the shared
// prefix its own marker asks for: the target the search chose is sealed
// with the shared captures the schedule picks, and a later request that
// begins with that prefix forks it.
TEST(ProgramCoreSharedPressure, AnAdmissionThatMakesRoomPublishesItsMarkedPrefix) {
  SharedPressure t(kHostPageBytes);
  t.publish_system_prompt();
  t.run(t.fresh(40));
  const std::vector<TokenId> system = t.fresh(128);
  std::vector<TokenId> prompt = system;
  const std::vector<TokenId> question = t.fresh(12);
  prompt.insert(prompt.end(), question.begin(), question.end());
  t.run(prompt, false, {{0, 1, 128, 0}});
  EXPECT_EQ(t.reuse.core.pressure_relief().in_transaction, 1u);
  EXPECT_EQ(t.live_shared(), 1u);
  t.fork_system_prompt(system);
}

// With Host room for the prefix's two pages, the search moves as many of
// them to Host as the request lacks instead of releasing the prefix, which
// stays published: both beside the short conversation (two pages short),
// only its last page when the prefix is alone (one page short: a move
// sized to the need, its first page stays on the Device). A later request
// that begins with the system prompt forks the prefix, brings the moved
// pages back, and answers as a program without a cache. (The request that
// made room is abandoned: were it kept, moving part of it to Host in the
// prefix's place could rightly win over the fork.) With a DFlash draft the
// prefix holds the draft's Full KV (the Backend KV) too, and the Host has
// room for both planes: its Backend pages move with its Main pages, and
// the fork brings both back.
TEST(ProgramCoreSharedPressure, TheSearchMovesASharedPrefixToHostAndAForkBringsItBack) {
  constexpr std::uint64_t kDraftPageBytes = 2 * kHostPageBytes;  // one Host page of the draft's Full KV
  struct Case {
    const char* name;
    const char* model;
    q::testing::ProgramOptions decoder;
    std::uint64_t host_kv_bytes;
    bool conversation;
    std::uint64_t moved;
  };
  for (const Case& c : {Case{"beside a conversation", "tiny", {}, 2 * kHostPageBytes, true, 2},
                        Case{"alone", "tiny", {}, 2 * kHostPageBytes, false, 1},
                        Case{"DFlash, beside a conversation", "tiny-dflash", dflash_decoder(),
                             2 * kHostPageBytes + 2 * kDraftPageBytes, true, 2}}) {
    SCOPED_TRACE(c.name);
    SharedPressure t(c.host_kv_bytes, c.decoder, c.model);
    ASSERT_EQ(t.reuse.tiny.program->impl()->capacity_totals().main_kv_pages, 4u);
    const std::vector<TokenId> system = t.publish_system_prompt();
    if (c.conversation) t.run(t.fresh(40));
    t.run(t.fresh(140), true);
    EXPECT_EQ(t.reuse.core.pressure_relief().in_transaction, 1u);
    ResourceUsage usage = t.reuse.core.resource_usage();
    EXPECT_EQ(usage.shared_owners_evicted, 0u);
    EXPECT_EQ(usage.shared_owners_degraded, 1u);
    EXPECT_EQ(usage.private_owners_evicted, 0u);
    EXPECT_EQ(usage.transactions.main_kv_pages_to_host, c.moved);
    ASSERT_EQ(t.live_shared(), 1u);
    const q::SequenceStorage& storage = t.reuse.tiny.program->impl()->storage();
    std::optional<std::uint32_t> slot;
    for (std::uint32_t s = 0; s < storage.config().shared_capacity; ++s)
      if (storage.shared_header(s).state == q::SlotState::retained) slot = s;
    ASSERT_TRUE(slot.has_value());
    const q::SharedPrefix& prefix = storage.shared_prefix(*slot);
    ASSERT_EQ(prefix.bundle.has_backend, t.dflash);
    if (t.dflash) {
      const q::KvAddressSpaceTable& backend = *storage.stores().backend_kv;
      for (std::uint32_t i = 0; i < backend.mapped_pages(prefix.bundle.backend); ++i) {
        const q::LogicalKvPageSlot& page =
            backend.page_store().slot(backend.page_at(prefix.bundle.backend, i));
        EXPECT_TRUE(page.host_present && !page.device_present) << "Backend page " << i;
      }
    }

    t.fork_system_prompt(system);
    usage = t.reuse.core.resource_usage();
    EXPECT_GE(usage.transactions.main_kv_pages_restored, 1u);
    EXPECT_LE(usage.transactions.main_kv_pages_restored, c.moved);
    EXPECT_EQ(t.live_shared(), 1u);
  }
}

// The same prefix beside a conversation of two pages, with Host room for
// them: moving the conversation's KV to Host makes room for less than
// releasing the prefix, so the prefix stays published.
TEST(ProgramCoreSharedPressure, AConversationsMoveToHostWinsOverReleasingTheSharedPrefix) {
  SharedPressure t(4 * kHostPageBytes);
  ASSERT_EQ(t.reuse.tiny.program->impl()->capacity_totals().main_kv_pages, 4u);
  t.publish_system_prompt();
  t.run(t.fresh(100));
  ASSERT_EQ(t.reuse.tiny.program->resource_usage().main_kv_pages, 4u);

  t.run(t.fresh(70));
  EXPECT_EQ(t.reuse.core.pressure_relief().in_transaction, 1u);
  const ResourceUsage usage = t.reuse.core.resource_usage();
  EXPECT_EQ(usage.shared_owners_evicted, 0u);
  EXPECT_EQ(usage.private_owners_evicted, 0u);
  EXPECT_EQ(usage.transactions.main_kv_pages_to_host, 2u);
  EXPECT_EQ(t.live_shared(), 1u);
}

// A request that begins with the published system prompt, while a
// conversation holds the rest of the pool: its fork of the prefix is a
// candidate of the pressure search like a take-over, and the conversation's
// move to Host makes room for it; the prefix is forked, not released.
TEST(ProgramCoreSharedPressure, AForkOfASharedPrefixThatDoesNotFitMakesRoomThroughTheSearch) {
  SharedPressure t(4 * kHostPageBytes);
  const std::vector<TokenId> system = t.publish_system_prompt();
  t.run(t.fresh(100));
  ASSERT_EQ(t.reuse.tiny.program->resource_usage().main_kv_pages, 4u);

  t.fork_system_prompt(system);
  EXPECT_EQ(t.reuse.core.pressure_relief().in_transaction, 1u);
  const ResourceUsage usage = t.reuse.core.resource_usage();
  EXPECT_EQ(usage.shared_owners_evicted, 0u);
  EXPECT_GT(usage.transactions.main_kv_pages_to_host, 0u);
  EXPECT_EQ(t.live_shared(), 1u);
}

// Every lesser action the Program offers the search on a published prefix
// that holds its pages alone (its KV and its image movable to Host) is one
// the Program accepts as it stands, and gives back and needs what it was
// priced at; the offer includes a KV move of every page and one sized to a
// need of one page, and an image move. Once a fork brought back the pages
// moved to Host, their Host copies can be released, all of them or as many
// as a need of one byte takes, also ahead of a move when the need asks for
// a Device page too. Built on a chosen KV move of one page, the
// offer takes one more page, or moves the image beside it when the need
// asks for a StateImage.
TEST(ProgramCoreSharedPressure, EveryOfferedSharedActionIsOneTheProgramAppliesAsPriced) {
  SharedPressure t(4 * kHostPageBytes);
  const std::vector<TokenId> system = t.publish_system_prompt(128);  // two whole pages
  const ResourceManager& rm = t.reuse.core.logical_resources();
  const q::SequenceStorage& storage = t.reuse.tiny.program->impl()->storage();
  constexpr std::uint8_t kMove = 0;        // its KV moved to Host
  constexpr std::uint8_t kHostCopies = 2;  // the Host copies of its pages released
  constexpr std::uint8_t kKeepKv = 3;      // its image moved, its KV kept
  const auto offered_actions = [&](const q::ContextResources& need,
                                   const PressureOwnerTarget* current = nullptr) {
    std::optional<q::SharedPrefixHandle> handle;
    for (std::uint32_t s = 0; s < rm.shared_slots(); ++s) {
      const SharedPrefixCapability& c = rm.shared_publication(s).capability;
      if (rm.shared_publication(s).published)
        handle = q::SharedPrefixHandle{storage.owner(), c.slot, c.generation};
    }
    EXPECT_TRUE(handle.has_value());
    std::vector<PressureOwnerTarget> offered;
    if (!handle) return offered;
    q::shared_owner_successors(*t.reuse.tiny.program, *handle, need, current, offered);
    for (std::size_t k = 0; k < offered.size(); ++k) {
      const PressureOwnerTarget& o = offered[k];
      const q::SharedPressureVictim victim{*handle, o.row.disposition, o.state_actions, o.row.kv_pages,
                                           o.row.kv_host_bytes};
      SCOPED_TRACE("option " + std::to_string(k) + " disposition " + std::to_string(victim.disposition) +
                   " state actions " + std::to_string(victim.state_actions.size()));
      q::PressureVictimEffect effect;
      EXPECT_EQ(q::project_shared_pressure_victims(storage, std::span(&victim, 1), std::nullopt, effect), 0u);
      EXPECT_EQ(effect.released, o.freed);
      EXPECT_EQ(effect.required, o.required);
      if (victim.state_actions == std::vector<std::uint8_t>{8}) {
        // A StateImage slot back for a Host state slot.
        EXPECT_EQ(o.freed.state_images, 1u);
        EXPECT_EQ(o.required.host_state_images, 1u);
      }
    }
    return offered;
  };
  const auto has = [](const std::vector<PressureOwnerTarget>& offered, std::uint8_t disposition, bool states,
                      const q::ContextResources& released) {
    return std::any_of(offered.begin(), offered.end(), [&](const PressureOwnerTarget& o) {
      return o.row.disposition == disposition && o.state_actions.empty() != states && o.freed == released;
    });
  };
  {
    SCOPED_TRACE("a need of one Main page");
    const std::vector<PressureOwnerTarget> offered = offered_actions({0, 0, 1, 0, 0, 0});
    EXPECT_TRUE(has(offered, kMove, false, {0, 0, 2, 0, 0, 0}));
    EXPECT_TRUE(has(offered, kMove, false, {0, 0, 1, 0, 0, 0}));
    EXPECT_TRUE(has(offered, kKeepKv, true, {0, 1, 0, 0, 0, 0}));
    const auto one_page = std::find_if(offered.begin(), offered.end(), [&](const PressureOwnerTarget& o) {
      return o.row.disposition == kMove && o.state_actions.empty() &&
             o.freed == q::ContextResources{0, 0, 1, 0, 0, 0};
    });
    ASSERT_NE(one_page, offered.end());
    SCOPED_TRACE("built on a move of one page");
    const std::vector<PressureOwnerTarget> extended = offered_actions({0, 1, 1, 0, 0, 0}, &*one_page);
    EXPECT_TRUE(has(extended, kMove, false, {0, 0, 2, 0, 0, 0}));
    EXPECT_TRUE(has(extended, kMove, true, {0, 1, 1, 0, 0, 0}));
    for (const PressureOwnerTarget& o : extended) EXPECT_NE(o.owner_key, one_page->owner_key);
  }
  // Both pages to Host, then an abandoned fork brings them back: they keep
  // their Host copies, and the prefix holds them alone again.
  t.reuse.run(t.fresh(200), 4, true, std::uint32_t{1});
  ASSERT_EQ(t.reuse.core.resource_usage().transactions.main_kv_pages_to_host, 2u);
  std::vector<TokenId> fork = system;
  const std::vector<TokenId> question = t.fresh(10);
  fork.insert(fork.end(), question.begin(), question.end());
  ASSERT_EQ(t.run(fork, true).reused, system.size());
  {
    SCOPED_TRACE("a need of one Host KV byte");
    const std::vector<PressureOwnerTarget> offered = offered_actions({0, 0, 0, 0, 0, 1});
    EXPECT_TRUE(has(offered, kHostCopies, false, {0, 0, 0, 0, 0, 2 * kHostPageBytes}));
    EXPECT_TRUE(has(offered, kHostCopies, false, {0, 0, 0, 0, 0, kHostPageBytes}));
  }
  {
    // The top page's Host copy goes first, then the page below gives up
    // its Device copy (its Host copy stands for it).
    SCOPED_TRACE("a need of one Main page and one Host KV byte");
    const std::vector<PressureOwnerTarget> offered = offered_actions({0, 0, 1, 0, 0, 1});
    EXPECT_TRUE(has(offered, kMove, false, {0, 0, 1, 0, 0, kHostPageBytes}));
  }
}

}  // namespace
}  // namespace drelix::runtime
