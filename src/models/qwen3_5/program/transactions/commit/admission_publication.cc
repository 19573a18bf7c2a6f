#include "models/qwen3_5/program/transactions/commit/admission_publication.h"

#include <stdexcept>

#include "models/qwen3_5/program/prefill/request_materialization.h"

namespace drelix::models::qwen3_5 {

SequenceCapability publish_admission(RoundEnvironment& env, MaterializationTransaction& tx) {
  SequenceStorage& storage = *env.storage;
  if (!tx.transfer_batch_prepared || !tx.plan || tx.lane >= env.lane_count()) {
    throw std::invalid_argument("materialization transaction is not publishable");
  }
  RequestLane& lane = storage.lane(tx.lane);
  if (lane.generation != tx.lane_generation) throw std::logic_error("admission plan physical epoch is stale");
  if (lane.state != LaneState::free || lane.binding != storage.unbound()) {
    throw std::logic_error("admission destination is not free");
  }
  const std::uint32_t l = tx.lane;
  bool bound = false;
  try {
    if (tx.consumes_private_source) {
      if (tx.source_slot >= storage.config().private_capacity ||
          storage.private_header(tx.source_slot).state != SlotState::retained ||
          storage.private_header(tx.source_slot).generation != tx.source_generation) {
        throw std::logic_error("admission source capability is stale");
      }
    } else if (!tx.continuation.present || tx.continuation.awaits_victim ||
               tx.continuation.slot >= storage.config().private_capacity ||
               storage.private_header(tx.continuation.slot).state != SlotState::reserved) {
      throw std::logic_error("materialization continuation reservation is unavailable");
    }
    const std::uint32_t slot = tx.consumes_private_source ? tx.source_slot : tx.continuation.slot;
    storage.private_header(slot).state = SlotState::bound;
    PrivateContinuation& c = storage.continuation(slot);
    lane.binding = slot;
    c.bound_lane = l;
    bound = true;
    tx.continuation.used = true;

    // Read before the lane takes the restored image over.
    const bool state_restored = tx.state_restored;
    materialize_request(env, l, c, tx);

    ContextResources owned = storage.sequence_owner_resources(c);
    owned.lanes = 1;
    if (!(owned == tx.requirements.entitlement)) {
      throw std::logic_error("materialized sequence does not match its active entitlement");
    }
    // A reused prefix counts once: as a restore when its state image came
    // back from Host, as a move when the lane takes a consumed source's
    // image over, else as a fork (of a shared prefix's checkpoint, a long
    // anchor, a source kept cached, or a copy of an image others still
    // reference).
    if (tx.reuse_path != 0) {
      if (state_restored) {
        ++tx.counters.restores;
      } else if (tx.consumes_private_source && !tx.has_shared_source && !tx.copies_source_state) {
        ++tx.counters.moves;
      } else {
        ++tx.counters.forks;
        ++tx.counters.historical_fork_hits;
      }
    }
    lane.entitlement = tx.requirements.entitlement;
    lane.second_resources = tx.requirements.fresh_demand;
    storage.advance_lane_generation(l);
    return SequenceCapability{storage.owner(), l, lane.generation};
  } catch (...) {
    if (bound && lane.binding != storage.unbound()) {
      storage.unbind_lane(storage.continuation(lane.binding), l);
    } else if (tx.continuation.present && !tx.consumes_private_source) {
      storage.free_continuation_slot(tx.continuation.slot);
    }
    storage.advance_lane_generation(l);
    throw;
  }
}

}  // namespace drelix::models::qwen3_5
