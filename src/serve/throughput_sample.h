// One sample of the server's statistics thread: the interval since the
// previous sample and the two runtime-statistics snapshots that bound it.
#pragma once

#include <cstdint>

#include "runtime/engine/public/statistics.h"

namespace drelix::serve {

struct ThroughputSample {
  double interval_seconds = 0.0;
  // Differences of the two snapshots' cumulative counters.
  std::uint64_t computed_prefill_tokens = 0;
  std::uint64_t committed_decode_tokens = 0;
  std::uint64_t decode_rounds = 0;
  std::uint64_t decode_row_rounds = 0;
  EngineRuntimeStatistics previous;
  EngineRuntimeStatistics current;
};

}  // namespace drelix::serve
