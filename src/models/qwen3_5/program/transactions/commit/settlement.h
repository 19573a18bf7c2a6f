// The end of a request's tenure in a lane: a finished sequence is either
// kept as a retained private continuation (its state frozen into its
// endpoint checkpoint) or released; an active sequence can be discarded at
// any time outside a pending batch; and abort_all releases every lane and
// continuation when the engine drains or fails. Refusals are results, not
// exceptions. Scheduler thread only.
#pragma once

#include <optional>

#include "models/qwen3_5/program/decode/lane_statistics.h"
#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/facade/program_records.h"

namespace drelix::models::qwen3_5 {

struct SequenceSettlement {
  bool refused = true;
  LaneStatistics statistics;
};

struct TerminalRetention {
  bool refused = true;
  bool released = true;  // the state was released instead of retained
  LaneStatistics statistics;
  ContinuationSummary summary;  // of the retained continuation
  std::optional<ContinuationHandle> continuation;
};

// Whether a context transaction or a pending batch occupies the Program.
struct ProgramActivity {
  bool context_transaction = false;
  bool pending_batch = false;
};

// Releases the sequence of a live lane that is neither free nor pending.
SequenceSettlement discard_sequence(RoundEnvironment& env, ProgramEpoch& epoch,
                                    const ProgramActivity& activity, const SequenceCapability& sequence);

// Keeps a terminal lane's sequence as a retained continuation when its
// request asked for it (the lane's retention flag), else releases it.
TerminalRetention retain_terminal_sequence(RoundEnvironment& env, ProgramEpoch& epoch,
                                           const ProgramActivity& activity,
                                           const SequenceCapability& sequence);

// Unbinds every lane (advancing its generation) and frees every private
// continuation slot. Never throws.
void release_all_sequences(RoundEnvironment& env) noexcept;

}  // namespace drelix::models::qwen3_5
