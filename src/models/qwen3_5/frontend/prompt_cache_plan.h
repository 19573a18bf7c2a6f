#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace drelix::models::qwen3_5::frontend {

struct PlannedCacheMarker {
  std::uint8_t kind = 0;      // 0 shared, 1 not shared
  std::uint8_t evidence = 0;  // bit set
  std::uint32_t token = 0;    // prompt tokens before the boundary
  std::uint32_t marker_index = 0;
};

// The resolved context-cache request that travels inside a prepared prompt.
struct PromptCachePlan {
  std::uint16_t session_key_length = 0;
  std::array<std::uint8_t, 256> session_key{};  // key bytes, zero-padded
  bool has_session_key = false;
  std::uint8_t retention = 2;               // 1 live session, 2 no key and no hint, 3 the third retention
  std::vector<PlannedCacheMarker> markers;  // at most seven
  bool publish = true;
};

}  // namespace drelix::models::qwen3_5::frontend
