// A shared capture under memory pressure, through the engine's view of the
// program: a request publishes its explicitly marked system prompt while
// the Device StateImages are all held by cached conversations. The capture
// planner weighs them and the capture evicts the one worth least, inside
// the capture's own transaction; the answers equal a program without a
// cache, the published prefix serves the next request, and the program's
// accounting equals a recount of its stores after every turn.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "near_tie.h"
#include "program_core_fixture.h"
#include "support/test_model_cache.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;
using testing::Core;

// Device StateImages for the two cached conversations and the running
// request (one beside the two lanes' own): none is left for the checkpoint
// a shared capture keeps.
constexpr std::uint32_t kTightStateSlots = 1;
// Device KV tokens (a program of half this context): five pages, for a
// cached 153-token conversation (three) and a running 113-token request
// (two), with none left for the copy of the partial tail page a shared
// capture at token 100 needs.
constexpr std::uint32_t kPoolTokens = 640;

// A caching program (priced, with an ample planning budget) beside a plain
// one, over the same test model, and a seeded source of fresh token ids.
struct CaptureWorkload {
  CaptureWorkload(std::uint32_t max_context, const q::testing::ProgramOptions& options, std::uint32_t seed)
      : reuse(max_context, options, true), rng(seed) {
    reuse.search_work_limit = testing::kAmpleSearchWork;  // ample: the search ends on its own
    tools::TestModelOptions model;
    model.matrix_format = QType::Q8_G32_FP16;
    artifact = drelix::testing::cached_test_model(model);
  }

  q::ProgramImpl& impl() { return *reuse.tiny.program->impl(); }
  std::vector<TokenId> fresh(std::uint32_t n) { return testing::random_ids(rng, n); }

  // One turn on both programs: the caching program's answer equals the
  // plain one's (or is a near tie), its accounting equals a recount, and
  // the answer extends the prompt.
  Core::Answer turn(std::vector<TokenId>& prompt, const std::vector<q::frontend::PlannedCacheMarker>& markers) {
    const Core::Answer a = reuse.run(prompt, 3, true, std::nullopt, markers);
    const Core::Answer b = plain.run(prompt, 3, false, std::nullopt, markers);
    testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
    testing::expect_recount_matches(impl());
    prompt.insert(prompt.end(), a.tokens.begin(), a.tokens.end());
    return a;
  }

  // The shared prefixes the program holds.
  std::uint32_t published() {
    std::uint32_t n = 0;
    for (std::uint32_t slot = 0; slot < impl().storage().config().shared_capacity; ++slot)
      n += impl().storage().shared_header(slot).state == q::SlotState::retained ? 1 : 0;
    return n;
  }

  Core reuse;
  Core plain;
  std::filesystem::path artifact;
  std::mt19937 rng;
};

TEST(ProgramCoreCapture, ASharedCaptureUnderATightPoolEvictsTheLowerValueOwner) {
  q::testing::ProgramOptions tight;
  tight.device_state_slots = kTightStateSlots;
  tight.host_state_slots = 0;  // a capture cannot keep its checkpoint on Host
  tight.private_continuations = 4;
  CaptureWorkload w(256, tight, 20261218);
  // Two cached conversations: a short one kept at the lowest retention,
  // and a long one.
  std::vector<TokenId> brief = w.fresh(12);
  std::vector<TokenId> lengthy = w.fresh(150);
  w.reuse.retention = 3;
  w.turn(brief, {});
  w.reuse.retention = 2;
  w.turn(lengthy, {});
  ASSERT_EQ(w.reuse.core.resource_usage().private_owners_evicted, 0u);

  // A request marks its 100-token system prompt for sharing explicitly.
  const std::vector<TokenId> system = w.fresh(100);
  std::vector<TokenId> first = system;
  const std::vector<TokenId> question = w.fresh(10);
  first.insert(first.end(), question.begin(), question.end());
  const std::vector<q::frontend::PlannedCacheMarker> marker = {{0, 1, 100, 0}};
  w.turn(first, marker);
  const ResourceUsage usage = w.reuse.core.resource_usage();
  EXPECT_EQ(usage.private_owners_evicted, 1u);

  // The prompt is published; the long conversation is still cached, the
  // short one is gone.
  EXPECT_EQ(w.published(), 1u);
  const std::vector<TokenId> more = w.fresh(5);
  lengthy.insert(lengthy.end(), more.begin(), more.end());
  EXPECT_GT(w.turn(lengthy, {}).reused, 0u);
  brief.insert(brief.end(), more.begin(), more.end());
  EXPECT_EQ(w.turn(brief, {}).reused, 0u);
}

