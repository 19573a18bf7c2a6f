#pragma once
// The execution envelope of a batched call: the closed range [lo, hi] that
// every per-row count of the call lies in when the row takes part. Grids are
// sized from hi, never from device data, so a captured graph replays for any
// counts inside the envelope; rows whose count falls outside are skipped.

#include <cstdint>

namespace ops {

struct ExecutionEnvelope {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
};

}  // namespace ops
