// Resolution of a decided speculative round (MTP, DFlash, DFlash2): each row
// keeps the prefix of its round's tokens the engine accepted. The recurrent
// state is folded to the kept prefix, a row that ends on fewer tokens than
// its round produced gets the hidden state of its last kept column as its
// continuation row, and the tokens enter the sequence; cancelled rows give
// their lane back. Every row is checked before any device work or state
// change. Called by the pending-batch resolution; scheduler thread; device
// work on the compute stream with one synchronisation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

namespace drelix::models::qwen3_5 {

// The hidden column a row keeps: the last kept token's for a finishing row
// that keeps fewer than it produced, else the round's last.
std::uint32_t speculative_hidden_selector(std::uint32_t kept, std::uint32_t produced, bool finish,
                                          bool cancel);

// std::logic_error "speculative pending batch has no ReplaySSM records",
// "speculative pending batch no longer matches Program state", "speculative
// pending row is not at its recorded base", "speculative pending row has an
// invalid committed prefix", "partial speculative commit has no target
// frame", "cancelled speculative lane is not strictly releasable". `timer`
// is the caller's, in its post phase.
void resolve_speculative_batch(RoundEnvironment& env, std::span<const std::uint32_t> lanes,
                               std::span<const std::uint32_t> accepted, std::span<const std::uint8_t> finish,
                               std::span<const std::uint8_t> cancel,
                               std::span<const std::optional<std::uint32_t>> splits, PhaseTimer& timer);

}  // namespace drelix::models::qwen3_5
