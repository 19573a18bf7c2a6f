/*
 * Checks small planning helpers against literal results worked out by hand: page counts, action
 * codes, key order, anchor-set rules and decode windows. Transfer records are instead compared
 * with the plans built from the same layout, so those checks hold the two in agreement without
 * fixing byte counts. The tests share no state and can run in any order; the common pieces are a
 * minimal anchor type and a builder for checkpoint summaries.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/planning/checkpoint_keys.h"
#include "runtime/planning/checkpoint_summary.h"
#include "runtime/planning/context_transfers.h"
#include "runtime/planning/decode_envelopes.h"

namespace drelix::models::qwen3_5 {
namespace {

// Carries only an ordinal, which is all the set validation below needs from its element type.
struct Anchor {
  std::uint32_t ordinal;
};

TEST(CheckpointVocabulary, SmallHelpers) {
  // Rounds up to units of 64, so 64 gives 1 and 65 gives 2. The largest input guards the rounding:
  // adding 63 to it in 32 bits would wrap to 62 and yield 0 instead of 0x4000000.
  for (auto [n, words] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 0}, {1, 1}, {64, 1}, {65, 2}, {0xFFFFFFFFu, 0x4000000u}}) {
    EXPECT_EQ(bitset_words(n), words) << n;
  }
  for (std::uint8_t action = 0; action <= 10; ++action) {
    // The cast makes a failure print the action as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(state_action_moves_to_host(action), action == 2 || action == 5 || action == 8) << int(action);
    EXPECT_EQ(state_action_drops_state(action), action == 3 || action == 6 || action == 9) << int(action);
  }
  PrefillWork work;
  work.tokens = 70;
  work.chunks = 2;
  // The second argument must equal the recorded token count: 70 returns the work, 71 throws.
  EXPECT_EQ(checkpoint_rebuild_work(work, 70).chunks, 2u);
  EXPECT_THROW(checkpoint_rebuild_work(work, 71), std::logic_error);
  // A start time in the future clamps to zero rather than giving a negative or wrapped duration.
  EXPECT_EQ(elapsed_since(std::chrono::steady_clock::now() + std::chrono::seconds(5)), 0);
  EXPECT_LT(CheckpointKey({1, 5, 0}), CheckpointKey({1, 5, 1}));
  // The first field outranks the others, so 9 and 9 behind a 0 still sort before a leading 1.
  EXPECT_LT(CheckpointKey({0, 9, 9}), CheckpointKey({1, 0, 0}));
}

TEST(CheckpointVocabulary, LongAnchorSetValidation) {
  struct Case {
    std::vector<Anchor> anchors;
    std::uint64_t capacity;
    const char* message;  // null: valid
  };
  // Valid ordinals run from 1 to the capacity, without repeats. The last two rows also hold an
  // ordinal outside the slots, so they pin that the size check reports first.
  const Case cases[] = {
      {{{1}, {2}}, 2, nullptr},
      {{}, 0, nullptr},
      {{{1}, {1}}, 2, "long-anchor ordinals are not unique"},
      {{{3}}, 2, "long-anchor ordinal is outside configured slots"},
      {{{0}}, 2, "long-anchor ordinal is outside configured slots"},
      {{{1}, {2}, {3}}, 2, "long-anchor set exceeds configured capacity"},
      {{{1}}, 0, "long-anchor set exceeds configured capacity"},
  };
  for (const Case& c : cases) {
    const LongAnchorSet<Anchor> set{c.anchors.data(), c.anchors.size()};
    if (c.message == nullptr) {
      EXPECT_NO_THROW(set.validate(c.capacity));
      continue;
    }
    // EXPECT_THROW would check only the exception type; catching it here lets the message tell the
    // rules apart.
    try {
      set.validate(c.capacity);
      ADD_FAILURE() << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Builds a checkpoint whose backend frontier trails the main one by one token. A frontier of 300
// gives 299 and 5 pages for both.
CheckpointSummary summary(std::uint8_t kind, std::uint32_t frontier, std::uint32_t ordinal) {
  CheckpointSummary s;
  s.key = CheckpointKey{kind, frontier, ordinal};
  s.main_kv_frontier = frontier;
  // The test for zero keeps the unsigned subtraction from wrapping.
  s.backend_kv_frontier = frontier > 0 ? frontier - 1 : 0;
  s.main_kv_pages = bitset_words(frontier);
  s.backend_kv_pages = bitset_words(s.backend_kv_frontier);
  return s;
}

TEST(CheckpointVocabulary, RetainedKvExtentOfPressureActions) {
  ContinuationSummary owner;
  owner.endpoint = summary(0, 300, 0);
  owner.rewrite = summary(1, 100, 0);
  owner.long_anchors = {summary(4, 64, 1), summary(4, 200, 2)};
  struct Case {
    const char* name;
    std::vector<CheckpointKey> victims;
    // Empty when nothing is dropped, a victim is unknown or repeated, or no checkpoint survives.
    // Otherwise it is the extent of the furthest survivor: without the endpoint at 300, the anchor
    // at 200 needs 4 pages.
    std::optional<RetainedKvExtent> retained;
  };
  const Case cases[] = {
      {"endpoint dropped", {{0, 300, 0}}, RetainedKvExtent{200, 199, 4, 4}},
      {"endpoint and an anchor", {{0, 300, 0}, {4, 200, 2}}, RetainedKvExtent{100, 99, 2, 2}},
      {"no victims", {}, std::nullopt},
      {"a checkpoint the owner does not have", {{4, 200, 1}}, std::nullopt},
      {"the same victim twice", {{0, 300, 0}, {0, 300, 0}}, std::nullopt},
      {"every checkpoint", {{0, 300, 0}, {1, 100, 0}, {4, 64, 1}, {4, 200, 2}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarize_owner_pressure_actions(owner, c.victims), c.retained) << c.name;
  }
}

TEST(CheckpointVocabulary, TransferRecords) {
  PagedKVGeometry geometry;
  geometry.order = PagedKVPlaneLayout::PageMajor;
  geometry.planes = {{DType::BF16, 4, 2, 256}, {DType::FP16, 4, 2, 256}};
  const HostKVPageLayout layout = make_host_kv_page_layout(geometry);
  const HostKVTransferPlan host = plan_host_kv_transfers(layout, 5, 2);
  const DeviceKVCopyPlan device = plan_device_kv_copies(layout, 5);

  const ContextTransfer d2h =
      make_kv_transfer_work(ContextResourceClass::MainKv, TransferDirection::DeviceToHost, layout, 5, 2);
  EXPECT_EQ(d2h.resource_class, ContextResourceClass::MainKv);
  EXPECT_EQ(d2h.amount, host.bytes);
  EXPECT_EQ(d2h.pages, 5u);
  EXPECT_EQ(d2h.work.operations, host.operations);
  const ContextTransfer d2d =
      make_kv_transfer_work(ContextResourceClass::BackendKv, TransferDirection::DeviceToDevice, layout, 5, 2);
  EXPECT_EQ(d2d.amount, device.bytes);
  EXPECT_EQ(d2d.work.operations, device.operations);
  // The last argument may not exceed the page count, here 3 against 2.
  EXPECT_THROW(
      make_kv_transfer_work(ContextResourceClass::MainKv, TransferDirection::HostToDevice, layout, 2, 3),
      std::invalid_argument);

  StateImageGeometry g;
  g.layers = 2;
  g.conv_channels = 6;
  g.conv_width = 3;
  g.value_heads = 2;
  g.value_head_dim = 4;
  g.key_head_dim = 4;
  g.slot_count = 3;
  g.conv_dtype = DType::BF16;
  g.hidden_width = 10;
  const StateImageHostLayout image = make_state_image_host_layout(g);
  const ContextTransfer state = make_state_transfer_work(image, TransferDirection::HostToDevice, false);
  EXPECT_EQ(state.resource_class, ContextResourceClass::StateImage);
  EXPECT_EQ(state.direction, TransferDirection::HostToDevice);
  // A state image counts as one unit and no pages, unlike KV records, whose amount is in bytes;
  // its size is in work.bytes.
  EXPECT_EQ(state.amount, 1u);
  EXPECT_EQ(state.pages, 0u);
  EXPECT_EQ(state.work.bytes, state_image_transfer_work(image).payload_bytes);
}

TEST(CheckpointVocabulary, DecodeEnvelopes) {
  const MtpCausalAttentionEnvelopes mtp = make_mtp_frontier_windows(100, 3, 103);
  // With 3 as the second argument, the first four windows are in use and the remaining two stay
  // zeroed.
  const std::uint32_t expected[6][2] = {{1, 103}, {1, 103}, {1, 103}, {1, 103}, {0, 0}, {0, 0}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(mtp[i].min_context, expected[i][0]) << i;
    EXPECT_EQ(mtp[i].max_context, expected[i][1]) << i;
  }
  const MtpCausalAttentionEnvelopes wide = make_mtp_frontier_windows(100, 5, 1000);
  // The limit of 1000 does not bind here, so the last window reaches 100 + 2 * 5.
  EXPECT_EQ(wide[5].max_context, 110u);
  // 64-bit sums: a start near 2^32 is capped, not wrapped.
  EXPECT_EQ(make_mtp_frontier_windows(0xFFFFFFFEu, 5, 0xFFFFFFFFu)[5].max_context, 0xFFFFFFFFu);
  const auto graph = make_graph_frontier_window(300, 7);
  EXPECT_EQ(graph[1].max_context, 300u);
  EXPECT_EQ(graph[2].max_context, 8u);
  EXPECT_EQ(graph[2].min_context, 0u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
