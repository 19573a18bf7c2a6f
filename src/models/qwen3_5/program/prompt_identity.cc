/*
 * Gives each prefix of a prompt a chained hash and keeps the exact data beside it, so a resident
 * prefix can be found by hash and then confirmed field by field. Building walks the positions
 * once: an entry extends the previous one by a token record, a frontier at that length and the
 * Vision items ending there. Generated tokens extend both structures with the same position
 * arithmetic, so both need the same counts, rope_delta and split to stay in step. The comparisons
 * look only at what lies within a given length.
 */
#include "models/qwen3_5/program/prompt_identity.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kMultiplier0 = 0x100000001b3ull;
constexpr std::uint64_t kMultiplier1 = 0xc2b2ae3d27d4eb4full;
constexpr std::uint64_t kLane1Mix = 0x9e3779b97f4a7c15ull;
// A tag opens each kind of record, so a frontier folded after a token cannot be read as part of
// another token or of a Vision item.
constexpr std::uint64_t kTagToken = 0x6472656c69782d74ull;     // "drelix-t"
constexpr std::uint64_t kTagFrontier = 0x6472656c69782d72ull;  // "drelix-r"
constexpr std::uint64_t kTagVision = 0x6472656c69782d76ull;    // "drelix-v"
constexpr std::uint64_t kSizeMax = std::numeric_limits<std::size_t>::max();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// 32-bit values fold zero-extended from their bit pattern.
std::uint64_t u32_bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// List sizes are folded before their elements, so values cannot shift between the timestamps and
// the spans and still give the same word stream. Doubles go in by bit pattern, without rounding.
void fold_vision_item(IdentityHash& h, const VisionItem& item) {
  identity_hash_mix(h, kTagVision);
  identity_hash_mix(h, item.kind);
  identity_hash_mix(h, u32_bits(item.grid_t));
  identity_hash_mix(h, u32_bits(item.grid_h));
  identity_hash_mix(h, u32_bits(item.grid_w));
  identity_hash_mix(h, item.patch_offset);
  identity_hash_mix(h, item.patch_count);
  for (std::uint8_t byte : item.digest) identity_hash_mix(h, byte);
  identity_hash_mix(h, item.timestamps.size());
  for (double t : item.timestamps) identity_hash_mix(h, std::bit_cast<std::uint64_t>(t));
  identity_hash_mix(h, item.token_spans.size());
  for (const auto& span : item.token_spans) {
    identity_hash_mix(h, span.first_token);
    identity_hash_mix(h, span.token_count);
  }
}

// Positions hold three planes of n values, one after the other. Dividing avoids overflow in 3 * n,
// and the remainder test is needed too: for n = 4, 13 positions also divide to 4.
bool prompt_shape_valid(const PreparedPromptContents& prompt) {
  const std::uint64_t n = prompt.ids.size();
  return prompt.token_kinds.size() == n && prompt.positions.size() / 3 == n &&
         prompt.positions.size() % 3 == 0;
}

// Frontiers that are at most len, compared as lists.
bool frontiers_match(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, std::uint64_t len) {
  // Counts the leading frontiers up to len, which relies on increasing order: for {3, 7, 9} and
  // len 7 it gives 2. A frontier equal to len counts, as it does in shortlist entry len.
  auto bounded = [len](std::span<const std::uint32_t> f) {
    return static_cast<std::size_t>(
        std::find_if(f.begin(), f.end(), [len](std::uint32_t v) { return v > len; }) - f.begin());
  };
  const std::size_t na = bounded(a);
  const std::size_t nb = bounded(b);
  // The size test must come first, since std::equal reads na values from b without knowing where b
  // ends.
  return na == nb && std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(na), b.begin());
}

// A successful count means the items within len are the first ones of the list, so comparing the
// first ca pairs covers them all. A list that len cuts through an item matches nothing.
bool items_match(std::span<const VisionItem> a, std::span<const VisionItem> b, std::uint64_t len) {
  std::uint64_t ca = 0;
  std::uint64_t cb = 0;
  if (!count_vision_items_within(a, len, ca) || !count_vision_items_within(b, len, cb) || ca != cb)
    return false;
  for (std::uint64_t i = 0; i < ca; ++i) {
    if (!vision_items_equal(a[i], b[i])) return false;
  }
  return true;
}

