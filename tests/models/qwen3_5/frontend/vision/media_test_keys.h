// Sizes and cache keys the media cache tests build their cases from.
#pragma once

#include <cstdint>

#include "models/qwen3_5/frontend/media_cache_records.h"

namespace drelix::models::qwen3_5::frontend::media_test {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A key whose digest is `seed` in every byte.
inline MediaCacheKey key_of(std::uint8_t seed, std::uint8_t kind = 1) {
  MediaCacheKey k;
  k.digest.fill(seed);
  k.kind = kind;
  return k;
}

}  // namespace drelix::models::qwen3_5::frontend::media_test
