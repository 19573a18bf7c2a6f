/*
 * Turns a token interval into cost figures by cutting it at the planned boundaries and rounding
 * each piece up to whole chunks. Both the work estimate and the step count run the same boundary
 * walk, which reports the closed pieces through a callback and returns the start of the open one;
 * the caller must add that last piece itself. The prefix rebuild first totals the media that fit
 * below its frontier, then prices the interval from zero. Nothing is kept between calls.
 */
#include "models/qwen3_5/program/planning/prefill_work.h"

#include <limits>
#include <stdexcept>

#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

// Dividing first avoids the overflow that a + b - 1 could cause; b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Calls piece(from, to) for every piece of [pos, end) that the merged
// ascending boundary lists close (equal values count once), and returns the
// start of the last, open piece.
template <class Piece>
std::uint32_t walk_boundaries(std::uint32_t pos, std::uint32_t end,
                              std::span<const CaptureOpportunity> captures,
                              std::span<const std::uint32_t> frontiers, Piece piece) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < captures.size() || j < frontiers.size()) {
    std::uint32_t b;
    // When one list is used up, the loop condition guarantees that the other still has an entry,
    // so neither branch reads past its end.
    if (j == frontiers.size() || (i < captures.size() && captures[i].frontier <= frontiers[j])) {
      b = captures[i].frontier;
    } else {
      b = frontiers[j];
    }
    while (i < captures.size() && captures[i].frontier == b) ++i;
    while (j < frontiers.size() && frontiers[j] == b) ++j;
    // The lists ascend, so no later boundary can fall inside either. One exactly at end is left to
    // the open piece.
    if (b >= end) break;
    // Boundaries at or before pos are consumed without a piece; b - a would otherwise be zero or
    // wrap.
    if (b > pos) {
      piece(pos, b);
      pos = b;
    }
  }
  return pos;
}

}  // namespace

PrefillWork compute_prefill_work(std::uint32_t start, std::uint32_t end, std::uint64_t vision_items,
                                 std::uint64_t vision_patches, std::uint32_t chunk,
                                 std::span<const CaptureOpportunity> private_captures,
                                 std::span<const std::uint32_t> rewrite_frontiers) {
  if (end < start) throw std::logic_error("prefill work interval is reversed");
  PrefillWork work;
  const std::uint64_t tokens = end - start;
  work.tokens = tokens;
  // Halving the even factor before multiplying keeps the division exact. For [10, 13) the triangle
  // is 2 * 3 = 6, and 10 * 3 + 6 = 36 = 11 + 12 + 13.
  const std::uint64_t triangle = tokens % 2 == 0 ? runtime::saturating_mul(tokens / 2, tokens + 1)
                                                 : runtime::saturating_mul((tokens + 1) / 2, tokens);
  work.attention_pairs = runtime::saturating_add(runtime::saturating_mul(start, tokens), triangle);
  if (tokens != 0 && chunk != 0) {
    std::uint64_t chunks = 0;
    const std::uint32_t last =
        walk_boundaries(start, end, private_captures, rewrite_frontiers,
                        [&](std::uint32_t a, std::uint32_t b) { chunks += ceil_div(b - a, chunk); });
    // With [0, 10), chunk 4 and a boundary at 5, this gives 2 + 2 = 4 chunks, where an uncut
    // interval takes 3.
    work.chunks = chunks + ceil_div(end - last, chunk);
  }
  work.vision_items = vision_items;
  work.vision_patches = vision_patches;
  return work;
}

PrefillWork prefix_rebuild_work(const PreparedPromptContents& prompt, std::uint32_t frontier,
                                std::uint32_t chunk, std::span<const std::uint32_t> rewrite_frontiers,
                                std::span<const CaptureOpportunity> private_captures) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t items = 0;
  std::uint64_t patches = 0;
  for (const VisionItem& item : prompt.items) {
    // Without this skip, an item with no spans would count as inside at every frontier.
    if (item.token_spans.empty()) continue;
    bool inside = true;
    for (const auto& span : item.token_spans) {
      // The first test keeps the sum in the second from wrapping.
      if (span.first_token > kMax - span.token_count || span.first_token + span.token_count > frontier) {
        inside = false;
        break;
      }
    }
    if (!inside) continue;
    if (items == kMax) throw std::overflow_error("Vision rebuild item count exceeds uint64");
    ++items;
    if (patches > kMax - item.patch_count) throw std::overflow_error("Vision rebuild work exceeds uint64");
    patches += item.patch_count;
  }
  return compute_prefill_work(0, frontier, items, patches, chunk, private_captures, rewrite_frontiers);
}

std::uint64_t count_request_steps(std::uint32_t prompt_tokens, std::uint32_t generated_capacity,
                                  std::uint32_t from, std::uint32_t chunk, std::uint64_t vision_segments,
                                  std::span<const CaptureOpportunity> private_captures,
                                  std::span<const std::uint32_t> rewrite_frontiers) {
  if (chunk == 0 && from < prompt_tokens) throw std::logic_error("prefill chunk must be positive");
  std::uint64_t steps = 0;
  const std::uint32_t pos =
      walk_boundaries(from, prompt_tokens, private_captures, rewrite_frontiers,
                      [&](std::uint32_t a, std::uint32_t b) { steps += ceil_div(b - a, chunk); });
  // The walk stops short of prompt_tokens, so the 1 applies only when from is already there; a
  // zero chunk is then never divided by.
  steps += pos >= prompt_tokens ? 1 : ceil_div(prompt_tokens - pos, chunk);
  steps = runtime::saturating_add(steps, vision_segments);
  for (const CaptureOpportunity& c : private_captures) {
    // The walk makes no piece for a capture at from, so each one adds its step here, duplicates
    // included.
    if (c.frontier == from) ++steps;
  }
  // The guard keeps the unsigned subtraction from wrapping at zero capacity.
  if (generated_capacity > 0) steps = runtime::saturating_add(steps, generated_capacity - 1);
  return steps;
}

}  // namespace drelix::models::qwen3_5
