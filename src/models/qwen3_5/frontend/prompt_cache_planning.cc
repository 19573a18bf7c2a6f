/*
 * Resolves the cache hints of a request into a plan whose markers are token positions. The hints
 * are validated first, then the session key and retention are settled, and then explicit markers
 * are added ahead of the automatic ones. All markers go through one planner, which drops unusable
 * positions and merges duplicates. Because of that order, an explicit marker keeps its index when
 * an automatic one falls on the same token.
 */
#include "models/qwen3_5/frontend/prompt_cache_planning.h"

#include <algorithm>
#include <stdexcept>

namespace drelix::models::qwen3_5::frontend {

namespace {

// Four explicit markers plus up to three automatic ones: tools, leading instructions and prompt
// end.
constexpr std::size_t kMaxPlannedMarkers = 7;
// Evidence values are separate bits, so a merged marker can carry both: 8 | 16 = 24.
constexpr std::uint8_t kAutomaticEvidence = 8;
constexpr std::uint8_t kPromptEndEvidence = 16;

// Each location uses its own fields and requires the others to be zero, so a marker cannot be
// ambiguous. A message marker may name 0 to n, while a message-part marker needs a message from 1
// to n.
void validate_marker(const ContextCacheMarker& marker, std::uint64_t n) {
  if (marker.kind > 1) throw std::invalid_argument("context cache marker kind is invalid");
  switch (marker.location) {
    case 0:
      if (marker.message > n || marker.instruction_bytes != 0 || marker.tool != 0 || marker.part != 0) {
        throw std::invalid_argument("context cache message marker is invalid");
      }
      break;
    case 1:
      if (marker.message < 1 || marker.message > n || marker.part == 0 || marker.instruction_bytes != 0 ||
          marker.tool != 0) {
        throw std::invalid_argument("context cache message-part marker is invalid");
      }
      break;
    case 2:
      if (marker.instruction_bytes == 0 || marker.message != 0 || marker.tool != 0 || marker.part != 0) {
        throw std::invalid_argument("context cache leading-instruction marker is invalid");
      }
      break;
    case 3:
      if (marker.tool == 0 || marker.message != 0 || marker.instruction_bytes != 0 || marker.part != 0) {
        throw std::invalid_argument("context cache tool marker is invalid");
      }
      break;
    default:
      throw std::invalid_argument("context cache marker location is invalid");
  }
  // Only shared markers need evidence; kind 1 may carry none.
  if (marker.kind == 0 && marker.evidence == 0)
    throw std::invalid_argument("shared context cache marker evidence is empty");
}

// Holds a reference to the plan and a view of the items, so both must outlive it.
class MarkerPlanner {
 public:
  MarkerPlanner(PromptCachePlan& plan, std::span<const VisionItem> items) : plan_(plan), items_(items) {}

  void add(std::uint8_t kind, std::uint8_t evidence, std::uint32_t position, std::uint32_t index) {
    // Position 0 has no prompt tokens before it, so there is nothing to mark.
    if (position == 0 || inside_vision_item(position)) return;
    for (auto& planned : plan_.markers) {
      // One marker is kept per kind and token, and the first one's index stays. Evidence is
      // combined for shared markers only; markers of different kinds may share a token.
      if (planned.kind == kind && planned.token == position) {
        if (kind == 0) planned.evidence |= evidence;
        return;
      }
    }
    plan_.markers.push_back({kind, evidence, position, index});
  }

 private:
  bool inside_vision_item(std::uint64_t position) const {
    for (const auto& item : items_) {
      if (item.token_spans.empty()) continue;
      // The whole stretch from the first span to the last counts as inside, including text between
      // video groups. With spans at 10 and 20 of 4 tokens each, 11 to 23 are refused, while 10 and
      // 24 are allowed.
      const std::uint64_t begin = item.token_spans.front().first_token;
      const std::uint64_t end = item.token_spans.back().first_token + item.token_spans.back().token_count;
      if (position > begin && position < end) return true;
    }
    return false;
  }