// Both spans must hold at least len values; the callers check this first.
template <typename T>
bool prefix_equal(std::span<const T> a, std::span<const T> b, std::uint64_t len) {
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(len), b.begin());
}

}  // namespace

void identity_hash_mix(IdentityHash& h, std::uint64_t v) {
  std::uint64_t w = v;
  for (int i = 0; i < 8; ++i) h.h0 = (h.h0 ^ ((w >> (8 * i)) & 0xffu)) * kMultiplier0;
  // Lane 1 folds the same value after an xor and a rotation. As 29 is not a multiple of 8, its
  // bytes straddle the byte borders of the xored value, so the lanes do not fold the same byte
  // sequence.
  w = std::rotl(v ^ kLane1Mix, 29);
  for (int i = 0; i < 8; ++i) h.h1 = (h.h1 ^ ((w >> (8 * i)) & 0xffu)) * kMultiplier1;
}

void append_shortlist_position(PrefixShortlist& shortlist, TokenId token, std::uint8_t kind, std::int32_t p0,
                               std::int32_t p1, std::int32_t p2, std::span<const std::uint32_t> frontiers,
                               std::uint64_t& cursor) {
  // Starts from a copy of the last entry, which makes each hash depend on all positions before it.
  // The shortlist must therefore already hold at least the base entry.
  IdentityHash h = shortlist.entries.back();
  identity_hash_mix(h, kTagToken);
  identity_hash_mix(h, u32_bits(token));
  identity_hash_mix(h, kind);
  identity_hash_mix(h, u32_bits(p0));
  identity_hash_mix(h, u32_bits(p1));
  identity_hash_mix(h, u32_bits(p2));
  const std::uint64_t length = shortlist.entries.size();  // the new prefix length
  // The cursor moves only on an exact match. A frontier below this length would hold it in place,
  // which callers detect by comparing the cursor with the list size at the end.
  while (cursor < frontiers.size() && frontiers[cursor] == length) {
    identity_hash_mix(h, kTagFrontier);
    identity_hash_mix(h, frontiers[cursor]);
    ++cursor;
  }
  // Keeps the pushed hash distinct from a default-constructed IdentityHash, whose lanes are both
  // 0.
  if (h.h0 == 0) h.h0 = 1;
  if (h.h1 == 0) h.h1 = 1;
  shortlist.entries.push_back(h);
}

// Shape and frontier errors are thrown before out is cleared and so leave it as it was; a Vision
// item error can leave it partly built.
void build_prefix_shortlist(PrefixShortlist& out, const PreparedPromptContents& prompt) {
  const std::uint64_t n = prompt.ids.size();
  if (!prompt_shape_valid(prompt)) {
    throw std::invalid_argument("prepared prompt shortlist metadata has an invalid shape");
  }
  std::uint32_t previous = 0;
  for (std::uint32_t f : prompt.rewrite_frontiers) {
    // With n = 10, {4, 9} passes, while {0}, {4, 4} and {11} are rejected. Starting previous at 0
    // lets the first frontier be any position from 1.
    if (f == 0 || f > n || f <= previous) {
      throw std::invalid_argument("rewrite execution frontiers must be ordered unique prompt positions");
    }
    previous = f;
  }
  out.entries.clear();
  reserve_prefix_shortlist(out, n);
  out.entries.push_back(kPrefixShortlistBase);

  const std::span<const VisionItem> items = prompt.items;
  std::size_t item = 0;
  std::uint64_t item_end = items.empty() ? 0 : vision_item_token_end(items[0], n);
  std::uint64_t cursor = 0;
  const std::int32_t* planes = prompt.positions.data();
  for (std::uint64_t j = 0; j < n; ++j) {
    append_shortlist_position(out, prompt.ids[j], prompt.token_kinds[j], planes[j], planes[n + j],
                              planes[2 * n + j], prompt.rewrite_frontiers, cursor);
    // An item is folded into the entry where its last token ends. With one span of 4 tokens from
    // position 2, the end is 6, so entry 6 and its successors include the item while entry 5 does
    // not. The loop lets several items share an end.
    while (item < items.size() && item_end == j + 1) {
      fold_vision_item(out.entries.back(), items[item]);
      ++item;
      if (item < items.size()) {
        item_end = vision_item_token_end(items[item], n);
        // An item ending before this prefix belongs to an entry that later ones were already
        // chained from, so it can no longer be folded.
        if (item_end < j + 1) throw std::invalid_argument("Vision shortlist items are not prefix ordered");
      }
    }
  }
  if (cursor != prompt.rewrite_frontiers.size()) {
    throw std::invalid_argument("rewrite execution frontier exceeds the prompt");
  }
  if (item != items.size()) throw std::invalid_argument("Vision shortlist item exceeds the prompt");
}

