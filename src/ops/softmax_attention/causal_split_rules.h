#pragma once
// The rules of the small-T split partition, written once for the planner,
// the host references and the kernels of every KV element type: how many
// split slots a sequence of context extent L asks for, the planning count the
// capacity is taken from, and which KV range each slot covers.
// Pure arithmetic, callable on host and device.

#include <climits>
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

// The exception of a KV element type (0 bf16, 1 int8, 2 fp8, 3 nvfp4,
// 4 k8v4), or 0 when none applies: the INT8 exceptions, and 85 splits for one
// 24-head row past 8198 keys over the fp8 cache. nvfp4 and k8v4 plan by the
// general rule; their kernels still ask for 85 there, bounded by the
// capacity (quantized_active_splits).
DRELIX_HOST_DEVICE inline std::int32_t type_exception(std::int32_t hq, std::uint8_t kv_dtype, std::int64_t l,
                                                      std::int32_t rows) {
  if (kv_dtype == 1) return int8_exception(hq, l, rows);
  if (kv_dtype == 2 && hq == 24 && rows == 1 && l > 8198) return 85;
  return 0;
}

// The one split rule: the count a launch of `rows` rows over a cache of
// kv_dtype asks for at context extent L, before the capacity bound. For
// L <= 0 it is the floor 4X.
DRELIX_HOST_DEVICE inline std::int32_t context_splits(std::int32_t hq, std::uint8_t kv_dtype, std::int64_t l,
                                                      std::int32_t rows) {
  const std::int32_t exception = type_exception(hq, kv_dtype, l, rows);
  if (exception != 0) return exception;
  return l <= 0 ? 4 * (hq == 16 ? 2 : 1) : default_splits(l, hq == 16 ? 2 : 1);
}

// The planning count derived from the same rule: the exception where one
// applies, the cap 85X for L <= 0, else the default count raised to its
// largest value over 1..L (it never drops where a band starts). It is at
// least context_splits at L, so the capacity taken over an envelope covers
// every context in it.
DRELIX_HOST_DEVICE inline std::int32_t planned_splits(std::int32_t hq, std::uint8_t kv_dtype, std::int64_t l,
                                                      std::int32_t rows) {
  const std::int32_t x = hq == 16 ? 2 : 1;
  const std::int32_t exception = type_exception(hq, kv_dtype, l, rows);
  if (exception != 0) return exception;
  if (l <= 0) return 85 * x;
  // Band b (ends 4096, 8198, 16390, none) counts once L is past band b - 1,
  // at min(L, its end).
  const std::int64_t ends[4] = {4096, 8198, 16390, INT64_MAX};
  std::int32_t count = 0;
  std::int64_t previous_end = 0;
  for (const std::int64_t end : ends) {
    if (l <= previous_end) break;
    const std::int32_t c = default_splits(l < end ? l : end, x);
    count = c > count ? c : count;
    previous_end = end;
  }
  return count;
}

// Splits in use on the bf16 and int8 caches for context extent L in a launch
// of `rows` rows and capacity S; S itself when L <= 0.
DRELIX_HOST_DEVICE inline std::int32_t active_splits(std::int32_t hq, bool int8_kv, std::int64_t l,
                                                     std::int32_t rows, std::int32_t s) {
  if (l <= 0) return s;
  const std::int32_t count = context_splits(hq, int8_kv ? 1 : 0, l, rows);
  return count < s ? count : s;
}

// Splits in use on the compressed caches (fp8, nvfp4, k8v4): the default
// count, 85 for one 24-head row past 8198 keys on every compressed type, at
// most S; no guard for L <= 0 (the floor 4X).
DRELIX_HOST_DEVICE inline std::int32_t quantized_active_splits(std::int32_t hq, std::int64_t l,
                                                               std::int32_t rows, std::int32_t s) {
  const std::int32_t x = hq == 16 ? 2 : 1;
  const std::int32_t count =
      hq == 24 && rows == 1 && l > 8198 ? 85 : (l <= 0 ? 4 * x : default_splits(l, x));
  return count < s ? count : s;
}

// The range of `slot` among `active` splits of L keys at a granularity of
// `tile` tokens, the uniform rule of the bf16 and int8 kernels and of the
// compressed kernels over several rows: equal lengths of whole tiles, or of
// single tokens when there are fewer tiles than splits; the last ranges may
// be short or empty.
DRELIX_HOST_DEVICE inline CausalSplitRange split_range(std::int64_t l, std::int32_t active, std::int32_t tile,
                                                       std::int32_t slot) {
  const std::int64_t tiles = ceil_div(l, tile);
  const std::int64_t len = tiles < active ? ceil_div(l, active) : ceil_div(tiles, active) * tile;
  CausalSplitRange range;
  range.begin = slot * len;
  range.end = range.begin + len < l ? range.begin + len : l;
  return range;
}

// The range of `slot` for one query row over the compressed caches: the n
// tiles spread proportionally, tiles [floor(n s / A), floor(n (s + 1) / A));
// with fewer tiles than splits the leading ranges are empty (n = 1 puts the
// whole context into the last active split).
DRELIX_HOST_DEVICE inline CausalSplitRange proportional_split_range(std::int64_t l, std::int32_t active,
                                                                    std::int32_t tile, std::int32_t slot) {
  const std::int64_t tiles = ceil_div(l, tile);
  CausalSplitRange range;
  range.begin = tiles * slot / active * tile;
  const std::int64_t end = tiles * (slot + 1) / active * tile;
  range.end = end < l ? end : l;
  return range;
}

// The range rule of the compressed kernels: proportional for one row, the
// uniform rule otherwise.
DRELIX_HOST_DEVICE inline CausalSplitRange quantized_split_range(std::int64_t l, std::int32_t active,
                                                                 std::int32_t tile, std::int32_t rows,
                                                                 std::int32_t slot) {
  return rows == 1 ? proportional_split_range(l, active, tile, slot) : split_range(l, active, tile, slot);
}

}  // namespace split_rules
}  // namespace ops
