/*
 * Checks sorting, lookup and fingerprinting of checkpoint drop lists on literal keys, with no
 * storage behind them. A caller's keys go through sorted_drop_list first, and both the lookup and
 * the order-independent fingerprint comparison work on its result.
 */
#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace drelix::models::qwen3_5 {
namespace {

TEST(CheckpointDropList, SortsRefusesRepeatsAndFindsKeys) {
  const std::vector<CheckpointKey> keys = {{4, 300, 2}, {0, 500, 0}, {4, 300, 1}, {1, 200, 0}};
  const auto sorted = sorted_drop_list(keys);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<CheckpointKey>{{0, 500, 0}, {1, 200, 0}, {4, 300, 1}, {4, 300, 2}}));
  for (const CheckpointKey& k : keys) EXPECT_TRUE(checkpoint_key_listed(*sorted, k));
  for (const CheckpointKey& k :
       {CheckpointKey{4, 300, 3}, CheckpointKey{2, 200, 0}, CheckpointKey{0, 499, 0}})
    EXPECT_FALSE(checkpoint_key_listed(*sorted, k));
  EXPECT_FALSE(sorted_drop_list({}));
  const std::vector<CheckpointKey> repeated = {{4, 300, 1}, {0, 10, 0}, {4, 300, 1}};
  // The two equal keys are not neighbours in the input, yet the whole list is refused rather than
  // reduced to one copy.
  EXPECT_FALSE(sorted_drop_list(repeated));
}

TEST(CheckpointDropList, FingerprintFollowsTheSortedList) {
  const std::vector<CheckpointKey> a = {{4, 300, 2}, {0, 500, 0}};
  const std::vector<CheckpointKey> b = {{0, 500, 0}, {4, 300, 2}};
  EXPECT_EQ(drop_list_fingerprint(*sorted_drop_list(a)), drop_list_fingerprint(*sorted_drop_list(b)));
  EXPECT_EQ(drop_list_fingerprint({}), 0x44524F5043484B50ull);
  const std::uint64_t one = drop_list_fingerprint(std::vector<CheckpointKey>{{1, 2, 3}});
  EXPECT_EQ(one, (0x44524F5043484B50ull ^ (1ull << 56) ^ (2ull << 16) ^ 3ull) * 0x100000001B3ull);
  // A frontier bit and an ordinal bit can cancel: two different lists, one
  // fingerprint. Callers compare the lists.
  const std::vector<CheckpointKey> x = {{4, 1, 0}};
  // Frontier 1 is shifted left by 16 before it is mixed in, giving 65536, the same bit that
  // ordinal 1 << 16 sets, so both keys change the fingerprint alike.
  const std::vector<CheckpointKey> y = {{4, 0, 1u << 16}};
  EXPECT_EQ(drop_list_fingerprint(x), drop_list_fingerprint(y));
  EXPECT_NE(x, y);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
