/*
 * Adds measured transfers to the running statistics, split by kind and direction, with nanoseconds
 * turned into seconds. The counters only grow, so each observation must be passed in once.
 */
#include "runtime/engine/transfer_statistics.h"

namespace drelix::runtime {
namespace {

double seconds_of(const TransferObservation& observation) {
  return static_cast<double>(observation.elapsed_ns) * 1e-9;
}

}  // namespace

void TransferObservation::accumulate(const TransferObservation& observation,
                                     const KvTransferCounters& counters) {
  const auto d = static_cast<std::size_t>(observation.direction);
  // The direction is used as an index for 0 to 2, so other values must be dropped first.
  if (d >= 3) return;
  counters.pages[d] += observation.pages;
  counters.bytes[d] += observation.bytes;
  counters.seconds[d] += seconds_of(observation);
}

void accumulate_phase_costs(EngineRuntimeStatistics& s, std::span<const TransferObservation> observations) {
  for (const TransferObservation& o : observations) {
    // Added before kind and direction are checked, so this total also covers observations that the
    // switch ignores.
    s.actual_transfer_seconds += seconds_of(o);
    const auto d = static_cast<std::size_t>(o.direction);
    switch (o.kind) {
      case TransferKind::StateImage:
        if (d >= 3) break;
        s.state_transfer_count[d] += 1;
        s.state_transfer_bytes[d] += o.bytes;
        s.state_transfer_seconds[d] += seconds_of(o);
        break;
      case TransferKind::MainKv:
        // The temporary holds references, so the additions land in the fields of `s`.
        TransferObservation::accumulate(
            o, {s.main_kv_transfer_pages, s.main_kv_transfer_bytes, s.main_kv_transfer_seconds});
        break;
      case TransferKind::BackendKv:
        TransferObservation::accumulate(
            o, {s.backend_kv_transfer_pages, s.backend_kv_transfer_bytes, s.backend_kv_transfer_seconds});
        break;
      default:
        break;
    }
  }
}

}  // namespace drelix::runtime