// Spans may touch but not overlap or go back. With n = 10, {2, 3} then {6, 4} returns 10, while
// {2, 3} then {4, 2} fails because 4 is below the end 5. Comparing the count with n - first_token
// avoids overflow in the sum.
std::uint64_t vision_item_token_end(const VisionItem& item, std::uint64_t n) {
  if (item.token_spans.empty()) throw std::invalid_argument("Vision shortlist item has no token spans");
  std::uint64_t end = 0;
  for (const auto& span : item.token_spans) {
    if (span.token_count == 0 || span.first_token > n || span.token_count > n - span.first_token ||
        span.first_token < end) {
      throw std::invalid_argument("Vision shortlist item has invalid token spans");
    }
    end = span.first_token + span.token_count;
  }
  return end;
}

// Appends text positions (kind 0) through the same function as the prompt build, so equal tokens,
// positions and frontiers give equal hashes. The split counts from the start of ids: split 3 after
// 10 resident positions becomes frontier 13.
void append_generated_shortlist(PrefixShortlist& shortlist, std::span<const TokenId> ids,
                                std::int32_t rope_delta, std::optional<std::uint32_t> split) {
  if (shortlist.entries.empty()) throw std::logic_error("generated shortlist append has no resident prefix");
  const std::uint64_t length = shortlist.entries.size() - 1;
  const std::uint64_t c = ids.size();
  if (c > kSizeMax - length) throw std::overflow_error("generated shortlist length overflows size_t");
  std::uint32_t frontier = 0;
  if (split) {
    if (*split == 0 || *split > c || length + *split > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("generated shortlist split is outside the appended span");
    }
    frontier = static_cast<std::uint32_t>(length + *split);
  }
  // Without a split the span is empty, so the placeholder 0 is never folded.
  const std::span<const std::uint32_t> frontiers(&frontier, split ? 1 : 0);
  std::uint64_t cursor = 0;
  for (std::uint64_t i = 0; i < c; ++i) {
    const std::uint64_t position = length + i;
    if (position > static_cast<std::uint64_t>(kInt32Max)) {
      throw std::overflow_error("generated shortlist position exceeds int32");
    }
    // Widening to int64 lets a negative rope_delta apply without wrapping: position 20 with delta
    // -5 gives 15 in all three planes. A throw here leaves the positions already appended in
    // place.
    const std::int64_t q = static_cast<std::int64_t>(position) + rope_delta;
    if (q < kInt32Min || q > kInt32Max)
      throw std::overflow_error("generated shortlist MRoPE position exceeds int32");
    const auto p = static_cast<std::int32_t>(q);
    append_shortlist_position(shortlist, ids[i], 0, p, p, p, frontiers, cursor);
  }
  if (cursor != frontiers.size())
    throw std::logic_error("generated shortlist did not commit its execution split");
}

void truncate_prefix_shortlist(PrefixShortlist& shortlist, std::uint64_t len) {
  // The empty test comes first because size() - 1 would wrap. Length 0 is valid and keeps just the
  // base entry.
  if (shortlist.entries.empty() || len > shortlist.entries.size() - 1) {
    throw std::out_of_range("cannot extend prefix shortlist by truncation");
  }
  shortlist.entries.resize(len + 1);
}

IdentityHash prefix_shortlist_entry(const PrefixShortlist& shortlist, std::uint64_t k) {
  if (shortlist.entries.empty() || k > shortlist.entries.size() - 1) {
    throw std::out_of_range("prefix shortlist frontier exceeds resident identity");
  }
  return shortlist.entries[k];
}

