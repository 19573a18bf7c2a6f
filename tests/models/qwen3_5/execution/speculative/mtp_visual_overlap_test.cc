// The Vision positions inside the shifted window of an MTP prompt chunk.
#include "models/qwen3_5/execution/speculative/mtp_visual_overlap.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace drelix::models::qwen3_5::execution {
namespace {

// Leaves reaches_prompt_end unset. The shifted start is a parameter of its own, so that a test can
// also build a window whose shifted start is not start + 1.
MtpAlignmentWindow window(std::uint32_t start, std::uint32_t shifted, std::uint32_t count) {
  MtpAlignmentWindow w;
  w.start = start;
  w.cache_start = start;
  w.shifted_start = shifted;
  w.count = count;
  return w;
}

TEST(MtpVisualOverlap, PositionsInsideTheShiftedWindow) {
  const std::vector<std::uint32_t> positions = {2, 3, 4, 7};
  struct Case {
    std::vector<std::uint32_t> positions;
    std::uint32_t start, count;
    // Index of the first position inside the window, 4 when all four lie before it, but 0 when the
    // shifted start is already at the prompt end.
    std::uint32_t first;
    std::vector<std::int32_t> offsets;
  };
  // Offsets count from the shifted start: with start 4 the window is [5, 10), position 7 has index
  // 3 in the list, and its offset is 7 - 5 = 2.
  const std::vector<Case> cases = {
      {positions, 1, 3, 0, {0, 1, 2}},  // shifted window [2, 5)
      {positions, 0, 2, 0, {1}},        // [1, 3)
      {positions, 4, 5, 3, {2}},        // [5, 10)
      {positions, 8, 2, 4, {}},         // [9, 10): clipped at the prompt end, nothing inside
      {positions, 9, 1, 0, {}},         // shifted start at the prompt end
      {{}, 1, 3, 0, {}},                // no Vision positions
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + " count " + std::to_string(c.count));
    const MtpVisualOverlap overlap =
        mtp_visual_overlap(c.positions, 10, window(c.start, c.start + 1, c.count));
    EXPECT_EQ(overlap.first, c.first);
    EXPECT_EQ(overlap.offsets, c.offsets);
  }
}

TEST(MtpVisualOverlap, RefusesWindowsOutsideThePrompt) {
  const std::vector<std::uint32_t> positions = {2, 3};
  // In turn: an empty window, a shifted start that is not start + 1, a start at the prompt end,
  // and 7 + 4 = 11 columns' end past 10.
  for (const MtpAlignmentWindow& w : {window(1, 2, 0), window(1, 3, 2), window(10, 11, 1), window(7, 8, 4)}) {
    try {
      mtp_visual_overlap(positions, 10, w);
      ADD_FAILURE() << "accepted start " << w.start << " shifted " << w.shifted_start << " count " << w.count;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "MTP visual overlap received an invalid alignment window");
    }
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution
