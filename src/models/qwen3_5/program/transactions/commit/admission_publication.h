// Publication of an admission: a materialization that finished its
// reservations binds its destination lane to the sequence's continuation
// slot, materializes the request into the lane and hands the engine the
// new sequence's capability. Scheduler thread.
#pragma once

#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/transactions/materialization_transaction.h"

namespace drelix::models::qwen3_5 {

// std::invalid_argument "materialization transaction is not publishable";
// std::logic_error "admission plan physical epoch is stale", "admission
// destination is not free", "materialization continuation reservation is
// unavailable", "materialized sequence does not match its active
// entitlement". A failure past the destination checks unbinds the lane (or
// frees the slot it was given) and advances the lane generation, so no
// capability of the failed admission stays live.
SequenceCapability publish_admission(RoundEnvironment& env, MaterializationTransaction& tx);

}  // namespace drelix::models::qwen3_5
