// The plain records that travel across the Program's boundary beside the
// request plan's: the change epoch, checkpoint selectors, an assessment's
// outcome, the resource usage and the transfer timing sample. Plain values, copied freely;
// read and written on the scheduler thread.
#pragma once

#include <cstdint>

#include "models/qwen3_5/program/generation_handles.h"
#include "runtime/planning/context_resources.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// Change counter of a Program: 1 after construction, advanced by every
// state-changing operation, 2^64 - 1 followed by 1. A record carrying epoch
// 0 carries none; a record carrying another epoch is stale.
using ProgramEpoch = std::uint64_t;

constexpr ProgramEpoch next_program_epoch(ProgramEpoch e) { return next_counter(e); }

// Which checkpoint of a reuse source an admission starts from.
struct CheckpointSelector {
  std::uint8_t kind = 0;  // 0 endpoint, 1 turn closure, 2 response replay, 3 shared prefix, 4 long anchor
  std::uint32_t frontier = 0;
  std::uint32_t ordinal = 0;

  bool operator==(const CheckpointSelector&) const = default;
};

// What an assessment decided: blocked 0 (can be carried out now), 1 (not as
// things stand), 2 (no assessment); whether it consumes its source.
struct AssessmentOutcome {
  std::uint8_t blocked = 2;
  std::uint8_t consumes_source_copy = 1;

  bool operator==(const AssessmentOutcome&) const = default;
};

// The resources a Program holds now, behind its current epoch.
struct ProgramResourceUsage {
  ProgramEpoch epoch = 0;
  std::uint32_t state_images = 0;
  std::uint32_t host_state_images = 0;
  std::uint32_t main_kv_pages = 0;
  std::uint32_t backend_kv_pages = 0;
  std::uint64_t host_kv_bytes = 0;

  bool operator==(const ProgramResourceUsage&) const = default;
};

// One timed transfer batch of a resource class, for the cost model.
struct TransferTimingSample {
  std::uint8_t resource_class = 0;  // 0 StateImage, 1 Main KV, 2 Backend KV
  std::uint8_t flag = 0;
  std::uint64_t bytes = 0;
  std::uint32_t figure = 0;
  TransferWork work;
  std::uint64_t elapsed_ns = 0;  // at least 1; 2^64 - 1 when out of range
};

}  // namespace drelix::models::qwen3_5
