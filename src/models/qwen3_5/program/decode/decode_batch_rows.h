// The host-side steps every decode round kind (ordinary, MTP, DFlash) shares
// around its device work: the membership checks that pick the batch's
// sequences before anything is enqueued, the single wait for the device, and
// the time a round adds to each lane. Scheduler thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "models/qwen3_5/program/decode/decode_io_records.h"
#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5 {

// Whether one row may take part in a round of its kind.
using RowDecodeReady = bool (*)(const RoundEnvironment& env, const RequestLane& lane, std::uint32_t budget,
                                const PrivateContinuation& c);

struct DecodeBatchRows {
  std::array<PrivateContinuation*, kDecodeRowCapacity> sequences{};  // in batch order
  std::uint32_t largest_frontier = 0;                                // the largest verified frontier
};

// The active sequences of `lanes`, checked in batch order; `kind` names the
// round in the messages. std::invalid_argument "<kind> batch membership is
// invalid" for no lanes, more lanes than the storage has or a budget count
// other than the lane count, std::invalid_argument "<kind> batch contains an
// invalid or duplicate lane", std::logic_error "<kind> batch row is not
// decode-ready" when `ready` refuses a row.
DecodeBatchRows gather_decode_rows(const RoundEnvironment& env, std::span<const std::uint32_t> lanes,
                                   std::span<const std::uint32_t> budgets, const char* kind,
                                   RowDecodeReady ready);

// Moves `timer` to the device wait, waits for the compute stream once under a
// trace range `message` of `rows`, moves `timer` to the post phase and returns
// the clock reading at which the post phase began.
std::uint64_t wait_for_round(const RoundEnvironment& env, PhaseTimer& timer, TraceMessage message,
                             std::uint64_t rows);

// The seconds between two clock readings; 0 when they run backwards.
inline double round_seconds(std::uint64_t from_ns, std::uint64_t to_ns) {
  return to_ns > from_ns ? static_cast<double>(to_ns - from_ns) * 1e-9 : 0.0;
}

}  // namespace drelix::models::qwen3_5
