/*
 * Checks the arithmetic that moves a sequence's prefill work from one frontier to a later one.
 * Chunks are counted from a base, while tokens and attention pairs follow the frontier itself.
 * Inconsistent input is refused with the counters unchanged.
 */
#include "models/qwen3_5/program/decode/sequence_rebuild.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace drelix::models::qwen3_5 {
namespace {

TEST(SequenceRebuild, AdvancesChunksTokensAndPairsFromTheBase) {
  // At 1000 tokens there are 2 chunks of up to 512 and 1000 * 1001 / 2 = 500500 pairs. Moving to
  // 1025 passes the chunk end at 1024, hence the third chunk; the vision counts must pass through
  // untouched.
  PrefillWork w{2, 1000, 500500, 1, 7};
  account_sequence_rebuild(w, 1000, 0, 1025, 512);
  EXPECT_EQ(w.chunks, 3u);
  EXPECT_EQ(w.tokens, 1025u);
  EXPECT_EQ(w.attention_pairs, 1025u * 1026u / 2);
  EXPECT_EQ(w.vision_items, 1u);
  EXPECT_EQ(w.vision_patches, 7u);

  // Chunks are laid from the base: [100, 612) is one chunk, [100, 613) two.
  PrefillWork from_base{1, 612, 0, 0, 0};
  account_sequence_rebuild(from_base, 612, 100, 613, 512);
  EXPECT_EQ(from_base.chunks, 2u);

  // Standing still changes nothing, even a wrong chunk count.
  PrefillWork still{0, 1000, 1, 0, 0};
  // Zero chunks cannot be right for 1000 tokens, but with the next frontier equal to the current
  // one the count is not examined.
  account_sequence_rebuild(still, 1000, 0, 1000, 512);
  EXPECT_EQ(still.chunks, 0u);
  EXPECT_EQ(still.attention_pairs, 1u);
}

TEST(SequenceRebuild, RefusesMisalignedAccountingWithoutChangingIt) {
  struct Case {
    PrefillWork w;
    std::uint32_t frontier, base, next, chunk;
    const char* message;
  };
  const char* aligned = "sequence rebuild work is not aligned with its frontier";
  // In order: the next frontier lies behind the current one, the token count disagrees with the
  // frontier, the base lies past the frontier, the chunk size is zero, and 1000 tokens claim one
  // chunk where 512-token chunks need two.
  const Case cases[] = {
      {{2, 1000, 0, 0, 0}, 1000, 0, 999, 512, aligned},
      {{2, 999, 0, 0, 0}, 1000, 0, 1001, 512, aligned},
      {{2, 1000, 0, 0, 0}, 1000, 1001, 1001, 512, aligned},
      {{2, 1000, 0, 0, 0}, 1000, 0, 1001, 0, aligned},
      {{1, 1000, 0, 0, 0}, 1000, 0, 1001, 512, "sequence rebuild chunk accounting is invalid"},
  };
  for (const Case& c : cases) {
    PrefillWork w = c.w;
    try {
      account_sequence_rebuild(w, c.frontier, c.base, c.next, c.chunk);
      ADD_FAILURE() << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(w.chunks, c.w.chunks);
    EXPECT_EQ(w.tokens, c.w.tokens);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
