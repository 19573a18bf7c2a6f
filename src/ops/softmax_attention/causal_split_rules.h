#pragma once
// The device rules of the small-T split partition, written once for the
// planner, the host references and the kernels: how many split slots a
// sequence of context extent L uses and which KV range each slot covers.
// Pure arithmetic, callable on host and device.

#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops {

// KV range [begin, end) of one split slot; empty when begin >= end.
struct CausalSplitRange {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

namespace split_rules {

DRELIX_HOST_DEVICE inline std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

DRELIX_HOST_DEVICE inline std::int64_t clamp64(std::int64_t x, std::int64_t lo, std::int64_t hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

// The default count: the chunk length of L's band (64/X up to 4096, then
// 128/X, 256/X, 480/X), clamped to [4X, 85X]. It drops where a band starts
// (4097 keys use fewer splits than 4096).
DRELIX_HOST_DEVICE inline std::int32_t default_splits(std::int64_t l, std::int32_t x) {
  const std::int64_t chunk = l <= 4096 ? 64 : (l <= 8198 ? 128 : (l <= 16390 ? 256 : 480));
  return static_cast<std::int32_t>(clamp64(ceil_div(l, chunk / x), 4 * x, 85 * x));
}

// The INT8 exceptions, or 0 when none applies.
DRELIX_HOST_DEVICE inline std::int32_t int8_exception(std::int32_t hq, std::int64_t l, std::int32_t rows) {
  const bool h16 = hq == 16;
  if (rows == 5 && l >= 129 && l <= 512) return static_cast<std::int32_t>(ceil_div(l, h16 ? 16 : 32));
  if (rows >= 6 && l >= 129 && l <= 160) return static_cast<std::int32_t>(ceil_div(l, h16 ? 17 : 24));
  if (rows >= 6 && l >= 5001 && l <= 8198) {
    return static_cast<std::int32_t>(clamp64(ceil_div(l, h16 ? 96 : 192), h16 ? 8 : 4, h16 ? 84 : 42));
  }
  return 0;
}

// Splits in use for context extent L in a launch of `rows` rows and capacity
// S; S itself when L <= 0.
DRELIX_HOST_DEVICE inline std::int32_t active_splits(std::int32_t hq, bool int8_kv, std::int64_t l,
                                                     std::int32_t rows, std::int32_t s) {
  if (l <= 0) return s;
  std::int32_t count = int8_kv ? int8_exception(hq, l, rows) : 0;
  if (count == 0) count = default_splits(l, hq == 16 ? 2 : 1);
  return count < s ? count : s;
}

// The rule of the compressed caches (fp8, nvfp4, k8v4): the default count
// without the INT8 exceptions, 85 for one 24-head row past 8198 keys, and the
// floor 4X for L <= 0.
DRELIX_HOST_DEVICE inline std::int32_t quantized_active_splits(std::int32_t hq, std::int64_t l,
                                                               std::int32_t rows, std::int32_t s) {
  std::int32_t count = 0;
  if (hq == 24 && rows == 1 && l > 8198) {
    count = 85;
  } else if (l <= 0) {
    count = hq == 16 ? 8 : 4;
  } else {
    count = default_splits(l, hq == 16 ? 2 : 1);
  }
  return count < s ? count : s;
}

// The range of `slot` among `active` splits of L keys at a granularity of
// `tile` tokens.
DRELIX_HOST_DEVICE inline CausalSplitRange split_range(std::int64_t l, std::int32_t active, std::int32_t tile,
                                                       std::int32_t slot) {
  const std::int64_t tiles = ceil_div(l, tile);
  const std::int64_t len = tiles < active ? ceil_div(l, active) : ceil_div(tiles, active) * tile;
  CausalSplitRange range;
  range.begin = slot * len;
  range.end = range.begin + len < l ? range.begin + len : l;
  return range;
}

}  // namespace split_rules
}  // namespace ops
