// The per-request counters a lane keeps while its request runs and hands to
// the engine with every committed row and at settlement: timing of the
// prompt and of decoding, and the speculative-decoding statistics. Plain
// values; scheduler thread.
#pragma once

#include <cstdint>
#include <vector>

namespace drelix::models::qwen3_5 {

struct SpeculativeStatistics {
  std::uint8_t decode_backend = 0;
  std::uint8_t speculative = 0;
  std::uint32_t draft_window = 0;
  std::uint64_t rounds = 0;
  std::uint64_t drafts_proposed = 0;
  std::uint64_t drafts_accepted = 0;
  std::uint64_t rounds_without_drafts = 0;
  std::vector<std::uint64_t> accepted_by_position;  // one per draft position
};

struct LaneStatistics {
  double prefill_seconds = 0;  // admission preparation and prefill steps
  double vision_seconds = 0;
  double text_prefill_seconds = 0;
  double decode_seconds = 0;
  SpeculativeStatistics speculative;
};

}  // namespace drelix::models::qwen3_5
