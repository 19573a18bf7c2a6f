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

#include <random>
#include <vector>

#include "near_tie.h"
#include "program_core_fixture.h"
#include "support/test_model_cache.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;
using testing::Core;

constexpr std::uint64_t kHostPageBytes = 131072;  // one Host KV page of the tiny model

struct SharedPressure {
  Core reuse;
  Core plain;
  std::filesystem::path artifact;
  std::mt19937 rng{20261218};

  explicit SharedPressure(std::uint64_t host_kv_bytes) : reuse(256, options(host_kv_bytes), true) {
    reuse.planning_budget_ns = 1'000'000'000;  // ample: the search ends on its own
    tools::TestModelOptions model;
    model.matrix_format = QType::Q8_G32_FP16;
    artifact = drelix::testing::cached_test_model(model);
  }

  static q::testing::ProgramOptions options(std::uint64_t host_kv_bytes) {
    q::testing::ProgramOptions o;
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
    testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
    testing::expect_recount_matches(*reuse.tiny.program->impl());
    return a;
  }

  // A 100-token system prompt published as a shared prefix by a request
  // that is then abandoned: the prefix holds its two Device pages alone.
  std::vector<TokenId> publish_system_prompt() {
    const std::vector<TokenId> system = fresh(100);
    std::vector<TokenId> prompt = system;
    const std::vector<TokenId> question = fresh(10);
    prompt.insert(prompt.end(), question.begin(), question.end());
    run(prompt, true, {{0, 1, 100, 0}});
    EXPECT_EQ(live_shared(), 1u);
    return system;
  }

  std::uint32_t live_shared() const {
    const ResourceManager& rm = reuse.core.logical_resources();
    std::uint32_t n = 0;
    for (std::uint32_t s = 0; s < rm.shared_slots(); ++s)
      n += rm.shared_publication(s).state == OwnerState::Live && rm.shared_publication(s).published ? 1 : 0;
    return n;
  }
};

// Four Device KV pages: the prefix holds two, a short conversation one. The
// next request needs three: only releasing the prefix frees enough, and the
// search chooses it inside the request's own transaction; the conversation
// stays and resumes.
TEST(ProgramCoreSharedPressure, TheSearchReleasesASharedPrefixToMakeRoom) {
  SharedPressure t(2 * kHostPageBytes);
  ASSERT_EQ(t.reuse.tiny.program->capacity_totals().main_kv_pages, 4u);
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

// The same prefix beside a conversation of two pages, with Host room for
// them: moving the conversation's KV to Host makes room for less than
// releasing the prefix, so the prefix stays published.
TEST(ProgramCoreSharedPressure, AConversationsMoveToHostWinsOverReleasingTheSharedPrefix) {
  SharedPressure t(4 * kHostPageBytes);
  ASSERT_EQ(t.reuse.tiny.program->capacity_totals().main_kv_pages, 4u);
  t.publish_system_prompt();
  t.run(t.fresh(100));
  ASSERT_EQ(t.reuse.tiny.program->resource_usage().main_kv_pages, 4u);

  t.run(t.fresh(70));
  EXPECT_EQ(t.reuse.core.pressure_relief().in_transaction, 1u);
  const ResourceUsage usage = t.reuse.core.resource_usage();
  EXPECT_EQ(usage.shared_owners_evicted, 0u);
  EXPECT_EQ(usage.private_owners_evicted, 0u);
  EXPECT_EQ(usage.main_kv_pages_to_host, 2u);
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

  std::vector<TokenId> prompt = system;
  const std::vector<TokenId> question = t.fresh(10);
  prompt.insert(prompt.end(), question.begin(), question.end());
  const Core::Answer a = t.run(prompt);
  EXPECT_EQ(a.path, 5u);
  EXPECT_EQ(a.reused, 100u);
  EXPECT_EQ(t.reuse.core.pressure_relief().in_transaction, 1u);
  const ResourceUsage usage = t.reuse.core.resource_usage();
  EXPECT_EQ(usage.shared_owners_evicted, 0u);
  EXPECT_GT(usage.main_kv_pages_to_host, 0u);
  EXPECT_EQ(t.live_shared(), 1u);
}

}  // namespace
}  // namespace drelix::runtime