// Every shared slot holds a shorter explicitly marked prompt nobody asked
// for again; a longer one (worth more to keep) takes the place of one of
// them, and the next request with that prompt forks it.
TEST(ProgramCoreCapture, AnExplicitPrefixReplacesAPublicationNobodyHolds) {
  q::testing::ProgramOptions images;
  images.device_state_slots = 8;  // a StateImage for every publication
  CaptureWorkload w(512, images, 20261219);  // a KV pool for the publications beside the request
  q::ProgramImpl& impl = w.impl();
  const auto turn = [&](const std::vector<TokenId>& head, std::uint8_t evidence) {
    std::vector<TokenId> prompt = head;
    const std::vector<TokenId> tail = w.fresh(6);
    prompt.insert(prompt.end(), tail.begin(), tail.end());
    const std::vector<q::frontend::PlannedCacheMarker> marker = {
        {0, evidence, static_cast<std::uint32_t>(head.size()), 0}};
    // Abandoned after the first token: only the published prefixes stay.
    const Core::Answer a = w.reuse.run(prompt, 2, true, 1, marker);
    const Core::Answer b = w.plain.run(prompt, 2, false, 1, marker);
    testing::expect_same_or_near_tie(w.artifact, 0, prompt, a.tokens, b.tokens);
    testing::expect_recount_matches(impl);
    // The logical records name exactly the program's publications.
    const runtime::ResourceManager& rm = w.reuse.core.logical_resources();
    std::uint32_t live = 0;
    for (std::uint32_t s = 0; s < rm.shared_slots(); ++s) {
      const runtime::SharedPublicationRecord& r = rm.shared_publication(s);
      if (r.state == runtime::OwnerState::Free) continue;
      EXPECT_EQ(r.state, runtime::OwnerState::Live) << s;
      EXPECT_TRUE(r.published) << s;
      EXPECT_EQ(impl.storage().shared_header(r.capability.slot).state, q::SlotState::retained) << s;
      EXPECT_EQ(impl.storage().shared_header(r.capability.slot).generation, r.capability.generation) << s;
      ++live;
    }
    EXPECT_EQ(live, w.published());
    return a;
  };
  const std::uint32_t slots = impl.storage().config().shared_capacity;
  for (std::uint32_t k = 0; k < slots; ++k) turn(w.fresh(24), 1);
  ASSERT_EQ(w.published(), slots);

  const std::vector<TokenId> system = w.fresh(48);
  turn(system, 1);
  EXPECT_EQ(w.published(), slots);
  const Core::Answer forked = turn(system, 1);
  EXPECT_EQ(forked.reused, 48u);
  EXPECT_EQ(forked.path, 5u);
}

