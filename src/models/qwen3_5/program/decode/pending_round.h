// What a round leaves behind for its commit: the pending-token record of each
// lane in the pending batch (what the round produced and where the lane's
// verified sequence stood before it) and the round's output, which the
// pending batch carries to the engine. Plain values; scheduler thread.
#pragma once

#include <cstdint>

namespace drelix::models::qwen3_5 {

enum class PendingKind : std::uint8_t {
  None = 0,
  Prefill = 1,      // the first token, sampled at the end of the prompt
  Ordinary = 2,     // one token of an ordinary decode round
  Speculative = 3,  // the tokens of an MTP or DFlash round
};

struct PendingTokenRecord {
  PendingKind kind = PendingKind::None;
  std::uint32_t base_frontier = 0;
  std::uint32_t base_ledger_length = 0;
  std::uint32_t frontier = 0;
  std::uint32_t pending_count = 0;

  bool operator==(const PendingTokenRecord&) const = default;
};

// The result of every round kind. `tokens` points at the host token table
// (row k starts at k * stride); `produced` at the per-row produced counts of
// the speculative kinds (null for single-token rounds).
struct DecodeRoundOutput {
  const std::int32_t* tokens = nullptr;
  std::uint64_t token_slots = 0;
  const std::int32_t* produced = nullptr;
  std::uint64_t produced_rows = 0;
  std::uint32_t stride = 1;
  std::uint64_t submit_ns = 0;
  std::uint64_t wait_ns = 0;
  std::uint64_t post_ns = 0;
};

}  // namespace drelix::models::qwen3_5
