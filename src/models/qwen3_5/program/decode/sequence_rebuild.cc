/*
 * Keeps a sequence's rebuild cost in step with its verified frontier by replacing the chunk share
 * counted from the rebuild base and recomputing the attention pairs.
 */
#include "models/qwen3_5/program/decode/sequence_rebuild.h"

#include <stdexcept>

#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

// Rounds up: base 0, end 513, chunk 512 gives 512 / 512 + 1 = 2. Equal ends return 0 early because
// the subtraction would wrap.
std::uint64_t chunks_from(std::uint32_t base, std::uint32_t end, std::uint32_t chunk) {
  return end == base ? 0 : (std::uint64_t{end} - base - 1) / chunk + 1;
}

}  // namespace

void account_sequence_rebuild(PrefillWork& work, std::uint32_t frontier, std::uint32_t base,
                              std::uint32_t new_frontier, std::uint32_t chunk) {
  if (new_frontier < frontier || work.tokens != frontier || base > frontier || chunk == 0) {
    throw std::logic_error("sequence rebuild work is not aligned with its frontier");
  }
  if (new_frontier == frontier) return;
  const std::uint64_t before = chunks_from(base, frontier, chunk);
  if (work.chunks < before) throw std::logic_error("sequence rebuild chunk accounting is invalid");
  const std::uint64_t a = new_frontier;
  // Chunks beyond the share counted from the base stay in the total.
  work.chunks = work.chunks - before + chunks_from(base, new_frontier, chunk);
  work.tokens = a;
  // Halving the even factor keeps the division exact: 5 gives 5 x 3 = 15.
  work.attention_pairs =
      a % 2 == 0 ? runtime::saturating_mul(a / 2, a + 1) : runtime::saturating_mul(a, (a + 1) / 2);
}

}  // namespace drelix::models::qwen3_5
