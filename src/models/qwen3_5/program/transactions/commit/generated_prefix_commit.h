// Commit of a sequence's generated-prefix identity: after a round's tokens
// are accepted, the resident prefix identity and the prefix shortlist must
// describe exactly the candidate token ledger, with an optional execution
// split (a position inside the accepted tokens that becomes a rewrite
// execution frontier). Scheduler thread; changes only the given sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "models/qwen3_5/frontend/tokenizer_types.h"
#include "models/qwen3_5/program/prompt_identity.h"

namespace drelix::models::qwen3_5 {

// The tokens of ledger[base, end) must equal `tokens`, and the identity and
// shortlist must stand at the base or at the ledger's end. At the end
// without a split nothing changes; otherwise both are cut back to the base
// and the tokens appended with the RoPE delta and the split.
// std::logic_error "committed generated-prefix identity has an invalid span",
// "generated-prefix identity is not at its base or committed extent",
// "committed generated-prefix identity changed the ledger shape".
void commit_generated_prefix_identity(std::span<const TokenId> ledger, ResidentPrefixIdentity& identity,
                                      PrefixShortlist& shortlist, std::int32_t rope_delta, std::uint32_t base,
                                      std::span<const TokenId> tokens, std::optional<std::uint32_t> split);

}  // namespace drelix::models::qwen3_5
