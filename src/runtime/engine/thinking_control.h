// Thinking-phase state of an output session: the budget count and the
// detection of "</think>" that closes the phase, and the matcher of the
// exact close sequence "\n</think>\n\n" that marks where a prompt's
// thinking ends for prefix execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drelix::runtime {

struct ThinkingState {
  std::optional<std::uint32_t> budget;
  std::string close_tail;
  std::uint32_t model_thinking_tokens = 0;
  std::uint32_t control_tokens = 0;
  bool open = false;
  bool control_pending = false;
  bool control_applied = false;
};

// While open, looks for "</think>" across token texts; finding it closes the
// phase and clears any pending control.
void advance_close_matcher(ThinkingState& state, std::string_view bytes);

// Knuth-Morris-Pratt matcher of "\n</think>\n\n"; deactivates at its first
// complete match.
struct CloseSequenceMatcher {
  std::uint64_t position = 0;
  bool active = false;

  // Runs over the bytes; returns true when a complete match ended exactly at
  // their last byte.
  bool advance(std::string_view bytes);
};

}  // namespace drelix::runtime
