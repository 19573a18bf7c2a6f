#pragma once

#include <cstdint>
#include <filesystem>

namespace drelix::models::qwen3_5 {

// How the model instance asks for its frontend to be built.
struct FrontendOptions {
  std::filesystem::path chat_template_path;  // empty: the artifact's template
  std::int32_t sampling_preset = 0;          // 1 gives the thinking preset a presence penalty of 1.5
  bool vision_enabled = false;
  std::uint32_t max_context = 0;  // nonzero
  std::uint64_t media_cache_bytes = 0;
  std::uint64_t media_live_bytes = 0;
  std::uint32_t media_preprocess_threads = 0;  // 0 = hardware concurrency
};

}  // namespace drelix::models::qwen3_5
