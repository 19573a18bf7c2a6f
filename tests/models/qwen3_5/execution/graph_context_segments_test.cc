/*
 * Pins with literal numbers how positions 0 to capacity - 1 are cut into consecutive spans whose
 * first and last positions both belong to the span. The plain splitter takes the last position,
 * while the family functions take a capacity, so their final span ends at capacity - 1. Three
 * helpers build the expected spans or reduce a result to its end positions or its class numbers,
 * which keeps the long tables readable.
 */
#include "models/qwen3_5/execution/graph_context_segments.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace drelix::models::qwen3_5 {
namespace {

using Segments = std::vector<GraphContextSegment>;

Segments unclassified(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> spans) {
  Segments out;
  for (auto [first, last] : spans) out.push_back({first, last, 0});
  return out;
}

std::vector<std::uint32_t> ends(const Segments& segments) {
  std::vector<std::uint32_t> out;
  for (const auto& s : segments) out.push_back(s.last);
  return out;
}

std::vector<std::uint32_t> classes(const Segments& segments) {
  std::vector<std::uint32_t> out;
  for (const auto& s : segments) out.push_back(s.graph_class);
  return out;
}

// A cut is the last position of its span. Cut 20 is clipped to 9 in the first case, and a cut
// equal to the last position, 7 in the second, leaves no empty span behind it.
TEST(GraphContextSegmentsTest, SplitClipsAtTheLastPosition) {
  const std::vector<std::uint32_t> cuts = {3, 7, 20};
  EXPECT_EQ(split_context_segments(9, cuts), unclassified({{0, 3}, {4, 7}, {8, 9}}));
  EXPECT_EQ(split_context_segments(7, cuts), unclassified({{0, 3}, {4, 7}}));
  EXPECT_EQ(split_context_segments(30, cuts), unclassified({{0, 3}, {4, 7}, {8, 20}, {21, 30}}));
  EXPECT_EQ(split_context_segments(5, {}), unclassified({{0, 5}}));
  EXPECT_EQ(split_context_segments(0, cuts), unclassified({{0, 0}}));
}

TEST(GraphContextSegmentsTest, OrdinaryFamily) {
  EXPECT_EQ(ordinary_graph_segments(128), unclassified({{0, 127}}));
  EXPECT_EQ(ordinary_graph_segments(129), unclassified({{0, 127}, {128, 128}}));
  EXPECT_EQ(ordinary_graph_segments(600), unclassified({{0, 127}, {128, 511}, {512, 599}}));
  EXPECT_EQ(ordinary_graph_segments(8198).back(), (GraphContextSegment{4096, 8197, 0}));
  EXPECT_EQ(ordinary_graph_segments(8199).back(), (GraphContextSegment{8198, 8198, 0}));
  EXPECT_EQ(ends(ordinary_graph_segments(40000)),
            (std::vector<std::uint32_t>{127, 511, 2047, 4095, 8197, 16389, 32767, 39999}));
}

// In these rows each ordinary end below the capacity moves down by 2 * draft - 1: for draft 5, 127
// becomes 118 and 511 becomes 502. Other ends, such as 122 = 127 - 5, come on top.
TEST(GraphContextSegmentsTest, MtpFamily) {
  struct Row {
    std::uint32_t capacity;
    std::uint32_t draft;
    std::vector<std::uint32_t> ends;
  };
  const Row rows[] = {
      {40000, 1, {126, 510, 2046, 4094, 8196, 16388, 32766, 39999}},
      {40000, 5, {118, 122, 154, 502, 2038, 2048, 4086, 8188, 8192, 16380, 32758, 39999}},
      {3000, 5, {118, 122, 154, 502, 2038, 2048, 2999}},
      {2000, 3, {122, 506, 1025, 1999}},
      {2000, 4, {120, 123, 504, 507, 1024, 1999}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ends(mtp_graph_segments(row.capacity, row.draft)), row.ends) << row.draft;
  }
  EXPECT_EQ(mtp_graph_segments(3000, 5)[1], (GraphContextSegment{119, 122, 0}));
  EXPECT_TRUE(mtp_graph_segments(0, 3).empty());
  EXPECT_TRUE(mtp_graph_segments(100, 0).empty());
}

// With first argument 2, ends also appear one window early, as 120 = 127 - 7 and 112 = 127 - 15.
// With 3 they do not, and the classes simply count up.
TEST(GraphContextSegmentsTest, DFlashFamilyClasses) {
  const auto w7 = masked_draft_graph_segments(2, 4096, 7, 1);
  EXPECT_EQ(ends(w7), (std::vector<std::uint32_t>{96, 120, 127, 504, 511, 1023, 2040, 2047, 4088, 4095}));
  EXPECT_EQ(classes(w7), (std::vector<std::uint32_t>{0, 1, 1, 1, 3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(classes(masked_draft_graph_segments(2, 4096, 7, 2)),
            (std::vector<std::uint32_t>{2, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
  const auto w15 = masked_draft_graph_segments(2, 2048, 15, 1);
  EXPECT_EQ(ends(w15), (std::vector<std::uint32_t>{96, 112, 127, 496, 511, 1008, 1023, 2032, 2047}));
  EXPECT_EQ(classes(w15), (std::vector<std::uint32_t>{0, 1, 1, 1, 1, 1, 3, 3, 3}));
  const auto dflash2 = masked_draft_graph_segments(3, 40000, 4, 1);
  EXPECT_EQ(ends(dflash2), (std::vector<std::uint32_t>{96, 511, 2047, 8191, 32767, 39999}));
  EXPECT_EQ(classes(dflash2), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(GraphContextSegmentsTest, DFlashWindowCuts) {
  // W = 6: 512 - 7 already comes from the shifted bases; W = 12 adds 1011.
  EXPECT_EQ(ends(masked_draft_window_segments(1100, 6)),
            (std::vector<std::uint32_t>{96, 121, 127, 505, 511, 1023, 1099}));
  EXPECT_EQ(ends(masked_draft_window_segments(1100, 12)),
            (std::vector<std::uint32_t>{96, 115, 127, 499, 511, 1011, 1023, 1099}));
  EXPECT_EQ(masked_draft_window_segments(200000, 1).back(), (GraphContextSegment{196609, 199999, 0}));
  // Window 1 adds a cut at 126, so 127 is left as a span of its own.
  EXPECT_EQ(masked_draft_window_segments(4096, 1)[2], (GraphContextSegment{127, 127, 0}));
  EXPECT_TRUE(masked_draft_window_segments(0, 4).empty());
  // Zero capacity throws here but gives an empty list above. Window 16 is refused, while 15 is
  // accepted in the class test.
  for (auto [capacity, window] : {std::pair{0u, 4u}, {100u, 0u}, {100u, 16u}}) {
    EXPECT_THROW(masked_draft_graph_segments(2, capacity, window, 1), std::invalid_argument);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
