#pragma once
// The sampling order of (score, id) candidates and its 64-bit order key,
// shared by host references and kernels. A candidate (a, i) precedes (b, j)
// when a > b, or a == b and i < j (plain float comparisons, so a NaN score
// never precedes in direct comparisons). The order key is an unsigned 64-bit
// integer whose numeric order is the sampling order: the score's bits made
// monotonic (with -0 and +0 equal) above the bitwise NOT of the id. Key 0 is
// an empty slot: the NOT of any id below 2^31 has its top bit set. A NaN
// score is no candidate at all (key 0), as in direct comparisons, so no
// route ranks a NaN above a number.

#include <cstdint>
#include <cstring>

#include "core/numeric_codecs.h"

namespace ops {

// The id an empty slot or an absent candidate carries.
inline constexpr std::int32_t kNoCandidateId = 2147483647;

DRELIX_HOST_DEVICE inline bool sampling_precedes(float a, std::int32_t a_id, float b, std::int32_t b_id) {
  return a > b || (a == b && a_id < b_id);
}

DRELIX_HOST_DEVICE inline std::uint32_t ordered_score_bits(float score) {
  if (score == 0.0f) score = 0.0f;  // -0 becomes +0
  std::uint32_t bits;
  std::memcpy(&bits, &score, sizeof(bits));
  return (bits & 0x80000000u) ? ~bits : (bits ^ 0x80000000u);
}

DRELIX_HOST_DEVICE inline std::uint64_t score_id_order_key(float score, std::int32_t id) {
  if (score != score) return 0;
  return (static_cast<std::uint64_t>(ordered_score_bits(score)) << 32) |
         static_cast<std::uint64_t>(~static_cast<std::uint32_t>(id));
}

DRELIX_HOST_DEVICE inline std::int32_t id_from_order_key(std::uint64_t key) {
  if (key == 0) return kNoCandidateId;
  return static_cast<std::int32_t>(~static_cast<std::uint32_t>(key));
}

DRELIX_HOST_DEVICE inline float score_from_order_key(std::uint64_t key) {
  const std::uint32_t ordered = static_cast<std::uint32_t>(key >> 32);
  const std::uint32_t bits = (ordered & 0x80000000u) ? (ordered ^ 0x80000000u) : ~ordered;
  float score;
  std::memcpy(&score, &bits, sizeof(score));
  return score;
}

}  // namespace ops
