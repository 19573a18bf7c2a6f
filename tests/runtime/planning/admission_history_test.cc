#include "runtime/planning/admission_history.h"

#include <gtest/gtest.h>

#include <array>

namespace drelix::runtime {
namespace {

PrefixKey key(std::uint32_t n) { return PrefixKey{n * 7u, n * 13u, n, 0x10001}; }

AdmissionIdentity identity(std::uint64_t session, std::vector<PrefixKey> markers = {},
                           std::vector<PrefixKey> matched = {}, std::optional<PrefixKey> chosen = {}) {
  return AdmissionIdentity{session, ~session, std::move(markers), std::move(matched), chosen};
}

TEST(AdmissionIdentity, ReferencesItsMarkersMatchesAndChoiceByTheWholeKey) {
  AdmissionIdentity id = identity(1, {key(1)}, {key(2)}, key(3));
  id.add_marker_key(key(1));
  id.add_matched_key(key(2));
  EXPECT_EQ(id.marker_keys.size(), 1u);
  EXPECT_EQ(id.matched_keys.size(), 1u);
  for (std::uint32_t n : {1u, 2u, 3u}) EXPECT_TRUE(id.references(key(n))) << n;
  EXPECT_FALSE(id.references(key(4)));
  // Each part of the key counts: the hash words, the length and the flags.
  const std::array<PrefixKey, 4> others = {PrefixKey{7 ^ 1, 13, 1, 0x10001}, PrefixKey{7, 13 ^ 1, 1, 0x10001},
                                           PrefixKey{7, 13, 2, 0x10001}, PrefixKey{7, 13, 1, 0x10000}};
  for (const PrefixKey& other : others) EXPECT_FALSE(id.references(other));
  EXPECT_TRUE(id.matched(key(2)));
  EXPECT_FALSE(id.matched(key(1)));  // a marker is not a match
}

TEST(PressureHistory, MasksCoverTheHistoryAndTheDemandWindow) {
  PressureHistory history;
  const AdmissionIdentity current = identity(99, {key(5)});
  EXPECT_EQ(history.outcome_group_mask(key(5)), 0u);
  EXPECT_EQ(history.find_outcome_slot(key(5), current), 1u);  // bit 0 alone: the current admission
  EXPECT_EQ(history.find_outcome_slot(key(6), current), 0u);

  // Entry i references key(5) when i is even.
  for (std::uint64_t i = 0; i < 32; ++i)
    history.push(identity(i, i % 2 == 0 ? std::vector<PrefixKey>{key(5)} : std::vector<PrefixKey>{}));
  EXPECT_EQ(history.entries().size(), 32u);
  EXPECT_EQ(history.push_count(), 32u);
  EXPECT_EQ(history.outcome_group_mask(key(5)), 0x55555555u);
  // Full: the window drops entry 0, so entries 1..31 take bits 0..30 and the
  // current admission bit 31.
  EXPECT_EQ(history.find_outcome_slot(key(5), current), 0x2AAAAAAAu | 0x80000000u);

  // A 33rd push drops exactly the oldest.
  history.push(identity(100, {}, {key(5)}));
  EXPECT_EQ(history.push_count(), 33u);
  EXPECT_EQ(history.entries().front().session_a, 1u);
  EXPECT_EQ(history.entries().back().session_a, 100u);
  EXPECT_EQ(history.outcome_group_mask(key(5)), 0xAAAAAAAAu);

  history.reset();
  EXPECT_TRUE(history.entries().empty());
  EXPECT_EQ(history.push_count(), 0u);
  EXPECT_EQ(history.outcome_group_mask(key(5)), 0u);
}

TEST(PressureHistory, CountsDistinctRequestersBySessionPair) {
  PressureHistory history;
  history.push(identity(1, {key(1)}));
  history.push(identity(1, {}, {key(1)}));  // the same session again
  history.push(identity(2, {}, {}, key(1)));
  history.push(identity(3));  // does not reference it
  EXPECT_EQ(history.count_history_identities(key(1)), 2u);
  EXPECT_EQ(history.count_window_identities(key(1), identity(1, {key(1)})), 2u);
  EXPECT_EQ(history.count_window_identities(key(1), identity(4, {key(1)})), 3u);
  EXPECT_EQ(history.count_window_identities(key(1), identity(4)), 2u);
  EXPECT_EQ(history.count_history_identities(key(2)), 0u);

  // With 32 entries the oldest is outside the window.
  PressureHistory full;
  full.push(identity(7, {key(1)}));
  for (std::uint64_t i = 0; i < 31; ++i) full.push(identity(100 + i));
  EXPECT_EQ(full.count_history_identities(key(1)), 1u);
  EXPECT_EQ(full.count_window_identities(key(1), identity(8)), 0u);
}

TEST(PressureHistory, ProbationEndsAtAMatchOrAfterThirtyTwoPushes) {
  PressureHistory history;
  history.push(identity(1));
  const std::uint64_t limit = history.probation_limit();
  EXPECT_EQ(limit, 33u);
  // A marker of the same prefix is not a match; a matched key is.
  history.push(identity(2, {key(1)}));
  EXPECT_FALSE(history.ends_probation(key(1), limit));
  history.push(identity(3, {}, {key(1)}));
  EXPECT_TRUE(history.ends_probation(key(1), limit));

  // Nobody matches: it ends with the push that reaches the limit.
  for (std::uint64_t i = history.push_count(); i < limit - 1; ++i) {
    history.push(identity(10 + i));
    EXPECT_FALSE(history.ends_probation(key(1), limit)) << i;
  }
  history.push(identity(1000));
  EXPECT_EQ(history.push_count(), limit);
  EXPECT_TRUE(history.ends_probation(key(1), limit));
}

}  // namespace
}  // namespace drelix::runtime
