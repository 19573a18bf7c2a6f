#include "models/qwen3_5/program/prompt_identity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace drelix::models::qwen3_5 {
namespace {
namespace prompt_identity_test {

using frontend::VisionTokenSpan;

// A text prompt with positions index + offset in every plane.
PreparedPromptContents text_prompt(std::vector<TokenId> ids, std::int32_t offset = 0) {
  PreparedPromptContents p;
  const std::size_t n = ids.size();
  p.ids = std::move(ids);
  p.token_kinds.assign(n, 0);
  p.positions.resize(3 * n);
  for (std::size_t plane = 0; plane < 3; ++plane) {
    for (std::size_t i = 0; i < n; ++i) p.positions[plane * n + i] = static_cast<std::int32_t>(i) + offset;
  }
  return p;
}

VisionItem image(std::uint64_t start, std::uint64_t length, std::uint8_t digest0 = 7) {
  VisionItem item;
  item.kind = 1;
  item.grid_t = 1;
  item.grid_h = 2;
  item.grid_w = 2;
  item.patch_count = 4;
  item.digest[0] = digest0;
  item.token_spans = {VisionTokenSpan{start, length}};
  return item;
}

// Prompt of 10 tokens with one image over positions [2, 6).
PreparedPromptContents image_prompt() {
  PreparedPromptContents p = text_prompt({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  for (std::size_t i = 2; i < 6; ++i) p.token_kinds[i] = 1;
  p.positions[10 + 3] = 50;  // a height-plane value that differs from the others
  p.items = {image(2, 4)};
  return p;
}

template <typename F>
void expect_throw_message(F&& f, const std::string& message) {
  try {
    f();
    FAIL() << "expected: " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(PromptIdentity, KnownEntries) {
  PrefixShortlist s;
  build_prefix_shortlist(s, text_prompt({}));
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0], kPrefixShortlistBase);

  build_prefix_shortlist(s, text_prompt({1}));
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[1], (IdentityHash{0xa7223d432d0e1447ull, 0x0212ccfa1f856ebcull}));

  PreparedPromptContents with_frontier = text_prompt({1});
  with_frontier.rewrite_frontiers = {1};
  build_prefix_shortlist(s, with_frontier);
  EXPECT_EQ(s.entries[1], (IdentityHash{0xeb77d8d14bb11571ull, 0x0d3b955fdbe50a02ull}));
}

TEST(PromptIdentity, NegativePositionFoldsAsU32Pattern) {
  PrefixShortlist a;
  build_prefix_shortlist(a, text_prompt({5}, -1));
  IdentityHash h = kPrefixShortlistBase;
  for (std::uint64_t v : {0x6472656c69782d74ull, 5ull, 0ull, 0xffffffffull, 0xffffffffull, 0xffffffffull}) {
    identity_hash_mix(h, v);
  }
  EXPECT_EQ(a.entries[1], h);
}

TEST(PromptIdentity, FrontierAndVisionChangeOnlyLaterEntries) {
  PrefixShortlist plain, split;
  PreparedPromptContents p = text_prompt({1, 2, 3, 4, 5});
  build_prefix_shortlist(plain, p);
  p.rewrite_frontiers = {3};
  build_prefix_shortlist(split, p);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(plain.entries[k], split.entries[k]) << k;
  for (int k = 3; k <= 5; ++k) EXPECT_NE(plain.entries[k], split.entries[k]) << k;

  PrefixShortlist a, b;
  PreparedPromptContents pa = image_prompt();
  PreparedPromptContents pb = image_prompt();
  pb.items[0].digest[0] = 8;
  build_prefix_shortlist(a, pa);
  build_prefix_shortlist(b, pb);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(a.entries[k], b.entries[k]) << k;
  for (int k = 6; k <= 10; ++k) EXPECT_NE(a.entries[k], b.entries[k]) << k;
}

TEST(PromptIdentity, BuildRefusals) {
  struct Case {
    const char* name;
    void (*mutate)(PreparedPromptContents&);
    const char* message;
  };
  const Case cases[] = {
      {"kinds", [](PreparedPromptContents& p) { p.token_kinds.pop_back(); },
       "prepared prompt shortlist metadata has an invalid shape"},
      {"positions", [](PreparedPromptContents& p) { p.positions.pop_back(); },
       "prepared prompt shortlist metadata has an invalid shape"},
      {"frontier zero", [](PreparedPromptContents& p) { p.rewrite_frontiers = {0}; },
       "rewrite execution frontiers must be ordered unique prompt positions"},
      {"frontier beyond", [](PreparedPromptContents& p) { p.rewrite_frontiers = {11}; },
       "rewrite execution frontiers must be ordered unique prompt positions"},
      {"frontier repeat",
       [](PreparedPromptContents& p) {
         p.rewrite_frontiers = {3, 3};
       },
       "rewrite execution frontiers must be ordered unique prompt positions"},
      {"no spans", [](PreparedPromptContents& p) { p.items[0].token_spans.clear(); },
       "Vision shortlist item has no token spans"},
      {"empty span", [](PreparedPromptContents& p) { p.items[0].token_spans[0].token_count = 0; },
       "Vision shortlist item has invalid token spans"},
      {"span beyond",
       [](PreparedPromptContents& p) {
         p.items[0].token_spans[0] = {8, 3};
       },
       "Vision shortlist item has invalid token spans"},
      {"overlapping spans",
       [](PreparedPromptContents& p) {
         p.items[0].token_spans = {VisionTokenSpan{2, 3}, VisionTokenSpan{4, 2}};
       },
       "Vision shortlist item has invalid token spans"},
      {"out of order", [](PreparedPromptContents& p) { p.items.push_back(image(0, 1)); },
       "Vision shortlist items are not prefix ordered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedPromptContents p = image_prompt();
    c.mutate(p);
    PrefixShortlist s;
    expect_throw_message([&] { build_prefix_shortlist(s, p); }, c.message);
  }
  PreparedPromptContents p = image_prompt();
  p.token_kinds.pop_back();
  ResidentPrefixIdentity identity;
  expect_throw_message([&] { build_resident_prefix_identity(identity, p); },
                       "prepared prompt identity metadata has an invalid shape");
}

// Generated appends give the entries a build over the longer sequence gives,
// for random lengths, deltas and splits.
TEST(PromptIdentity, GeneratedAppendsEqualRebuild) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 50; ++round) {
    const std::size_t base = rng() % 6;
    const std::size_t c = 1 + rng() % 5;
    const std::int32_t delta = static_cast<std::int32_t>(rng() % 7) - 3;
    std::vector<TokenId> ids(base + c);
    for (auto& id : ids) id = static_cast<TokenId>(rng() % 1000);
    PreparedPromptContents full = text_prompt(ids);
    for (std::size_t i = base; i < base + c; ++i) {
      for (int plane = 0; plane < 3; ++plane) full.positions[plane * full.ids.size() + i] += delta;
    }
    std::optional<std::uint32_t> split;
    if (rng() % 2) {
      split = static_cast<std::uint32_t>(1 + rng() % c);
      full.rewrite_frontiers = {static_cast<std::uint32_t>(base + *split)};
    }
    PrefixShortlist expected, grown;
    build_prefix_shortlist(expected, full);
    build_prefix_shortlist(grown,
                           text_prompt({ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(base)}));
    append_generated_shortlist(grown, std::span(ids).subspan(base), delta, split);
    EXPECT_EQ(grown.entries, expected.entries);

    ResidentPrefixIdentity built, appended;
    build_resident_prefix_identity(built, full);
    build_resident_prefix_identity(
        appended, text_prompt({ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(base)}));
    append_generated_prefix_identity(appended, c, delta, split);
    EXPECT_TRUE(resident_prefixes_match(built, appended, base + c));
    EXPECT_TRUE(prompt_matches_resident_prefix(full, ids, appended, base + c));
  }
}

TEST(PromptIdentity, GeneratedAppendRefusals) {
  PrefixShortlist empty;
  const TokenId ids[] = {1, 2};
  expect_throw_message([&] { append_generated_shortlist(empty, ids, 0); },
                       "generated shortlist append has no resident prefix");
  PrefixShortlist s;
  build_prefix_shortlist(s, text_prompt({1}));
  for (std::uint32_t split : {0u, 3u}) {
    expect_throw_message([&] { append_generated_shortlist(s, ids, 0, split); },
                         "generated shortlist split is outside the appended span");
  }
  expect_throw_message([&] { append_generated_shortlist(s, ids, std::numeric_limits<std::int32_t>::max()); },
                       "generated shortlist MRoPE position exceeds int32");

  ResidentPrefixIdentity identity;
  build_resident_prefix_identity(identity, text_prompt({1, 2}));
  identity.frontiers = {2};
  expect_throw_message([&] { append_generated_prefix_identity(identity, 2, 0, 0u); },
                       "generated execution split is outside the appended span");
  expect_throw_message([&] { append_generated_prefix_identity(identity, 2, 0, 3u); },
                       "generated execution split is outside the appended span");
  expect_throw_message(
      [&] {
        append_generated_prefix_identity(identity, 2, std::numeric_limits<std::int32_t>::max(), std::nullopt);
      },
      "generated MRoPE position exceeds int32");
  identity.frontiers = {3};
  expect_throw_message([&] { append_generated_prefix_identity(identity, 2, 0, 1u); },
                       "generated execution split is not a new ordered frontier");
}

TEST(PromptIdentity, Truncation) {
  PrefixShortlist s;
  build_prefix_shortlist(s, image_prompt());
  const PrefixShortlist before = s;
  truncate_prefix_shortlist(s, 10);
  EXPECT_EQ(s.entries, before.entries);
  expect_throw_message([&] { truncate_prefix_shortlist(s, 11); },
                       "cannot extend prefix shortlist by truncation");
  truncate_prefix_shortlist(s, 4);
  EXPECT_EQ(s.entries.size(), 5u);
  EXPECT_EQ(prefix_shortlist_entry(s, 4), before.entries[4]);
  expect_throw_message([&] { (void)prefix_shortlist_entry(s, 5); },
                       "prefix shortlist frontier exceeds resident identity");

  PreparedPromptContents p = image_prompt();
  p.rewrite_frontiers = {6, 8};
  ResidentPrefixIdentity identity;
  build_resident_prefix_identity(identity, p);
  expect_throw_message([&] { truncate_resident_prefix_identity(identity, 11); },
                       "cannot extend resident prefix identity by truncation");
  expect_throw_message([&] { truncate_resident_prefix_identity(identity, 5); },
                       "resident prefix truncation divides a Vision item");
  truncate_resident_prefix_identity(identity, 6);
  EXPECT_EQ(identity.length(), 6u);
  EXPECT_EQ(identity.vision_items.size(), 1u);
  EXPECT_EQ(identity.frontiers, (std::vector<std::uint32_t>{6}));
  truncate_resident_prefix_identity(identity, 2);
  EXPECT_TRUE(identity.vision_items.empty());
  EXPECT_TRUE(identity.frontiers.empty());
}

TEST(PromptIdentity, Comparisons) {
  const PreparedPromptContents p = image_prompt();
  ResidentPrefixIdentity identity;
  build_resident_prefix_identity(identity, p);
  EXPECT_TRUE(prompt_matches_resident_prefix(p, p.ids, identity, 10));
  EXPECT_TRUE(prompt_matches_resident_prefix(p, p.ids, identity, 2));   // before the item
  EXPECT_FALSE(prompt_matches_resident_prefix(p, p.ids, identity, 4));  // inside the item
  EXPECT_TRUE(prompt_matches_resident_prefix(p, p.ids, identity, 6));   // at its end

  std::vector<TokenId> other_ids = p.ids;
  other_ids[9] = 99;
  EXPECT_TRUE(prompt_matches_resident_prefix(p, other_ids, identity, 9));
  EXPECT_FALSE(prompt_matches_resident_prefix(p, other_ids, identity, 10));
  EXPECT_FALSE(prompt_matches_resident_prefix(p, p.ids, identity, 11));

  ResidentPrefixIdentity changed = identity;
  changed.plane1[3] = 0;  // differs from the prompt's height plane
  EXPECT_TRUE(resident_prefixes_match(identity, changed, 2));
  EXPECT_FALSE(resident_prefixes_match(identity, changed, 6));
  changed = identity;
  changed.frontiers = {7};
  EXPECT_TRUE(resident_prefixes_match(identity, changed, 6));
  EXPECT_FALSE(resident_prefixes_match(identity, changed, 7));

  VisionItem a = image(0, 1);
  VisionItem b = a;
  a.timestamps = {0.0};
  b.timestamps = {-0.0};
  EXPECT_TRUE(vision_items_equal(a, b));
  a.timestamps = {std::nan("")};
  EXPECT_FALSE(vision_items_equal(a, a));
}

TEST(PromptIdentity, CountVisionItemsWithin) {
  const std::vector<VisionItem> items = {image(2, 4), image(8, 2)};
  struct Case {
    std::uint64_t len;
    bool ok;
    std::uint64_t count;
  };
  for (const Case& c : {Case{0, true, 0}, Case{2, true, 0}, Case{3, false, 0}, Case{6, true, 1},
                        Case{8, true, 1}, Case{9, false, 0}, Case{10, true, 2}}) {
    std::uint64_t count = 99;
    EXPECT_EQ(count_vision_items_within(items, c.len, count), c.ok) << c.len;
    if (c.ok) {
      EXPECT_EQ(count, c.count) << c.len;
    }
  }
  std::uint64_t count = 0;
  // An item within len after one beyond it is out of order.
  EXPECT_FALSE(count_vision_items_within(std::vector<VisionItem>{image(8, 2), image(2, 4)}, 6, count));
}

}  // namespace prompt_identity_test
}  // namespace
}  // namespace drelix::models::qwen3_5
