// Memory pressure through the engine's view of the program: eight
// conversations take turns on a Device KV pool of about two, with Host
// memory for the rest. Kept states give way to each admission inside its
// own transaction (their KV moves to Host) and come back when their
// conversation continues; every answer equals the answer of a program that
// takes no part in the context cache, and after every round the program's
// accounting equals a recount of its stores, with nothing left pinned.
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
using testing::recount;

TEST(ProgramCorePressure, EightInterleavedConversationsSpillToHostAndComeBack) {
  q::testing::ProgramOptions small;
  small.host_kv_bytes = 4u << 20;
  // States and cells for every conversation: only the KV pool is short.
  small.device_state_slots = 8;
  small.private_continuations = 8;
  Core reuse(128, small, true);              // 256 tokens of Device KV
  reuse.planning_budget_ns = 1'000'000'000;  // ample: the search ends on its own
  Core plain;
  tools::TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  const std::filesystem::path artifact = drelix::testing::cached_test_model(model);
  std::mt19937 rng(20261218);
  const auto fresh = [&](std::uint32_t n) {
    std::vector<TokenId> ids;
    for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>(3 + rng() % 190));
    return ids;
  };
  std::vector<std::vector<TokenId>> prompts;
  for (std::uint32_t c = 0; c < 8; ++c) prompts.push_back(fresh(40 + 3 * c));
  std::uint32_t resumed = 0;
  q::ProgramImpl& impl = *reuse.tiny.program->impl();
  for (std::uint32_t turn = 0; turn < 3; ++turn) {
    for (std::uint32_t c = 0; c < prompts.size(); ++c) {
      SCOPED_TRACE("conversation " + std::to_string(c) + " turn " + std::to_string(turn));
      std::vector<TokenId>& prompt = prompts[c];
      const Core::Answer a = reuse.run(prompt, 4, true);
      const Core::Answer b = plain.run(prompt, 4, false);
      ASSERT_EQ(a.tokens.size(), 4u);
      testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
      if (turn > 0 && a.reused > 0) ++resumed;
      prompt.insert(prompt.end(), a.tokens.begin(), a.tokens.end());
      const std::vector<TokenId> more = fresh(5);
      prompt.insert(prompt.end(), more.begin(), more.end());
    }
    SCOPED_TRACE("after round " + std::to_string(turn));
    bool pinned = false;
    const q::ContextResources counted = recount(impl, pinned);
    const q::ContextResources usage = impl.storage().resource_usage();
    EXPECT_EQ(counted.lanes, usage.lanes);
    EXPECT_EQ(counted.state_images, usage.state_images);
    EXPECT_EQ(counted.main_kv_pages, usage.main_kv_pages);
    EXPECT_FALSE(pinned);
  }
  const ResourceUsage usage = reuse.core.resource_usage();
  EXPECT_GT(usage.main_kv_pages_to_host, 0u);
  EXPECT_GT(usage.main_kv_pages_restored, 0u);
  EXPECT_GT(usage.private_owners_degraded, 0u);
  EXPECT_GE(resumed, 8u);
  EXPECT_GT(reuse.core.pressure_relief().in_transaction, 0u);
  EXPECT_EQ(reuse.core.pressure_relief().released_and_replanned, 0u);
}

}  // namespace
}  // namespace drelix::runtime
