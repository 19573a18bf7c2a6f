/*
 * Brings the prefix identity and the shortlist to the end of the ledger by cutting both back to
 * the base and appending the accepted tokens, with length checks before and after.
 */
#include "models/qwen3_5/program/transactions/commit/generated_prefix_commit.h"

#include <algorithm>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

// The shortlist has one entry more than the prefix has tokens: length 5 needs 6 entries. Testing
// for empty first keeps the subtraction from wrapping.
bool stands_at(const ResidentPrefixIdentity& identity, const PrefixShortlist& shortlist,
               std::uint64_t length) {
  return identity.length() == length && !shortlist.entries.empty() && shortlist.entries.size() - 1 == length;
}

}  // namespace

void commit_generated_prefix_identity(std::span<const TokenId> ledger, ResidentPrefixIdentity& identity,
                                      PrefixShortlist& shortlist, std::int32_t rope_delta, std::uint32_t base,
                                      std::span<const TokenId> tokens, std::optional<std::uint32_t> split) {
  const std::uint64_t length = ledger.size();
  // base is compared first, so the subtraction and the iterator stay in range. A ledger of 10 with
  // base 7 needs 3 tokens and a split of 1 to 3.
  if (base > length || tokens.size() != length - base ||
      !std::equal(tokens.begin(), tokens.end(), ledger.begin() + base) ||
      (split && (*split == 0 || *split > tokens.size()))) {
    throw std::logic_error("committed generated-prefix identity has an invalid span");
  }
  const bool at_end = stands_at(identity, shortlist, length);
  if (!at_end && !stands_at(identity, shortlist, base)) {
    throw std::logic_error("generated-prefix identity is not at its base or committed extent");
  }
  // With a split the tokens are appended again even at the end, since the split is passed in with
  // the append.
  if (at_end && !split) return;
  truncate_resident_prefix_identity(identity, base);
  truncate_prefix_shortlist(shortlist, base);
  append_generated_prefix_identity(identity, tokens.size(), rope_delta, split);
  append_generated_shortlist(shortlist, tokens, rope_delta, split);
  if (!stands_at(identity, shortlist, length)) {
    throw std::logic_error("committed generated-prefix identity changed the ledger shape");
  }
}

}  // namespace drelix::models::qwen3_5
