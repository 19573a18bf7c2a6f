// Prefill cost arithmetic of request planning: the chunks, tokens, attention
// pairs and Vision work of rebuilding a prompt interval, and an upper bound
// of the scheduler steps a request takes. A chunk never crosses a planned
// boundary (a private capture frontier or a rewrite execution frontier), so
// both walks split the interval there. Pure functions.
#pragma once

#include <cstdint>
#include <span>

#include "models/qwen3_5/program/planning/capture_opportunity.h"
#include "models/qwen3_5/program/prompt_identity.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// Work of prefilling [start, end) in chunks of `chunk` tokens with the given
// Vision figures. Attention pairs saturate at 2^64 - 1; chunks are 0 for an
// empty interval or a chunk of 0. std::logic_error "prefill work interval is
// reversed" for end < start. Both boundary lists must be ascending.
PrefillWork compute_prefill_work(std::uint32_t start, std::uint32_t end, std::uint64_t vision_items,
                                 std::uint64_t vision_patches, std::uint32_t chunk,
                                 std::span<const CaptureOpportunity> private_captures,
                                 std::span<const std::uint32_t> rewrite_frontiers);

// Work of rebuilding [0, frontier) of `prompt`, counting the media items all
// of whose token spans end at or before the frontier. std::overflow_error
// "Vision rebuild item count exceeds uint64" / "Vision rebuild work exceeds
// uint64".
PrefillWork prefix_rebuild_work(const PreparedPromptContents& prompt, std::uint32_t frontier,
                                std::uint32_t chunk, std::span<const std::uint32_t> rewrite_frontiers,
                                std::span<const CaptureOpportunity> private_captures);

// The scheduler steps of a request of `prompt_tokens` prompt tokens and
// `generated_capacity` output tokens that starts prefilling at `from`:
// prompt chunks (1 when nothing is left to prefill), Vision segments, the
// private captures at `from`, and one step per output token after the first.
// Requires chunk > 0 when from < prompt_tokens.
std::uint64_t count_request_steps(std::uint32_t prompt_tokens, std::uint32_t generated_capacity,
                                  std::uint32_t from, std::uint32_t chunk, std::uint64_t vision_segments,
                                  std::span<const CaptureOpportunity> private_captures,
                                  std::span<const std::uint32_t> rewrite_frontiers);

}  // namespace drelix::models::qwen3_5
