// Measured context transfers and how they add to the engine's runtime
// statistics: the planner hands each transaction result's observations here
// when it adopts the result (scheduler thread, execution mutex held).
#pragma once

#include <cstdint>
#include <span>

#include "runtime/engine/public/statistics.h"

namespace drelix::runtime {

enum class TransferKind : std::uint8_t { StateImage = 0, MainKv = 1, BackendKv = 2 };
enum class TransferDirection : std::uint8_t { DeviceToHost = 0, HostToDevice = 1, DeviceToDevice = 2 };

// The counters of one KV kind, per direction.
struct KvTransferCounters {
  TransferTriple<std::uint64_t>& pages;
  TransferTriple<std::uint64_t>& bytes;
  TransferTriple<double>& seconds;
};

struct TransferObservation {
  TransferKind kind = TransferKind::StateImage;
  TransferDirection direction = TransferDirection::DeviceToHost;
  std::uint64_t bytes = 0;
  std::uint32_t pages = 0;
  std::uint64_t elapsed_ns = 0;

  // Adds pages, bytes and seconds to `counters` at this direction; an
  // unknown direction adds nothing.
  static void accumulate(const TransferObservation& observation, const KvTransferCounters& counters);
};

// Adds every observation of a transaction result: all of them to the total
// transfer seconds, state images to the state-image counters, Main and
// Backend KV through `accumulate`; unknown kinds and directions are ignored.
void accumulate_phase_costs(EngineRuntimeStatistics& statistics,
                            std::span<const TransferObservation> observations);

}  // namespace drelix::runtime
