// The capacities a Program derives from its normalised options before it
// allocates anything: the KV address spaces of each KV table and the host
// bytes it reserves for sequences. Pure; refusals are exceptions, never a
// wrapped size.
#pragma once

#include <cstdint>

#include "models/qwen3_5/program/program_config.h"
#include "runtime/engine/public/engine_options.h"

namespace drelix::models::qwen3_5 {

// max_private_continuations + max_shared_prefixes + 1 (one space for the
// open transaction). std::logic_error "Qwen3.5 context cache options are not
// normalized" when either count is absent; std::overflow_error "Qwen3.5 KV
// address-space capacity exceeds uint32" when the two sum to 0 or beyond
// 2^32 - 1, "Qwen3.5 KV transaction address capacity exceeds uint32" when
// they sum to exactly 2^32 - 1.
std::uint32_t kv_address_space_capacity(const ContextCacheOptions& cache);

// The host bytes reserved for prompt tokens, identities and shortlists of
// max_context + 1 positions (per private continuation and for the
// transaction scratch) and for the ordered membership of `spaces` address
// spaces of `pages_per_space` pages; std::overflow_error "Qwen3.5 sequence
// reservations exceed size_t" when they leave the addressable range.
// Requires normalised options.
std::uint64_t sequence_reservation_bytes(const PlanningInputs& inputs, std::uint32_t spaces,
                                         std::uint32_t pages_per_space);

}  // namespace drelix::models::qwen3_5