void reserve_prefix_shortlist(PrefixShortlist& shortlist, std::uint64_t n) {
  // One slot more than n is needed for the base entry, and n + 1 would wrap to 0 at this value.
  if (n == kSizeMax) throw std::overflow_error("prefix shortlist capacity overflows size_t");
  shortlist.entries.reserve(n + 1);
}

// Splits the flat positions array into one vector per plane, so each can grow at its end later.
// Frontiers are copied as given; build_prefix_shortlist is what checks their order.
void build_resident_prefix_identity(ResidentPrefixIdentity& out, const PreparedPromptContents& prompt) {
  const std::uint64_t n = prompt.ids.size();
  if (!prompt_shape_valid(prompt)) {
    throw std::invalid_argument("prepared prompt identity metadata has an invalid shape");
  }
  const auto* planes = prompt.positions.data();
  out.kinds.assign(prompt.token_kinds.begin(), prompt.token_kinds.end());
  out.plane0.assign(planes, planes + n);
  out.plane1.assign(planes + n, planes + 2 * n);
  out.plane2.assign(planes + 2 * n, planes + 3 * n);
  out.vision_items.assign(prompt.items.begin(), prompt.items.end());
  out.frontiers.assign(prompt.rewrite_frontiers.begin(), prompt.rewrite_frontiers.end());
}

void append_generated_prefix_identity(ResidentPrefixIdentity& identity, std::uint64_t count,
                                      std::int32_t rope_delta, std::optional<std::uint32_t> split) {
  const std::uint64_t length = identity.length();
  if (count > kSizeMax - length)
    throw std::overflow_error("generated prefix identity length overflows size_t");
  if (split) {
    if (*split == 0 || *split > count || length + *split > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("generated execution split is outside the appended span");
    }
    // Keeps the frontier list strictly increasing, which the searches by length depend on.
    if (!identity.frontiers.empty() && identity.frontiers.back() >= length + *split) {
      throw std::logic_error("generated execution split is not a new ordered frontier");
    }
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t position = length + i;
    if (position > static_cast<std::uint64_t>(kInt32Max)) {
      throw std::overflow_error("generated prefix position exceeds int32");
    }
    const std::int64_t q = static_cast<std::int64_t>(position) + rope_delta;
    if (q < kInt32Min || q > kInt32Max) throw std::overflow_error("generated MRoPE position exceeds int32");
    identity.kinds.push_back(0);
    identity.plane0.push_back(static_cast<std::int32_t>(q));
    identity.plane1.push_back(static_cast<std::int32_t>(q));
    identity.plane2.push_back(static_cast<std::int32_t>(q));
  }
  // Pushed after the loop, so a position overflow partway cannot leave a frontier beyond the
  // stored positions.
  if (split) identity.frontiers.push_back(static_cast<std::uint32_t>(length + *split));
}

void truncate_resident_prefix_identity(ResidentPrefixIdentity& identity, std::uint64_t len) {
  if (len > identity.length())
    throw std::out_of_range("cannot extend resident prefix identity by truncation");
  // Items are counted before anything is resized, so a cut through an item throws with the
  // identity unchanged.
  std::uint64_t items = 0;
  if (!count_vision_items_within(identity.vision_items, len, items)) {
    throw std::logic_error("resident prefix truncation divides a Vision item");
  }
  identity.kinds.resize(len);
  identity.plane0.resize(len);
  identity.plane1.resize(len);
  identity.plane2.resize(len);
  identity.vision_items.resize(items);
  auto& f = identity.frontiers;
  // A frontier equal to len stays, since it marks the end of the kept prefix.
  f.erase(std::find_if(f.begin(), f.end(), [len](std::uint32_t v) { return v > len; }), f.end());
}

void clear_resident_prefix_identity(ResidentPrefixIdentity& identity) noexcept {
  identity.kinds.clear();
  identity.plane0.clear();
  identity.plane1.clear();
  identity.plane2.clear();
  identity.vision_items.clear();
  identity.frontiers.clear();
}

void reserve_resident_prefix_identity(ResidentPrefixIdentity& identity, std::uint64_t n) {
  identity.kinds.reserve(n);
  identity.plane0.reserve(n);
  identity.plane1.reserve(n);
  identity.plane2.reserve(n);
}

