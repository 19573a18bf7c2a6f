/*
 * Holds the non-template parts of the checkpoint helpers: a token check, a clamped timer and the
 * throwing functions that LongAnchorSet::validate calls when a set breaks its rules.
 */
#include "runtime/planning/checkpoint_keys.h"

#include <stdexcept>

namespace drelix::models::qwen3_5 {

PrefillWork checkpoint_rebuild_work(const PrefillWork& work, std::uint32_t frontier) {
  if (work.tokens != frontier) throw std::logic_error("checkpoint rebuild work does not match its frontier");
  return work;
}

std::int64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // The steady clock never runs backwards, so a negative span arises only from a start later than
  // now.
  return ns > 0 ? ns : 0;
}

void throw_long_anchor_capacity() { throw std::logic_error("long-anchor set exceeds configured capacity"); }
void throw_long_anchor_ordinal() {
  throw std::logic_error("long-anchor ordinal is outside configured slots");
}
void throw_long_anchor_duplicate() { throw std::logic_error("long-anchor ordinals are not unique"); }

}  // namespace drelix::models::qwen3_5
