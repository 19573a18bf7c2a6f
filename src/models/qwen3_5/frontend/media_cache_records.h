// Records of the media preprocessing cache: the BF16 patch payload of one
// prepared item, the prepared item itself and the key it is cached under.
// A payload is shared by reference count between the cache, requests and
// prepared prompts; its last release (on any thread) returns its bytes to the
// live-byte account that charged it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "models/qwen3_5/frontend/vision_item.h"

namespace drelix::models::qwen3_5 {

struct PreparedMediaPayload {
  std::unique_ptr<std::uint16_t[]> data;  // BF16 patches, zero-filled when allocated
  std::uint64_t element_count = 0;
};

}  // namespace drelix::models::qwen3_5

namespace drelix::models::qwen3_5::frontend {

struct PreparedMedia {
  VisionItem item;  // patch_offset, patch_count and token_spans are empty
  std::shared_ptr<PreparedMediaPayload> payload;

  // 2 x element_count of the payload. std::logic_error "prepared media has no
  // patch payload" without one; std::overflow_error when the count does not
  // fit a size.
  std::uint64_t patch_bytes() const;
};

struct MediaCacheKey {
  std::array<std::uint8_t, 32> digest{};  // SHA-256 of the encoded bytes
  std::uint8_t kind = 0;                  // 1 image, 2 video

  bool operator==(const MediaCacheKey&) const = default;
};

struct MediaCacheKeyHash {
  std::size_t operator()(const MediaCacheKey& key) const noexcept;
};

}  // namespace drelix::models::qwen3_5::frontend
