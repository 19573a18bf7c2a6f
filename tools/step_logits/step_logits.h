// Greedy generation of one text prompt as the drelix program configures it
// (its command-line options, engine and request settings), driven round by
// round through the loaded model's Program so that every step's logits can
// be read back: the prefill's last-token logits, then those of each decode
// round (with --spec, the target's verification logits of every token the
// round keeps). Every step runs (no stop token or string ends it). For the
// end-to-end checks of a device backend against the host backend and the
// numpy reference forward (drelix-step-logits, scripts/emulated-engine.sh).
#pragma once

#include <cstdint>
#include <vector>

#include "cli/command_line.h"

namespace drelix::tools {

struct StepLogits {
  std::vector<TokenId> prompt_ids;
  std::vector<TokenId> token_ids;  // one per step
  std::uint32_t domain = 0;        // the tokenizer's ids: the rows kept of each step
  std::uint32_t vocab = 0;         // the output head's rows
  std::vector<float> logits;       // [steps, domain], step-major
  std::vector<std::uint32_t> round_tokens;  // tokens of each round, the prefill's first
};

// Requires a --prompt, no --messages or --vision; throws
// std::invalid_argument otherwise, and whatever loading or the Program throws.
StepLogits trace_greedy_steps(const CommandLineOptions& options);

}  // namespace drelix::tools
