// A seeded random workload of conversations through the engine's view of
// the program (ProgramCore over a Program on the tiny model): turns extend
// a conversation, branch from an earlier point of it, repeat an earlier
// prompt or are abandoned midway. Every answer must equal the answer of a
// program that takes no part in the context cache (up to near ties the
// reference forward confirms); enough turns must have
// resumed from a retained continuation to show reuse happened; and after
// the workload the program's accounting must equal a recount of its stores,
// with nothing left pinned.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

TEST(ProgramCoreReuse, ARandomConversationWorkloadMatchesAProgramWithoutCache) {
  Core reuse;
  Core plain;
  tools::TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  const std::filesystem::path artifact = drelix::testing::cached_test_model(model);
  std::mt19937 rng(20261217);
  std::vector<std::vector<TokenId>> conversations;
  const auto fresh = [&](std::uint32_t n) {
    std::vector<TokenId> ids;
    for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>(3 + rng() % 190));
    return ids;
  };
  std::uint32_t hits = 0, turns = 0;
  for (int step = 0; step < 24; ++step) {
    SCOPED_TRACE(step);
    const std::uint32_t op = conversations.empty() ? 0 : rng() % 5;
    std::vector<TokenId> prompt;
    std::size_t into = conversations.size();
    if (op == 0 || op == 1) {  // a new conversation, or an extension of one
      if (op == 1) {
        into = rng() % conversations.size();
        prompt = conversations[into];
      }
      const std::vector<TokenId> more = fresh(6 + rng() % 20);
      prompt.insert(prompt.end(), more.begin(), more.end());
    } else if (op == 2) {  // a branch from an earlier point
      const std::vector<TokenId>& from = conversations[rng() % conversations.size()];
      prompt.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(1 + rng() % from.size()));
      const std::vector<TokenId> more = fresh(4 + rng() % 10);
      prompt.insert(prompt.end(), more.begin(), more.end());
    } else {  // a repeat of an earlier prompt (op 3), or an abandoned turn (op 4)
      into = rng() % conversations.size();
      prompt = conversations[into];
    }
    const std::uint32_t tokens = 2 + rng() % 3;
    const std::optional<std::uint32_t> abandon = op == 4 ? std::optional<std::uint32_t>(1) : std::nullopt;
    const Core::Answer a = reuse.run(prompt, tokens, true, abandon);
    const Core::Answer b = plain.run(prompt, tokens, false, abandon);
    testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
    EXPECT_EQ(b.reused, 0u);
    hits += a.reused != 0 ? 1 : 0;
    ++turns;
    if (op == 4) continue;
    prompt.insert(prompt.end(), a.tokens.begin(), a.tokens.end());
    if (into == conversations.size()) {
      conversations.push_back(prompt);
    } else {
      conversations[into] = prompt;
    }
  }
  EXPECT_GE(hits, 5u) << "of " << turns << " turns";

  q::ProgramImpl& impl = *reuse.tiny.program->impl();
  bool pinned = false;
  const q::ContextResources counted = recount(impl, pinned);
  const q::ContextResources usage = impl.storage().resource_usage();
  EXPECT_EQ(counted.lanes, usage.lanes);
  EXPECT_EQ(counted.state_images, usage.state_images);
  EXPECT_EQ(counted.main_kv_pages, usage.main_kv_pages);
  EXPECT_FALSE(pinned);
  reuse.core.abort_all();
  EXPECT_EQ(reuse.tiny.program->resource_usage().main_kv_pages, 0u);
  EXPECT_EQ(reuse.tiny.program->resource_usage().state_images, 0u);
}

}  // namespace
}  // namespace drelix::runtime
