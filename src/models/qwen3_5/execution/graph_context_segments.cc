/*
 * Turns a capacity into adjacent position ranges that cover [0, capacity - 1] without gaps. The
 * ordinary and backend 3 families pass an ascending table straight to split_context_segments,
 * while the others gather shifted and extra cuts and go through split_sorted. Only
 * masked_draft_graph_segments assigns classes other than 0.
 */
#include "models/qwen3_5/execution/graph_context_segments.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

// The cut tables of the families: inclusive segment ends, and the bases
// (first positions of the ordinary segments) that the speculative families
// shift back by their round extension.
struct CutTables {
  std::array<std::uint32_t, 7> ordinary;
  std::array<std::uint32_t, 7> shifted_bases;
  std::array<std::uint32_t, 12> dflash;
  std::array<std::uint32_t, 5> dflash2;
  // Extra MTP starts, per draft count 3, 4 and 5, before the shift by d + 1.
  std::array<std::uint32_t, 4> mtp_extra_starts[3];
  // How many entries of each row are used. The zeros behind them are padding and must not be read,
  // since subtracting d + 1 from 0 would wrap.
  std::array<std::uint8_t, 3> mtp_extra_count;
};

constexpr CutTables kCuts = {
    {127, 511, 2047, 4095, 8197, 16389, 32767},
    {128, 512, 2048, 4096, 8198, 16390, 32768},
    {96, 127, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65536, 131072, 196608},
    {96, 511, 2047, 8191, 32767},
    {{{1029, 0, 0, 0}}, {{128, 512, 1029, 0}}, {{128, 160, 2054, 8198}}},
    {1, 3, 4},
};

constexpr std::uint32_t kDFlashClassBoundary = 96;
constexpr std::uint32_t kMaxWindow = 15;
constexpr std::uint32_t kWideWindow = 6;
constexpr std::uint32_t kLargeWindow = 12;

// Duplicates must go: a cut of 505 given twice would produce a segment from 506 to 505.
std::vector<GraphContextSegment> split_sorted(std::uint32_t last, std::vector<std::uint32_t> cuts) {
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return split_context_segments(last, cuts);
}

}  // namespace

std::vector<GraphContextSegment> split_context_segments(std::uint32_t last,
                                                        std::span<const std::uint32_t> cuts) {
  std::vector<GraphContextSegment> out;
  // Held in 64 bits so that stepping past the largest 32-bit cut does not wrap to 0.
  std::uint64_t begin = 0;
  for (const std::uint32_t cut : cuts) {
    if (begin > last) return out;
    // With last = 299 and cuts 127 and 511, the segments are [0, 127] and [128, 299].
    const std::uint32_t end = std::min(cut, last);
    out.push_back({static_cast<std::uint32_t>(begin), end, 0});
    if (end == last) return out;
    begin = std::uint64_t{cut} + 1;
  }
  // Positions after the final cut form one more segment, such as [32768, 39999] for an ordinary
  // capacity of 40000.
  if (begin <= last) out.push_back({static_cast<std::uint32_t>(begin), last, 0});
  return out;
}

std::vector<GraphContextSegment> ordinary_graph_segments(std::uint32_t capacity) {
  if (capacity == 0) throw std::logic_error("ordinary graph segments require a positive capacity");
  return split_context_segments(capacity - 1, kCuts.ordinary);
}

std::vector<GraphContextSegment> mtp_graph_segments(std::uint32_t capacity, std::uint32_t draft_tokens) {
  if (capacity == 0 || draft_tokens == 0) return {};
  const std::uint64_t shift = 2 * std::uint64_t{draft_tokens};
  std::vector<std::uint32_t> cuts;
  for (const std::uint32_t base : kCuts.shifted_bases) {
    // Bases below the shift are dropped, as the unsigned difference would wrap. Three draft tokens
    // shift by 6, so 128 becomes a cut at 122.
    if (base >= shift) cuts.push_back(static_cast<std::uint32_t>(base - shift));
  }
  if (draft_tokens >= 3 && draft_tokens <= 5) {
    const std::size_t row = draft_tokens - 3;
    for (std::size_t i = 0; i < kCuts.mtp_extra_count[row]; ++i) {
      // For three draft tokens this gives 1029 - 4 = 1025.
      cuts.push_back(kCuts.mtp_extra_starts[row][i] - (draft_tokens + 1));
    }
  }
  return split_sorted(capacity - 1, std::move(cuts));
}

std::vector<GraphContextSegment> masked_draft_window_segments(std::uint32_t capacity, std::uint32_t window) {
  if (capacity == 0 || window == 0) return {};
  std::vector<std::uint32_t> cuts(kCuts.dflash.begin(), kCuts.dflash.end());
  const std::uint64_t step = std::uint64_t{window} + 1;
  for (const std::uint32_t base : kCuts.shifted_bases) {
    if (base >= step) cuts.push_back(static_cast<std::uint32_t>(base - step));
  }
  if (window >= kWideWindow && window <= kMaxWindow) {
    const std::uint32_t threshold = window < kLargeWindow ? 512 : 1024;
    // For windows 6 to 11 this equals the shifted base of 512 (505 for window 6), and split_sorted
    // merges the two.
    cuts.push_back(threshold - (window + 1));
  }
  return split_sorted(capacity - 1, std::move(cuts));
}

std::vector<GraphContextSegment> masked_draft_graph_segments(std::uint8_t backend, std::uint32_t capacity,
                                                             std::uint32_t window, std::uint32_t batch) {
  if (capacity == 0 || window == 0 || window > kMaxWindow) {
    throw std::invalid_argument("invalid masked draft graph dimensions");
  }
  if (backend == 3) {
    std::vector<GraphContextSegment> out = split_context_segments(capacity - 1, kCuts.dflash2);
    // Here the class is simply the segment's index.
    for (std::size_t i = 0; i < out.size(); ++i) out[i].graph_class = static_cast<std::uint32_t>(i);
    return out;
  }
  std::vector<GraphContextSegment> out = masked_draft_window_segments(capacity, window);
  const std::uint64_t threshold = window < kLargeWindow ? 512 : 1024;
  for (GraphContextSegment& segment : out) {
    const std::uint64_t extended = std::uint64_t{segment.last} + window + 1;
    // The furthest position count a round from this segment can reach, capped at the capacity.
    // With window 7, the segment ending at 504 reaches 512, which is not above the threshold, but
    // the next one can be wide.
    const std::uint64_t reach = extended < capacity ? extended : capacity;
    const bool wide = window >= kWideWindow && (batch >= 2 || reach > threshold);
    // Bit 0 marks segments ending past 96, bit 1 wide ones. Window 7 and last 504 give class 1 for
    // batch 1 and class 3 for batch 2. The cut at 96 keeps any segment from straddling that
    // boundary.
    segment.graph_class = (segment.last > kDFlashClassBoundary ? 1u : 0u) | (wide ? 2u : 0u);
  }
  return out;
}

}  // namespace drelix::models::qwen3_5
