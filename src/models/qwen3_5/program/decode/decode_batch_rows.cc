/*
 * Turns lane numbers into checked sequence pointers and brackets the wait for the device with
 * timer phases. The first bad row throws, so a caller receives either the whole batch or nothing.
 */
#include "models/qwen3_5/program/decode/decode_batch_rows.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace drelix::models::qwen3_5 {

DecodeBatchRows gather_decode_rows(const RoundEnvironment& env, std::span<const std::uint32_t> lanes,
                                   std::span<const std::uint32_t> budgets, const char* kind,
                                   RowDecodeReady ready) {
  SequenceStorage& storage = *env.storage;
  const std::size_t rows = lanes.size();
  if (rows == 0 || rows > env.lane_count() || budgets.size() != rows) {
    throw std::invalid_argument(std::string(kind) + " batch membership is invalid");
  }
  DecodeBatchRows out;
  for (std::size_t i = 0; i < rows; ++i) {
    bool repeated = false;
    // Compares with earlier rows only: for lanes {2, 5, 2} the repeat is found at i = 2, j = 0.
    // The check comes before active_sequence, so an out-of-range lane is never looked up.
    for (std::size_t j = 0; j < i; ++j) repeated |= lanes[j] == lanes[i];
    if (lanes[i] >= env.lane_count() || repeated) {
      throw std::invalid_argument(std::string(kind) + " batch contains an invalid or duplicate lane");
    }
    PrivateContinuation& c = storage.active_sequence(lanes[i]);
    if (!ready(env, storage.lane(lanes[i]), budgets[i], c)) {
      throw std::logic_error(std::string(kind) + " batch row is not decode-ready");
    }
    // Points into the storage's own sequence, so later changes to it show through this row.
    out.sequences[i] = &c;
    out.largest_frontier = std::max(out.largest_frontier, c.verified_frontier);
  }
  return out;
}

std::uint64_t wait_for_round(const RoundEnvironment& env, PhaseTimer& timer, TraceMessage message,
                             std::uint64_t rows) {
  timer.enter_device_wait();
  {
    TraceRange wait_range(message, TraceCategory::Control, rows);
    env.device->synchronize();
  }
  // Entered only after synchronize returns, so the blocking time stays in the device-wait phase.
  timer.enter_post();
  return PhaseTimer::steady_now();
}

}  // namespace drelix::models::qwen3_5
