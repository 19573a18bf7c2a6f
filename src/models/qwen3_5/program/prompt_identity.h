// Prompt identity: what decides whether a cached prefix may stand in for the
// first k positions of a new prompt. A PrefixShortlist holds one 128-bit hash
// per prefix length for cheap lookups; a ResidentPrefixIdentity keeps the data
// the hash summarises (token kinds, MRoPE planes, Vision items, rewrite
// execution frontiers) so that a hash match can be confirmed exactly. Token
// ids are kept by the owner beside the identity.
//
// Used by request planning, admission, capture and commit on the scheduler
// thread inside Program operations; no locks. Builders and appends throw and
// may leave the structure partly changed (its owner rebuilds or clears it);
// the comparisons never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/frontend/vision_item.h"

namespace drelix::models::qwen3_5 {

using frontend::VisionItem;
using PreparedPromptContents = frontend::FrontendPrompt::Impl;

struct IdentityHash {
  std::uint64_t h0 = 0;
  std::uint64_t h1 = 0;
  bool operator==(const IdentityHash&) const = default;
};

inline constexpr IdentityHash kPrefixShortlistBase{0x14650fb0739d0383ull, 0x6c62272e07bb0142ull};

// Entry k identifies positions [0, k); a built shortlist of n positions holds
// n + 1 entries, entry 0 being kPrefixShortlistBase.
struct PrefixShortlist {
  std::vector<IdentityHash> entries;
};

struct ResidentPrefixIdentity {
  std::vector<std::uint8_t> kinds;  // 0 text, 1 image, 2 video
  std::vector<std::int32_t> plane0;
  std::vector<std::int32_t> plane1;
  std::vector<std::int32_t> plane2;
  std::vector<VisionItem> vision_items;
  std::vector<std::uint32_t> frontiers;  // strictly increasing, each in [1, n]

  std::uint64_t length() const { return kinds.size(); }
};

// Folds v into both lanes, byte-wise, least significant byte first.
void identity_hash_mix(IdentityHash& h, std::uint64_t v);

// Appends the entry of one more position; folds every frontier at the cursor
// that equals the new prefix length and advances the cursor past them.
void append_shortlist_position(PrefixShortlist& shortlist, TokenId token, std::uint8_t kind, std::int32_t p0,
                               std::int32_t p1, std::int32_t p2, std::span<const std::uint32_t> frontiers,
                               std::uint64_t& cursor);

void build_prefix_shortlist(PrefixShortlist& out, const PreparedPromptContents& prompt);
void append_generated_shortlist(PrefixShortlist& shortlist, std::span<const TokenId> ids,
                                std::int32_t rope_delta, std::optional<std::uint32_t> split = std::nullopt);
void truncate_prefix_shortlist(PrefixShortlist& shortlist, std::uint64_t len);
IdentityHash prefix_shortlist_entry(const PrefixShortlist& shortlist, std::uint64_t k);
void reserve_prefix_shortlist(PrefixShortlist& shortlist, std::uint64_t n);

void build_resident_prefix_identity(ResidentPrefixIdentity& out, const PreparedPromptContents& prompt);
void append_generated_prefix_identity(ResidentPrefixIdentity& identity, std::uint64_t count,
                                      std::int32_t rope_delta,
                                      std::optional<std::uint32_t> split = std::nullopt);
void truncate_resident_prefix_identity(ResidentPrefixIdentity& identity, std::uint64_t len);
void clear_resident_prefix_identity(ResidentPrefixIdentity& identity) noexcept;
void reserve_resident_prefix_identity(ResidentPrefixIdentity& identity, std::uint64_t n);

// True with the number of items wholly within [0, len); false when an item is
// malformed, divided by len, or follows an item beyond len. Never throws.
bool count_vision_items_within(std::span<const VisionItem> items, std::uint64_t len,
                               std::uint64_t& count) noexcept;
// Validated end of the item's last token span within a prompt of n tokens.
std::uint64_t vision_item_token_end(const VisionItem& item, std::uint64_t n);
bool vision_items_equal(const VisionItem& a, const VisionItem& b) noexcept;

bool prompt_matches_resident_prefix(const PreparedPromptContents& prompt,
                                    std::span<const TokenId> resident_ids,
                                    const ResidentPrefixIdentity& identity, std::uint64_t len) noexcept;
// Token ids are compared by the caller.
bool resident_prefixes_match(const ResidentPrefixIdentity& a, const ResidentPrefixIdentity& b,
                             std::uint64_t len) noexcept;

}  // namespace drelix::models::qwen3_5
