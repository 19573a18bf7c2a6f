// The host copies of the two fixed-layout records every decode round moves
// across the host/device boundary: the ingress record (uploaded as the
// round's first device operation: tokens, positions, KV rows, state slots,
// sampling rows) and the egress record (downloaded as its last: the tokens
// the round produced). One pair per decode backend; the layouts are shared
// with the device views of the RoundState, so they are fixed byte for byte.
// Rows are indexed by their place in the round (capacity 8); the
// two-dimensional fields of the speculative records are packed with a
// stride that depends on the draft window K, which the index helpers encode.
// The Program owns the pinned host copies; scheduler thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/sampling_config.h"

namespace drelix::models::qwen3_5 {

inline constexpr std::uint32_t kDecodeRowCapacity = 8;

struct OrdinaryDecodeIngress {
  std::int32_t token[8];
  std::int32_t cache_position[8];
  std::int32_t rope_position[8];
  std::int32_t kv_row[8];  // -1 when the row's binding is stale
  std::int32_t linear_attention_source_slot[8];
  std::int32_t linear_attention_destination_slot[8];
  ops::SamplingConfig sampling[8];
};

struct OrdinaryDecodeEgress {
  std::int32_t token[8];
};

struct MtpDecodeIngress {
  std::int32_t token[8];  // the anchor
  std::int32_t frontier[8];
  std::int32_t remaining_budget[8];
  std::int32_t draft_extent[8];
  std::int32_t round_length[8];
  std::int32_t drafts[40];         // mtp_draft_index
  std::int32_t rope_position[48];  // mtp_rope_index
  std::int32_t kv_row[8];
  std::int32_t backend_kv_row[8];
  std::int32_t linear_attention_source_slot[8];
  std::int32_t linear_attention_destination_slot[8];
  std::int32_t rope_delta[8];
  ops::SamplingConfig sampling[8];
};

struct MtpDecodeEgress {
  std::int32_t tokens[48];  // round_token_index
  std::int32_t produced[8];
  std::int32_t accepted[8];
  std::int32_t next_drafts[40];  // next_draft_index
  std::int32_t next_draft_count[8];
};

struct DFlashDecodeIngress {
  std::int32_t token[8];  // the anchor
  std::int32_t frontier[8];
  std::int32_t context_frontier[8];
  std::int32_t draft_extent[8];
  std::int32_t round_length[8];
  std::int32_t window_columns[8];
  std::int32_t rope_position[128];  // dflash_rope_index
  std::int32_t kv_row[8];
  std::int32_t backend_kv_row[8];  // 0 when the row has no backend binding
  std::int32_t lane[8];
  std::int32_t linear_attention_source_slot[8];
  std::int32_t linear_attention_destination_slot[8];
  ops::SamplingConfig sampling[8];
};

struct DFlashDecodeEgress {
  std::int32_t tokens[128];  // round_token_index
  std::int32_t produced[8];
  std::int32_t accepted[8];
};

// Index of draft j of `row` in MtpDecodeIngress::drafts (j < k).
constexpr std::uint32_t mtp_draft_index(std::uint32_t row, std::uint32_t k, std::uint32_t j) {
  return row * k + j;
}
// Index of column j of `row` in MtpDecodeIngress::rope_position and in the
// egress `tokens` of both speculative records (j <= k).
constexpr std::uint32_t round_token_index(std::uint32_t row, std::uint32_t k, std::uint32_t j) {
  return row * (k + 1) + j;
}
constexpr std::uint32_t mtp_rope_index(std::uint32_t row, std::uint32_t k, std::uint32_t j) {
  return round_token_index(row, k, j);
}
constexpr std::uint32_t dflash_rope_index(std::uint32_t row, std::uint32_t k, std::uint32_t j) {
  return round_token_index(row, k, j);
}
// Index of next draft j of `row` in MtpDecodeEgress::next_drafts: draft-major
// with the Program's batch capacity (its lane count) as stride.
constexpr std::uint32_t next_draft_index(std::uint32_t row, std::uint32_t j, std::uint32_t batch_capacity) {
  return row + j * batch_capacity;
}

static_assert(sizeof(OrdinaryDecodeIngress) == 512 && offsetof(OrdinaryDecodeIngress, sampling) == 192);
static_assert(offsetof(OrdinaryDecodeIngress, linear_attention_destination_slot) == 160);
static_assert(sizeof(OrdinaryDecodeEgress) == 32);
static_assert(sizeof(MtpDecodeIngress) == 992);
static_assert(offsetof(MtpDecodeIngress, drafts) == 160 && offsetof(MtpDecodeIngress, rope_position) == 320);
static_assert(offsetof(MtpDecodeIngress, kv_row) == 512 && offsetof(MtpDecodeIngress, rope_delta) == 640);
static_assert(offsetof(MtpDecodeIngress, sampling) == 672);
static_assert(sizeof(MtpDecodeEgress) == 448);
static_assert(offsetof(MtpDecodeEgress, produced) == 192 && offsetof(MtpDecodeEgress, next_drafts) == 256);
static_assert(offsetof(MtpDecodeEgress, next_draft_count) == 416);
static_assert(sizeof(DFlashDecodeIngress) == 1184);
static_assert(offsetof(DFlashDecodeIngress, rope_position) == 192 &&
              offsetof(DFlashDecodeIngress, kv_row) == 704);
static_assert(offsetof(DFlashDecodeIngress, lane) == 768 && offsetof(DFlashDecodeIngress, sampling) == 864);
static_assert(sizeof(DFlashDecodeEgress) == 576 && offsetof(DFlashDecodeEgress, produced) == 512);

// The value narrowed to a non-negative 32-bit record field (at most
// 2^31 - 1); std::overflow_error with `what` as its message otherwise.
std::uint32_t checked_nonnegative(std::int64_t value, const char* what);

}  // namespace drelix::models::qwen3_5
