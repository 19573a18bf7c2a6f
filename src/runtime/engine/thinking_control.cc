/*
 * Finds the end of a thinking phase in text that arrives in pieces. One matcher keeps a short tail
 * of text and closes the phase at the tag; the other steps through the longer close sequence with
 * a failure table built at compile time.
 */
#include "runtime/engine/thinking_control.h"

#include <algorithm>
#include <array>

namespace drelix::runtime {
namespace {

constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kCloseSequence = "\n</think>\n\n";

constexpr std::array<std::uint64_t, kCloseSequence.size()> failure_table() {
  std::array<std::uint64_t, kCloseSequence.size()> table{};
  std::uint64_t k = 0;
  for (std::uint64_t i = 1; i < kCloseSequence.size(); ++i) {
    while (k > 0 && kCloseSequence[i] != kCloseSequence[k]) k = table[k - 1];
    if (kCloseSequence[i] == kCloseSequence[k]) ++k;
    // Length of the longest proper prefix that also ends at byte i. Only the newlines at 9 and 10
    // repeat the start, so both entries are 1 and the others 0.
    table[i] = k;
  }
  return table;
}

constexpr auto kFailure = failure_table();

}  // namespace

void advance_close_matcher(ThinkingState& state, std::string_view bytes) {
  if (!state.open || bytes.empty()) return;
  state.close_tail.append(bytes);
  if (state.close_tail.size() >= kThinkClose.size() &&
      state.close_tail.find(kThinkClose) != std::string::npos) {
    state.close_tail.clear();
    state.open = false;
    state.control_pending = false;
    return;
  }
  // A full tag was handled above, so at most 7 bytes can begin one. After "a</th" the tail becomes
  // "</th"; after "abc" it is emptied.
  const std::size_t limit = std::min(state.close_tail.size(), kThinkClose.size() - 1);
  std::size_t keep = 0;
  for (std::size_t k = limit; k > 0; --k) {
    if (std::string_view(state.close_tail).substr(state.close_tail.size() - k) == kThinkClose.substr(0, k)) {
      keep = k;
      break;
    }
  }
  state.close_tail.erase(0, state.close_tail.size() - keep);
}

bool CloseSequenceMatcher::advance(std::string_view bytes) {
  if (!active) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    while (position > 0 && bytes[i] != kCloseSequence[position]) position = kFailure[position - 1];
    if (bytes[i] == kCloseSequence[position]) ++position;
    if (position == kCloseSequence.size()) {
      active = false;
      position = 0;
      // A match before the last byte also deactivates the matcher, but returns false and leaves
      // the remaining bytes unread.
      return i + 1 == bytes.size();
    }
  }
  return false;
}

}  // namespace drelix::runtime
