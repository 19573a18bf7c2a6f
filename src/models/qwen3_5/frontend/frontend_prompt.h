// FrontendPrompt: the result of prompt preparation, everything the model
// program needs to run one prompt in token form. The engine wraps it in its
// PreparedPrompt, reads its summary and statistics, creates the output
// session from it and hands it to the model program. Used by one thread at a
// time; only the shared pointers inside are shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "models/qwen3_5/frontend/prompt_cache_plan.h"
#include "models/qwen3_5/frontend/tokenizer_types.h"
#include "models/qwen3_5/frontend/vision_item.h"

namespace drelix::models::qwen3_5 {
struct PreparedMediaPayload;
}

namespace drelix::models::qwen3_5::frontend {

struct ToolCallOutputContract;

struct RewriteCheckpoint {
  bool preserved = false;
  std::uint32_t token = 0;
};

// Timings (seconds) and counters of one preparation.
struct FrontendPromptStatistics {
  double total = 0;
  double media_preprocess = 0;
  double media_preprocess_work = 0;
  double tokenize = 0;
  std::uint64_t media_items = 0;
  std::uint64_t media_bytes = 0;
  std::uint64_t raw_patches = 0;
  std::uint64_t vision_tokens = 0;
  std::uint64_t attention_pairs = 0;
  std::uint64_t patch_bytes = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t singleflight_waits = 0;
  std::uint64_t built_patch_bytes = 0;
  std::uint64_t reused_patch_bytes = 0;
};

// The 14 figures the request log writes: the statistics without attention_pairs.
struct FrontendPreparationStats {
  double total = 0;
  double media_preprocess = 0;
  double media_preprocess_work = 0;
  double tokenize = 0;
  std::uint64_t media_items = 0;
  std::uint64_t media_bytes = 0;
  std::uint64_t raw_patches = 0;
  std::uint64_t vision_tokens = 0;
  std::uint64_t patch_bytes = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t singleflight_waits = 0;
  std::uint64_t built_patch_bytes = 0;
  std::uint64_t reused_patch_bytes = 0;
};

struct FrontendPromptSummary {
  bool thinking = false;
  std::uint32_t prompt_tokens = 0;
  bool has_media = false;
};

// Converts a token count to the u32 domain: 0 and counts above 2^32 - 1 are
// refused with std::invalid_argument.
std::uint32_t checked_prompt_token_count(std::uint64_t count);

class FrontendPrompt {
 public:
  struct Impl {
    std::vector<TokenId> ids;
    std::vector<std::uint8_t> token_kinds;  // 0 text, 1 image, 2 video
    std::vector<std::int32_t> positions;    // 3 x token count: temporal, height, width planes
    std::int32_t position_delta = 0;
    std::vector<std::shared_ptr<PreparedMediaPayload>> payloads;
    std::vector<VisionItem> items;
    bool capture_eligible = true;
    std::optional<RewriteCheckpoint> rewrite_checkpoint;
    std::vector<std::uint32_t> rewrite_frontiers;
    PromptCachePlan cache_plan;
    std::shared_ptr<const ToolCallOutputContract> tool_contract;
    bool thinking = false;
    FrontendPromptStatistics statistics;
  };

  FrontendPrompt() = default;
  explicit FrontendPrompt(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  FrontendPrompt(FrontendPrompt&&) noexcept = default;
  FrontendPrompt& operator=(FrontendPrompt&&) noexcept = default;
  FrontendPrompt(const FrontendPrompt&) = delete;
  FrontendPrompt& operator=(const FrontendPrompt&) = delete;
  ~FrontendPrompt();

  bool empty() const noexcept { return impl_ == nullptr; }

  // std::logic_error "prepared prompt is empty" when empty; the token-count
  // checks of checked_prompt_token_count.
  FrontendPromptSummary summary() const;
  // All zeros when empty.
  FrontendPreparationStats preparation_stats() const;
  // std::invalid_argument "prepared prompt is empty" when empty.
  const Impl& impl() const;
  // Moves the contents out; the prompt becomes empty.
  Impl release();

 private:
  std::unique_ptr<Impl> impl_;
};

// Fills token kinds, positions and the position delta of a text-only prompt
// from its ids.
void fill_text_positions(FrontendPrompt::Impl& impl);

}  // namespace drelix::models::qwen3_5::frontend
