/*
 * Records a speculative round in the lane's statistics and pending record, and packs the host
 * result tables into the output handed back. Neither function moves the verified sequence; the
 * pending record notes where it stood before the round.
 */
#include "models/qwen3_5/program/decode/speculative_row_booking.h"

namespace drelix::models::qwen3_5 {

void book_speculative_row(RequestLane& lane, const PrivateContinuation& c, std::uint32_t extent,
                          std::uint32_t accepted, std::uint32_t produced, double decode_seconds) {
  SpeculativeStatistics& stats = lane.statistics.speculative;
  if (extent > 0) {
    ++stats.rounds;
    stats.drafts_proposed += extent;
    stats.drafts_accepted += accepted;
    // Accepting 2 drafts counts positions 0 and 1; positions past the array are not counted.
    for (std::uint32_t j = 0; j < accepted && j < stats.accepted_by_position.size(); ++j) {
      ++stats.accepted_by_position[j];
    }
  } else {
    ++stats.rounds_without_drafts;
  }
  lane.pending = PendingTokenRecord{PendingKind::Speculative, c.verified_frontier, c.verified_ledger_length,
                                    0, produced};
  lane.state = LaneState::pending;
  lane.statistics.decode_seconds += decode_seconds;
}

DecodeRoundOutput speculative_round_output(const std::int32_t* tokens, const std::int32_t* produced,
                                           std::uint64_t rows, std::uint32_t k, const PhaseTimes& times) {
  DecodeRoundOutput result;
  result.tokens = tokens;
  // With k = 3 and 2 rows there are 8 slots, and row 1 starts at slot 4.
  result.token_slots = rows * (k + 1);
  result.produced = produced;
  result.produced_rows = rows;
  result.stride = k + 1;
  result.submit_ns = times.submit_ns;
  result.wait_ns = times.wait_ns;
  result.post_ns = times.post_ns;
  return result;
}

}  // namespace drelix::models::qwen3_5