// No Device StateImage beyond the lanes' own but the one a short explicitly
// marked prompt's publication holds, nobody asking for it again; a shared
// slot is vacant. A longer marked prompt's capture lacks a StateImage: the
// publication gives way whole inside the capture (a shared victim of the
// plan), the new prefix is published (in the vacant slot, which wins the
// tie with replacing the publication in its own) and the next request with
// it forks it.
TEST(ProgramCoreCapture, APublicationNobodyHoldsGivesWayToALongerMarkedPrefix) {
  q::testing::ProgramOptions tight;
  tight.device_state_slots = 0;
  tight.host_state_slots = 0;
  CaptureWorkload w(512, tight, 20261221);
  const auto turn = [&](const std::vector<TokenId>& head) {
    std::vector<TokenId> prompt = head;
    const std::vector<TokenId> tail = w.fresh(6);
    prompt.insert(prompt.end(), tail.begin(), tail.end());
    const std::vector<q::frontend::PlannedCacheMarker> marker = {
        {0, 1, static_cast<std::uint32_t>(head.size()), 0}};
    // Abandoned after the first token: only the published prefixes stay.
    const Core::Answer a = w.reuse.run(prompt, 2, true, 1, marker);
    const Core::Answer b = w.plain.run(prompt, 2, false, 1, marker);
    testing::expect_same_or_near_tie(w.artifact, 0, prompt, a.tokens, b.tokens);
    testing::expect_recount_matches(w.impl());
    return a;
  };
  turn(w.fresh(24));
  ASSERT_EQ(w.published(), 1u);
  const q::SequenceStorage& storage = w.impl().storage();
  const auto published_slot = [&] {
    for (std::uint32_t s = 0; s < storage.config().shared_capacity; ++s) {
      if (storage.shared_header(s).state == q::SlotState::retained) return s;
    }
    return storage.config().shared_capacity;
  };
  const std::uint32_t old_slot = published_slot();
  const std::vector<TokenId> system = w.fresh(96);
  turn(system);
  EXPECT_EQ(w.reuse.core.resource_usage().shared_owners_evicted, 1u);
  EXPECT_EQ(w.published(), 1u);
  // Publishing into the vacant slot (the short prefix a victim) and in
  // place of the short prefix gain the same: the vacant slot wins.
  EXPECT_NE(published_slot(), old_slot);
  const Core::Answer forked = turn(system);
  EXPECT_EQ(forked.reused, 96u);
  EXPECT_EQ(forked.path, 5u);
}

// The Device KV pool holds a cached conversation and the running request,
// and no page more; Host KV memory is ample. The explicitly marked system
// prompt's capture fits only once the conversation's pages move to Host:
// it keeps its slot (no owner is evicted), its next turn resumes from it
// with a program without a cache's answers, and the accounting recounts
// after every turn.
TEST(ProgramCoreCapture, ACaptureThatFitsByMovingAVictimsPagesToHostKeepsTheVictimResumable) {
  q::testing::ProgramOptions kv;
  kv.device_state_slots = 8;
  kv.private_continuations = 4;
  kv.host_kv_bytes = 8u << 20;
  CaptureWorkload w(kPoolTokens / 2, kv, 20261220);
  std::vector<TokenId> lengthy = w.fresh(150);
  w.turn(lengthy, {});
  std::vector<TokenId> first = w.fresh(100);
  const std::vector<TokenId> question = w.fresh(10);
  first.insert(first.end(), question.begin(), question.end());
  w.turn(first, {{0, 1, 100, 0}});
  const ResourceUsage usage = w.reuse.core.resource_usage();
  EXPECT_EQ(usage.private_owners_evicted, 0u);
  EXPECT_EQ(usage.private_owners_degraded, 1u);
  EXPECT_EQ(w.published(), 1u);
  EXPECT_GT(w.impl().storage().resource_usage().host_kv_bytes, 0u);
  // The capture's adoption counted it and the pages its victim moved, and
  // the core reported the victim's timed copies once: as many pages to
  // Host as were spilled, and the capture's own tail page Device to Device.
  EXPECT_GE(usage.transactions.captures_published, 1u);
  EXPECT_EQ(usage.transactions.captures_aborted, 0u);
  EXPECT_GT(usage.transactions.spill_pages, 0u);
  const EngineRuntimeStatistics& timed = w.reuse.transfers;
  EXPECT_EQ(timed.main_kv_transfer_pages[0], usage.transactions.spill_pages);
  EXPECT_EQ(timed.main_kv_transfer_bytes[0], w.impl().storage().resource_usage().host_kv_bytes);
  EXPECT_GT(timed.main_kv_transfer_seconds[0], 0.0);
  EXPECT_EQ(timed.main_kv_transfer_pages[2], usage.transactions.partial_tail_cow_pages);
  EXPECT_EQ(timed.main_kv_transfer_pages[1], 0u);
  const std::vector<TokenId> more = w.fresh(5);
  lengthy.insert(lengthy.end(), more.begin(), more.end());
  EXPECT_GT(w.turn(lengthy, {}).reused, 0u);
}