// Reads only the first and last span of an item. For len 6, an item over [2, 6) is within, one
// starting at 6 is beyond, and one over [4, 8) is divided and gives false. The count is written
// only on success.
bool count_vision_items_within(std::span<const VisionItem> items, std::uint64_t len,
                               std::uint64_t& count) noexcept {
  bool beyond = false;
  std::uint64_t within = 0;
  for (const VisionItem& item : items) {
    const auto& spans = item.token_spans;
    if (spans.empty() || spans.front().token_count == 0 || spans.back().token_count == 0) return false;
    const std::uint64_t start = spans.back().first_token;
    const std::uint64_t length = spans.back().token_count;
    if (length > std::numeric_limits<std::uint64_t>::max() - start) return false;
    const std::uint64_t end = start + length;
    if (end <= len) {
      // Items within len must precede those beyond it; callers use the count as the length of the
      // list's front part.
      if (beyond) return false;
      ++within;
    } else if (spans.front().first_token >= len) {
      beyond = true;
    } else {
      return false;
    }
  }
  count = within;
  return true;
}

bool vision_items_equal(const VisionItem& a, const VisionItem& b) noexcept {
  // Equal list sizes are settled here, so the loops below can index b by the sizes of a.
  if (a.kind != b.kind || a.grid_t != b.grid_t || a.grid_h != b.grid_h || a.grid_w != b.grid_w ||
      a.patch_offset != b.patch_offset || a.patch_count != b.patch_count || a.digest != b.digest ||
      a.timestamps.size() != b.timestamps.size() || a.token_spans.size() != b.token_spans.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.timestamps.size(); ++i) {
    if (!(a.timestamps[i] == b.timestamps[i])) return false;
  }
  for (std::size_t i = 0; i < a.token_spans.size(); ++i) {
    if (a.token_spans[i].first_token != b.token_spans[i].first_token ||
        a.token_spans[i].token_count != b.token_spans[i].token_count) {
      return false;
    }
  }
  return true;
}

bool prompt_matches_resident_prefix(const PreparedPromptContents& prompt,
                                    std::span<const TokenId> resident_ids,
                                    const ResidentPrefixIdentity& identity, std::uint64_t len) noexcept {
  const std::uint64_t n = prompt.ids.size();
  if (n < len || resident_ids.size() < len) return false;
  if (!prefix_equal<TokenId>(prompt.ids, resident_ids, len)) return false;
  // The shape must be checked before the planes are sliced, as subspan does no bounds check of its
  // own. Slices are n long, not len, because each plane covers the whole prompt.
  if (identity.length() < len || !prompt_shape_valid(prompt)) return false;
  if (!prefix_equal<std::uint8_t>(prompt.token_kinds, identity.kinds, len)) return false;
  const std::span<const std::int32_t> planes = prompt.positions;
  if (!prefix_equal<std::int32_t>(planes.subspan(0, n), identity.plane0, len) ||
      !prefix_equal<std::int32_t>(planes.subspan(n, n), identity.plane1, len) ||
      !prefix_equal<std::int32_t>(planes.subspan(2 * n, n), identity.plane2, len)) {
    return false;
  }
  return items_match(prompt.items, identity.vision_items, len) &&
         frontiers_match(prompt.rewrite_frontiers, identity.frontiers, len);
}

bool resident_prefixes_match(const ResidentPrefixIdentity& a, const ResidentPrefixIdentity& b,
                             std::uint64_t len) noexcept {
  // Both sides may be longer than len; positions, whole items and frontiers past it do not affect
  // the result.
  if (a.length() < len || b.length() < len) return false;
  if (!prefix_equal<std::uint8_t>(a.kinds, b.kinds, len) ||
      !prefix_equal<std::int32_t>(a.plane0, b.plane0, len) ||
      !prefix_equal<std::int32_t>(a.plane1, b.plane1, len) ||
      !prefix_equal<std::int32_t>(a.plane2, b.plane2, len)) {
    return false;
  }
  return items_match(a.vision_items, b.vision_items, len) && frontiers_match(a.frontiers, b.frontiers, len);
}

}  // namespace drelix::models::qwen3_5
