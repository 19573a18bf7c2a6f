// Rebuild accounting of a sequence: its endpoint PrefillWork must always be
// what a fresh prefill from its rebuild base to its verified frontier would
// cost, so the context-cost model can price recomputing it. Every advance of
// a verified frontier goes through here. Pure; scheduler thread.
#pragma once

#include <cstdint>

#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// Advances `work` (tokens = the verified frontier) from `frontier` to
// `new_frontier`, counting chunks of `chunk` tokens laid from `base`.
// Attention pairs become new_frontier (new_frontier + 1) / 2, saturating;
// the Vision figures stay. std::logic_error "sequence rebuild work is not
// aligned with its frontier" (new_frontier below frontier, tokens not at the
// frontier, base past it, chunk 0) or "sequence rebuild chunk accounting is
// invalid" (fewer chunks than the frontier needs). Nothing changes on failure.
void account_sequence_rebuild(PrefillWork& work, std::uint32_t frontier, std::uint32_t base,
                              std::uint32_t new_frontier, std::uint32_t chunk);

}  // namespace drelix::models::qwen3_5