// The Device StateImages are the two lanes' own, one held by a cached
// conversation, and the Host state pool has room: a marked system prompt's
// capture keeps its checkpoint on Host, with nobody giving way. The core
// reports its one timed image copy to Host once, and the next request with
// the prompt forks it back.
TEST(ProgramCoreCapture, ACaptureWithoutADeviceStateImageKeepsItsCheckpointOnHostTimedOnce) {
  q::testing::ProgramOptions tight;
  tight.device_state_slots = 0;
  tight.host_state_slots = 2;
  CaptureWorkload w(512, tight, 20261223);
  std::vector<TokenId> cached = w.fresh(30);
  w.turn(cached, {});
  ASSERT_EQ(w.reuse.transfers.state_transfer_count[0], 0u);
  const std::vector<TokenId> system = w.fresh(100);
  std::vector<TokenId> first = system;
  const std::vector<TokenId> question = w.fresh(10);
  first.insert(first.end(), question.begin(), question.end());
  w.turn(first, {{0, 1, 100, 0}});
  ASSERT_EQ(w.published(), 1u);
  const ResourceUsage usage = w.reuse.core.resource_usage();
  EXPECT_EQ(usage.private_owners_evicted + usage.shared_owners_evicted, 0u);
  EXPECT_EQ(usage.transactions.captures_published, 1u);
  const EngineRuntimeStatistics& timed = w.reuse.transfers;
  EXPECT_EQ(timed.state_transfer_count, (TransferTriple<std::uint64_t>{1, 0, 0}));
  EXPECT_EQ(timed.state_transfer_bytes[0], 1u);  // one image
  EXPECT_GT(timed.state_transfer_seconds[0], 0.0);
  std::vector<TokenId> again = system;
  const std::vector<TokenId> other = w.fresh(7);
  again.insert(again.end(), other.begin(), other.end());
  EXPECT_EQ(w.turn(again, {{0, 1, 100, 0}}).reused, 100u);
}

