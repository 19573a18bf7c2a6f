/*
 * Holds the access rules of a prepared prompt and fills in positions for text-only ones. A
 * FrontendPrompt owns its Impl through a unique pointer; the accessors read through it, and
 * release moves the contents out and leaves the prompt empty. After that, statistics read as zeros
 * while the other accessors throw.
 */
#include "models/qwen3_5/frontend/frontend_prompt.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "models/qwen3_5/frontend/tool_call_contract.h"

namespace drelix::models::qwen3_5 {
// Completed by the media cache; the prompt only holds shared references.
struct PreparedMediaPayload;
}  // namespace drelix::models::qwen3_5

namespace drelix::models::qwen3_5::frontend {

std::uint32_t checked_prompt_token_count(std::uint64_t count) {
  if (count == 0) throw std::invalid_argument("prepared prompt must contain at least one token");
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("prepared prompt token count exceeds the target domain");
  }
  return static_cast<std::uint32_t>(count);
}

FrontendPrompt::~FrontendPrompt() = default;

FrontendPromptSummary FrontendPrompt::summary() const {
  if (!impl_) throw std::logic_error("prepared prompt is empty");
  FrontendPromptSummary summary;
  summary.thinking = impl_->thinking;
  // Throws for a prompt without ids, so a returned summary has at least one token.
  summary.prompt_tokens = checked_prompt_token_count(impl_->ids.size());
  summary.has_media = !impl_->items.empty();
  return summary;
}

FrontendPreparationStats FrontendPrompt::preparation_stats() const {
  FrontendPreparationStats out;
  if (!impl_) return out;
  // Copied field by field: a figure added to both structs stays zero in the result until it is
  // copied here too.
  const FrontendPromptStatistics& s = impl_->statistics;
  out.total = s.total;
  out.media_preprocess = s.media_preprocess;
  out.media_preprocess_work = s.media_preprocess_work;
  out.tokenize = s.tokenize;
  out.media_items = s.media_items;
  out.media_bytes = s.media_bytes;
  out.raw_patches = s.raw_patches;
  out.vision_tokens = s.vision_tokens;
  out.patch_bytes = s.patch_bytes;
  out.cache_hits = s.cache_hits;
  out.cache_misses = s.cache_misses;
  out.singleflight_waits = s.singleflight_waits;
  out.built_patch_bytes = s.built_patch_bytes;
  out.reused_patch_bytes = s.reused_patch_bytes;
  return out;
}

const FrontendPrompt::Impl& FrontendPrompt::impl() const {
  if (!impl_) throw std::invalid_argument("prepared prompt is empty");
  return *impl_;
}

FrontendPrompt::Impl FrontendPrompt::release() {
  if (!impl_) throw std::invalid_argument("prepared prompt is empty");
  Impl out = std::move(*impl_);
  // Moving the contents leaves the pointer set; the reset is what makes empty() true and a second
  // release throw.
  impl_.reset();
  return out;
}

void fill_text_positions(FrontendPrompt::Impl& impl) {
  const std::uint64_t n = impl.ids.size();
  // Positions start at 0, so 2147483648 tokens still fit: the last position is 2147483647, the
  // int32 maximum.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
    throw std::invalid_argument("prepared prompt position exceeds int32 range");
  }
  impl.token_kinds.assign(n, 0);
  // Three planes of n entries lie one after another, and for text all hold the token index: three
  // ids give 0 1 2 0 1 2 0 1 2. The ids must be in place before this call, as their count sets
  // both sizes.
  impl.positions.resize(3 * n);
  for (std::uint64_t p = 0; p < 3; ++p) {
    for (std::uint64_t i = 0; i < n; ++i) impl.positions[p * n + i] = static_cast<std::int32_t>(i);
  }
  impl.position_delta = 0;
}

}  // namespace drelix::models::qwen3_5::frontend
