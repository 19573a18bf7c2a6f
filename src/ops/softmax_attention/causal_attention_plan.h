#pragma once
// Planning of causal attention over the paged KV cache: the route of a call,
// the row slices of the split-rows route, the KV split counts of a small-T
// launch, the INT8 tile choice and the split-partial workspace. Every decision
// depends only on (Hq, T, B, kv_dtype, envelope), never on device data, so
// the entries, the launchers and the program's workspace sizing always agree.
// Pure host code; no state.

#include <cstdint>

#include "core/arena.h"
#include "core/tensor.h"
#include "ops/softmax_attention/causal_attention.h"
#include "ops/softmax_attention/causal_split_rules.h"

namespace ops {

enum class CausalAttentionRoute : std::uint8_t { SmallT = 0, SplitRows = 1, Prompt = 2 };

CausalAttentionRoute select_causal_attention_route(std::int32_t hq, std::int32_t t, std::int32_t b,
                                                   std::uint8_t kv_dtype,
                                                   CausalAttentionExecutionEnvelope envelope);

// Planning split count of a small-T launch of `rows` rows for context extent
// L, for 16 or 24 query heads: split_rules::planned_splits, derived from the
// one rule the kernels use (the INT8 exceptions, and for one 24-head row past
// 8198 keys the 85 splits of the fp8 cache, included; the nvfp4 and k8v4
// kernels ask for 85 there too but plan by the general rule and use at most
// the capacity).
template <int Hq>
std::int32_t causal_small_t_split_count(std::int64_t l, std::int32_t rows, std::uint8_t kv_dtype);

// S, the split slots of one small-T launch over the whole envelope. Throws
// std::invalid_argument "causal_softmax_attention split capacity: invalid
// profile", "unsupported paged KV-cache storage geometry" or
// "causal_softmax_attention split capacity: unsupported head geometry".
std::int32_t causal_attention_split_capacity(std::int32_t hq, std::int32_t rows, std::uint8_t kv_dtype,
                                             CausalAttentionExecutionEnvelope envelope, std::int32_t b);

// The row slices of the split-rows route: at most 6 rows (16 heads) or 8 (24).
struct CausalAttentionRowSlices {
  std::int32_t count = 0;
  std::int32_t begin[4] = {};
  std::int32_t rows[4] = {};
};
CausalAttentionRowSlices causal_attention_row_slices(std::int32_t hq, std::int32_t t, std::int32_t b,
                                                     std::uint8_t kv_dtype, std::uint32_t max_context);

// The device rule: splits in use for a sequence of context extent L (the
// last row's position + 1) in a launch of `rows` rows and capacity S.
std::int32_t causal_small_t_active_splits(std::int32_t hq, bool int8_kv, std::int64_t l, std::int32_t rows,
                                          std::int32_t s);

// KV range [begin, end) of split slot `slot` among `active` splits of a
// context of L keys at a granularity of `tile` tokens, the uniform rule of the
// bf16 and int8 kernels; empty when begin >= end.
CausalSplitRange causal_small_t_split_range(std::int64_t l, std::int32_t active, std::int32_t tile,
                                            std::int32_t slot);

// Instance of the INT8 small-T kernel for (Hq, rows, max_context).
struct CausalInt8TileVariant {
  std::int32_t warps = 8;
  std::int32_t min_blocks_per_sm = 2;
  std::int32_t kv_tile = 32;
  bool operator==(const CausalInt8TileVariant&) const = default;
};
CausalInt8TileVariant causal_attention_small_t_i8_tile(std::int32_t hq, std::int32_t rows,
                                                       std::uint32_t max_context);

// The FP32 split partials of one small-T launch of R rows, S slots, B
// sequences: acc [256, Hq, R, S*B], max and sum [Hq, R, S*B], 256-aligned.
struct CausalAttentionPartials {
  drelix::Tensor acc;
  drelix::Tensor max;
  drelix::Tensor sum;
};
CausalAttentionPartials allocate_causal_attention_partials(drelix::DeviceArena& arena, std::int32_t hq,
                                                           std::int32_t r, std::int32_t s, std::int32_t b);

// Bytes of one set of partials for R rows under `profile` and batch B.
std::uint64_t causal_attention_partials_bytes(std::int32_t hq, std::uint8_t kv_dtype,
                                              CausalAttentionExecutionEnvelope profile, std::int32_t b,
                                              std::int32_t r);
// Bytes one call of T rows needs (0 on the prompt route).
std::uint64_t causal_attention_workspace_for_t(std::int32_t hq, std::uint8_t kv_dtype,
                                               CausalAttentionExecutionEnvelope profile, std::int32_t b,
                                               std::int32_t t);

}  // namespace ops