// A marked system prompt's shared capture under pressure, planned over the
// Program's own owner entries and recovery assessments, beside the same
// turns on a program with ample memory: the answers match, both programs'
// accounting recounts clean, and only the tight one has a cached
// conversation give way (released whole when the Device StateImages are
// short, its KV moved to Host when the Device KV pool is) while the system
// prompt is published on both and serves the next request (on the tight
// one when a fork has room).
TEST(ProgramCoreCapture, ACaptureUnderPressureAnswersAsWithAmpleMemory) {
  struct Case {
    const char* name;
    std::uint32_t max_context;
    std::uint32_t device_state_slots;
    std::uint32_t host_state_slots;
    std::uint64_t host_kv_bytes;
    bool evicts;  // else the owners keep their slots
    bool forks;   // the tight program has room to fork the published prompt
  };
  const Case cases[] = {
      {"Device StateImages held", 256, kTightStateSlots, 0, 0, true, false},
      {"Device KV pool full", kPoolTokens / 2, 8, 2, 8u << 20, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q::testing::ProgramOptions tight;
    tight.device_state_slots = c.device_state_slots;
    tight.host_state_slots = c.host_state_slots;
    tight.private_continuations = 4;
    if (c.host_kv_bytes != 0) tight.host_kv_bytes = c.host_kv_bytes;
    q::testing::ProgramOptions ample = tight;
    ample.device_state_slots = 8;
    CaptureWorkload w(c.max_context, tight, 20261230);
    Core roomy(1024, ample, true);
    roomy.search_work_limit = w.reuse.search_work_limit;
    const auto turn = [&](std::vector<TokenId>& prompt, const std::vector<q::frontend::PlannedCacheMarker>& marker,
                          std::uint8_t retention) {
      w.reuse.retention = retention;
      roomy.retention = retention;
      const Core::Answer a = w.reuse.run(prompt, 3, true, std::nullopt, marker);
      const Core::Answer b = roomy.run(prompt, 3, true, std::nullopt, marker);
      testing::expect_same_or_near_tie(w.artifact, 0, prompt, a.tokens, b.tokens);
      testing::expect_recount_matches(w.impl());
      testing::expect_recount_matches(*roomy.tiny.program->impl());
      prompt.insert(prompt.end(), a.tokens.begin(), a.tokens.end());
      return std::pair(a, b);
    };
    std::vector<TokenId> brief = w.fresh(12);
    std::vector<TokenId> lengthy = w.fresh(150);
    turn(brief, {}, 3);
    turn(lengthy, {}, 2);
    const std::vector<TokenId> system = w.fresh(100);
    std::vector<TokenId> first = system;
    const std::vector<TokenId> question = w.fresh(10);
    first.insert(first.end(), question.begin(), question.end());
    turn(first, {{0, 1, 100, 0}}, 2);
    const ResourceUsage pressed = w.reuse.core.resource_usage();
    const ResourceUsage free = roomy.core.resource_usage();
    EXPECT_EQ(pressed.private_owners_evicted > 0, c.evicts);
    EXPECT_GT(pressed.private_owners_evicted + pressed.private_owners_degraded, 0u);
    EXPECT_EQ(free.private_owners_evicted + free.private_owners_degraded, 0u);
    EXPECT_EQ(w.published(), 1u);
    std::vector<TokenId> again = system;
    const std::vector<TokenId> other = w.fresh(7);
    again.insert(again.end(), other.begin(), other.end());
    const auto [a, b] = turn(again, {{0, 1, 100, 0}}, 2);
    EXPECT_EQ(b.reused, 100u);
    if (c.forks) {
      EXPECT_EQ(a.reused, 100u);
    }
  }
}

// Four Device KV pages and Host room for four: a published system prompt
// nobody holds keeps two pages. A request with another marked system
// prompt fits beside it, but its capture (which copies the partial tail
// page) does not; the capture planner moves the published prompt's pages
// to Host inside the capture rather than releasing it, so both stay
// published. A later request with the first prompt forks it and brings its
// pages back (the second prompt's pages making room on the Host). The
// answers equal a program with ample memory's, and both programs'
// accounting recounts clean after every turn.
TEST(ProgramCoreCapture, ACaptureMovesASharedPrefixToHostAndAForkBringsItBack) {
  q::testing::ProgramOptions tight;
  tight.device_state_slots = 8;
  tight.private_continuations = 8;
  tight.host_kv_bytes = 4 * 131072;  // four Host KV pages of the tiny model
  q::testing::ProgramOptions ample = tight;
  ample.host_kv_bytes = 8u << 20;
  CaptureWorkload w(256, tight, 20261222);
  ASSERT_EQ(w.reuse.tiny.program->impl()->capacity_totals().main_kv_pages, 4u);
  Core roomy(1024, ample, true);
  roomy.search_work_limit = w.reuse.search_work_limit;
  // Abandoned after its first token: only the published prefixes stay.
  const auto turn = [&](const std::vector<TokenId>& head, std::uint32_t asked) {
    std::vector<TokenId> prompt = head;
    const std::vector<TokenId> question = w.fresh(asked);
    prompt.insert(prompt.end(), question.begin(), question.end());
    const std::vector<q::frontend::PlannedCacheMarker> marker = {{0, 1, 100, 0}};
    const Core::Answer a = w.reuse.run(prompt, 2, true, 1, marker);
    const Core::Answer b = roomy.run(prompt, 2, true, 1, marker);
    testing::expect_same_or_near_tie(w.artifact, 0, prompt, a.tokens, b.tokens);
    testing::expect_recount_matches(w.impl());
    testing::expect_recount_matches(*roomy.tiny.program->impl());
    return a;
  };
  const std::vector<TokenId> system = w.fresh(100);
  turn(system, 10);
  ASSERT_EQ(w.published(), 1u);
  turn(w.fresh(100), 10);
  const ResourceUsage usage = w.reuse.core.resource_usage();
  EXPECT_EQ(usage.shared_owners_evicted, 0u);
  EXPECT_EQ(usage.shared_owners_degraded, 1u);
  EXPECT_EQ(w.reuse.core.pressure_relief().in_transaction, 0u);  // the capture acted, not an admission
  EXPECT_EQ(w.published(), 2u);
  EXPECT_GT(w.impl().storage().resource_usage().host_kv_bytes, 0u);

  // Too long to start afresh beside the second prompt's pages either.
  const Core::Answer forked = turn(system, 60);
  EXPECT_EQ(forked.path, 5u);
  EXPECT_EQ(forked.reused, 100u);
  EXPECT_GE(w.reuse.core.resource_usage().transactions.main_kv_pages_restored, 1u);
}

}  // namespace
}  // namespace drelix::runtime
