// Context segments of the decode graph families. A captured decode graph
// bakes in attention launch shapes that depend on the context length, so each
// family divides the positions [0, capacity - 1] into segments and captures
// one graph per segment and batch size. The class of a segment selects, with
// the batch size, the graph topology. Pure functions of a few integers, used
// by the sequence planner (graph allowance) and by graph preparation.
// Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace drelix::models::qwen3_5 {

// Positions [first, last] (inclusive) of one graph profile and its class.
struct GraphContextSegment {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t graph_class = 0;
  bool operator==(const GraphContextSegment&) const = default;
};

// Splits [0, last] at the ascending inclusive ends `cuts`; cuts beyond
// `last` are clipped, so the final segment ends at `last`. All classes 0.
std::vector<GraphContextSegment> split_context_segments(std::uint32_t last,
                                                        std::span<const std::uint32_t> cuts);

// Requires capacity >= 1.
std::vector<GraphContextSegment> ordinary_graph_segments(std::uint32_t capacity);
// Empty when capacity or draft_tokens is 0.
std::vector<GraphContextSegment> mtp_graph_segments(std::uint32_t capacity, std::uint32_t draft_tokens);
// Unclassified DFlash segments; empty when capacity or window is 0.
std::vector<GraphContextSegment> masked_draft_window_segments(std::uint32_t capacity, std::uint32_t window);
// Classified segments of the DFlash (backend 2) or DFlash2 (backend 3)
// family for batch size `batch`. std::invalid_argument "invalid masked draft
// graph dimensions" for capacity 0 or a window outside [1, 15].
std::vector<GraphContextSegment> masked_draft_graph_segments(std::uint8_t backend, std::uint32_t capacity,
                                                             std::uint32_t window, std::uint32_t batch);

}  // namespace drelix::models::qwen3_5