  PromptCachePlan& plan_;
  std::span<const VisionItem> items_;
};

}  // namespace

ContextCacheMarker automatic_tool_marker(std::uint32_t tool_count) {
  ContextCacheMarker marker;
  marker.kind = 0;
  marker.evidence = kAutomaticEvidence;
  marker.location = static_cast<std::uint8_t>(ContextCacheMarkerLocation::Tool);
  // Tool numbers start at 1, since validate_marker refuses 0, so the count names the last tool.
  marker.tool = tool_count;
  return marker;
}

PromptCachePlan plan_prompt_cache(ContextCacheHints hints, std::uint64_t message_count,
                                  std::span<const std::optional<std::uint32_t>> message_boundaries,
                                  std::span<const ContextCacheMarker> render_markers,
                                  std::span<const std::optional<std::uint32_t>> rendered_positions,
                                  std::span<const VisionItem> items,
                                  std::optional<std::size_t> automatic_tool_index,
                                  std::optional<std::uint64_t> leading_instructions,
                                  std::uint32_t token_count) {
  if (hints.markers.size() > kMaxExplicitCacheMarkers) {
    throw std::invalid_argument("PromptInput supports at most four explicit cache markers");
  }
  if (render_markers.size() != rendered_positions.size()) {
    throw std::logic_error("rendered cache marker count changed during preparation");
  }
  PromptCachePlan plan;
  if (hints.session_key) {
    const std::string& key = *hints.session_key;
    // The bound is the size of the array in the plan, so the copy below cannot run past it, and
    // the length fits 16 bits.
    if (key.empty() || key.size() > plan.session_key.size()) {
      throw std::invalid_argument("context cache session_key must contain 1 to 256 bytes");
    }
    plan.session_key_length = static_cast<std::uint16_t>(key.size());
    std::copy(key.begin(), key.end(), plan.session_key.begin());
    plan.has_session_key = true;
  }
  // The hint and the stored value are numbered differently: hint 0 becomes 1 with a key and 2
  // without, hint 1 stays 1 but demands a key, and hint 2 becomes 3.
  switch (hints.retention) {
    case 0:
      plan.retention = plan.has_session_key ? 1 : 2;
      break;
    case 1:
      if (!plan.has_session_key) throw std::invalid_argument("LiveSession retention requires a session_key");
      plan.retention = 1;
      break;
    case 2:
      plan.retention = 3;
      break;
    default:
      throw std::invalid_argument("context cache retention hint is invalid");
  }
  plan.publish = hints.publish;
  // All explicit markers are validated before any is placed, so a malformed one fails the request
  // even if it has no position.
  for (const auto& marker : hints.markers) validate_marker(marker, message_count);

  plan.markers.reserve(kMaxPlannedMarkers);
  MarkerPlanner planner(plan, items);
  const auto boundary_at = [&message_boundaries](std::uint64_t k) -> std::optional<std::uint32_t> {
    return k < message_boundaries.size() ? message_boundaries[k] : std::nullopt;
  };
  for (std::size_t i = 0; i < hints.markers.size(); ++i) {
    const auto& marker = hints.markers[i];
    std::optional<std::uint32_t> position;
    // Message markers resolve through the message boundaries; other locations use the rendered
    // position at the same index, so rendered positions must list the explicit markers first, in
    // hint order. A marker without a position is skipped silently.
    if (marker.location == static_cast<std::uint8_t>(ContextCacheMarkerLocation::Message)) {
      position = boundary_at(marker.message);
    } else if (i < rendered_positions.size()) {
      position = rendered_positions[i];
    }
    if (position) planner.add(marker.kind, marker.evidence, *position, static_cast<std::uint32_t>(i));
  }
  if (hints.automatic_markers) {
    // Automatic indices continue after the explicit ones. With two explicit markers, tools get 2,
    // leading instructions 3 and prompt end 4; an absent tool position moves the later ones down
    // by one, but a marker the planner drops or merges still uses up its index.
    auto w = static_cast<std::uint32_t>(hints.markers.size());
    if (automatic_tool_index && *automatic_tool_index < rendered_positions.size() &&
        rendered_positions[*automatic_tool_index]) {
      planner.add(0, kAutomaticEvidence, *rendered_positions[*automatic_tool_index], w);
      ++w;
    }
    if (leading_instructions) {
      if (const auto position = boundary_at(*leading_instructions)) {
        planner.add(0, kAutomaticEvidence, *position, w);
        ++w;
      }
    }
    // If the leading instructions end at the last token, this merges into their marker rather than
    // adding a second one.
    planner.add(0, kPromptEndEvidence, token_count, w);
  }
  return plan;
}

}  // namespace drelix::models::qwen3_5::frontend
