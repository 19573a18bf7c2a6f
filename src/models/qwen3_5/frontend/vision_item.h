#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace drelix::models::qwen3_5::frontend {

struct VisionTokenSpan {
  std::uint64_t first_token = 0;
  std::uint64_t token_count = 0;
};

// One prepared image or video of a prompt, in input order; the prepared
// prompt hands it on to the engine unchanged.
struct VisionItem {
  std::uint8_t kind = 0;  // ChatContentKind: 1 image, 2 video
  std::int32_t grid_t = 0;
  std::int32_t grid_h = 0;
  std::int32_t grid_w = 0;
  std::uint64_t patch_offset = 0;
  std::uint64_t patch_count = 0;
  std::array<std::uint8_t, 32> digest{};     // SHA-256 of the encoded bytes
  std::vector<double> timestamps;            // video only: seconds per temporal group
  std::vector<VisionTokenSpan> token_spans;  // one per temporal group
};

}  // namespace drelix::models::qwen3_5::frontend
