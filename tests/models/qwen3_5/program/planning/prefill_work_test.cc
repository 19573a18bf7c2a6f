/*
 * Checks the arithmetic for the work of reading a prompt: chunks, tokens, attention pairs, request
 * steps and the cost of rebuilding a prefix. Tables of ranges go through compute_prefill_work and
 * count_request_steps, with capture and rewrite positions that cut a range into pieces.
 * prefix_rebuild_work is run on a prompt with media items placed around the frontier.
 */
#include "models/qwen3_5/program/planning/prefill_work.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "models/qwen3_5/program/planning/planning_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

std::vector<CaptureOpportunity> captures_at(std::initializer_list<std::uint32_t> frontiers) {
  std::vector<CaptureOpportunity> list;
  for (std::uint32_t f : frontiers) {
    CaptureOpportunity c;
    c.frontier = f;
    list.push_back(c);
  }
  return list;
}

TEST(PrefillWork, CountsChunksTokensAndPairsWithoutCrossingBoundaries) {
  struct Case {
    std::uint32_t start, end, chunk;
    std::vector<std::uint32_t> captures, frontiers;
    std::uint64_t chunks, tokens, pairs;
  };
  // The token at position p costs p + 1 pairs, so a range costs end * (end + 1) / 2 - start *
  // (start + 1) / 2; for 2 to 4 that is 10 - 3 = 7. Chunks are rounded up per piece, so [0,3) and
  // [3,4) with chunk 2 give 2 + 1 = 3. A chunk size of zero counts no chunks but still counts
  // tokens and pairs.
  const Case cases[] = {
      {5, 5, 2, {}, {}, 0, 0, 0},
      {0, 4, 2, {3}, {}, 3, 4, 10},   // pieces [0,3) and [3,4)
      {0, 4, 2, {}, {3}, 3, 4, 10},   // a rewrite frontier splits the same way
      {0, 4, 2, {3}, {3}, 3, 4, 10},  // one boundary named twice counts once
      {2, 4, 2, {}, {}, 1, 2, 7},
      {0, 1000, 512, {}, {}, 2, 1000, 500500},
      {0, 1000, 512, {600}, {100, 1000}, 3, 1000, 500500},  // 100 | 500 | 400; the end is no boundary
      {0, 1100, 512, {600}, {}, 3, 1100, 605550},           // 512 + 88 | 500
      {0, 8, 0, {}, {}, 0, 8, 36},
  };
  for (const Case& c : cases) {
    std::vector<CaptureOpportunity> caps;
    for (std::uint32_t f : c.captures) caps.push_back(captures_at({f})[0]);
    const PrefillWork w = compute_prefill_work(c.start, c.end, 3, 9, c.chunk, caps, c.frontiers);
    EXPECT_EQ(w.chunks, c.chunks) << c.start << ".." << c.end;
    EXPECT_EQ(w.tokens, c.tokens);
    EXPECT_EQ(w.attention_pairs, c.pairs);
    EXPECT_EQ(w.vision_items, 3u);
    EXPECT_EQ(w.vision_patches, 9u);
  }
  // A reversed range must throw, while an empty one, as in the first row, is valid.
  EXPECT_THROW(compute_prefill_work(4, 3, 0, 0, 2, {}, {}), std::logic_error);
}

TEST(PrefillWork, AttentionPairsSaturate) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  const PrefillWork w = compute_prefill_work(0, max, 0, 0, 512, {}, {});
  // (2^32 - 1) * 2^32 / 2 fits; a start near 2^32 pushes the sum past 2^64.
  EXPECT_EQ(w.attention_pairs, std::uint64_t{max} * (std::uint64_t{max} + 1) / 2);
  // A single token at position max - 1 costs max pairs.
  EXPECT_EQ(compute_prefill_work(max - 1, max, 0, 0, 1, {}, {}).attention_pairs, std::uint64_t{max});
}

TEST(PrefillWork, StepCountsFollowThePromptChunksAndOutputTokens) {
  struct Case {
    std::uint32_t prompt, capacity, from, chunk;
    std::vector<std::uint32_t> captures, frontiers;
    std::uint64_t vision, steps;
  };
  // Steps are the chunks, plus the vision segments, plus one for each output token after the
  // first: 2 + 9 = 11 in the second row. A capacity of 0 counts the same as 1.
  const Case cases[] = {
      {1000, 1, 0, 512, {}, {}, 0, 2},
      {1000, 10, 0, 512, {}, {}, 0, 11},
      {1000, 0, 0, 512, {}, {}, 0, 2},
      {1000, 5, 1000, 512, {}, {}, 0, 5},    // nothing left: exactly one step for the prompt
      {1000, 1, 0, 512, {600}, {}, 2, 5},    // 600 | 400 chunks of 512 -> 2 + 1, plus two segments
      {1000, 1, 600, 512, {600}, {}, 0, 2},  // a capture at the resume position is one more step
  };
  for (const Case& c : cases) {
    std::vector<CaptureOpportunity> caps;
    for (std::uint32_t f : c.captures) caps.push_back(captures_at({f})[0]);
    EXPECT_EQ(count_request_steps(c.prompt, c.capacity, c.from, c.chunk, c.vision, caps, c.frontiers),
              c.steps)
        << c.prompt << " from " << c.from;
  }
}

TEST(PrefillWork, RebuildCountsOnlyMediaItemsWhollyBeforeTheFrontier) {
  PreparedPromptContents prompt = testing::text_prompt(40);
  VisionItem inside;
  inside.patch_count = 16;
  inside.token_spans = {{2, 4}};
  VisionItem split;
  split.patch_count = 64;
  split.token_spans = {{10, 4}, {20, 4}};
  VisionItem spanless;
  spanless.patch_count = 4;
  prompt.items = {inside, split, spanless};
  // Span ends are exclusive. The second item ends at 24, so it is left out at frontier 20 and
  // counted at 24, giving 16 + 64 = 80 patches. The item without spans is counted in neither case.
  const PrefillWork before = prefix_rebuild_work(prompt, 20, 8, {}, {});
  EXPECT_EQ(before.vision_items, 1u);
  EXPECT_EQ(before.vision_patches, 16u);
  const PrefillWork all = prefix_rebuild_work(prompt, 24, 8, {}, {});
  EXPECT_EQ(all.vision_items, 2u);
  EXPECT_EQ(all.vision_patches, 80u);
  EXPECT_EQ(all.chunks, 3u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
