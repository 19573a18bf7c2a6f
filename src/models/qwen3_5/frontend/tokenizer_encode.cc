// Tokenizer::encode_with_spans and Tokenizer::encode: added tokens matched
// literally outside literal spans, plain text between them encoded by BPE.

#include <algorithm>
#include <stdexcept>

#include "models/qwen3_5/frontend/tokenizer.h"
#include "models/qwen3_5/frontend/tokenizer_bpe.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

void check_spans(std::span<const LiteralSpan> spans, std::uint64_t text_size) {
  std::uint64_t previous_end = 0;
  for (const LiteralSpan& span : spans) {
    // Touching spans such as [0,3) and [3,5) pass, empty ones do not. The binary search in
    // overlaps_span relies on this order.
    if (span.begin < previous_end || span.begin >= span.end || span.end > text_size) {
      throw std::invalid_argument("Tokenizer literal spans must be ordered disjoint input ranges");
    }
    previous_end = span.end;
  }
}

// A match of `length` bytes at j overlaps the first span ending after j.
bool overlaps_span(std::span<const LiteralSpan> spans, std::uint64_t j, std::uint64_t length) {
  // For the span [2,5), a match at 0 of length 2 ends where the span begins and is allowed, while
  // length 3 overlaps. A match at 5 is past the span.
  const auto it = std::upper_bound(spans.begin(), spans.end(), j,
                                   [](std::uint64_t offset, const LiteralSpan& span) { return offset < span.end; });
  return it != spans.end() && it->begin < j + length;
}

}  // namespace

TokenizedText Tokenizer::encode_with_spans(std::string_view text, std::span<const std::uint64_t> positions,
                                           const TokenizerEncodeOptions& options,
                                           std::span<const LiteralSpan> spans) const {
  check_spans(spans, text.size());
  TokenizedText result;
  // Positions that are not reached before the token limit keep this inexact value.
  result.boundaries.assign(positions.size(), TokenBoundary{0, false, 0});
  std::vector<RequestedPosition> sorted;
  sorted.reserve(positions.size());
  for (std::size_t index = 0; index < positions.size(); ++index) {
    if (positions[index] > text.size()) throw std::out_of_range("Tokenizer byte boundary exceeds input text");
    sorted.push_back(RequestedPosition{positions[index], index});
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RequestedPosition& a, const RequestedPosition& b) { return a.offset < b.offset; });
  // Placed after the checks so that bad spans or positions throw even with a zero limit.
  if (options.max_tokens == 0) return result;

  const BpeModel model{merges_, byte_token_ids_, longest_token_bytes_};
  const std::span<const RequestedPosition> all(sorted);
  if (!options.match_added_tokens) {
    encode_plain_segment(result, text, 0, all, model, options.max_tokens);
    return result;
  }

  std::size_t cursor = 0;  // first position not yet handed out
  std::uint64_t pending = 0;
  std::uint64_t j = 0;
  while (j < text.size()) {
    const AddedToken* taken = nullptr;
    for (const std::uint32_t index : added_token_buckets_[static_cast<unsigned char>(text[j])]) {
      const AddedToken& token = added_tokens_[index];
      // Near the end of the text compare sees a shorter substring, which cannot equal the content,
      // so no separate length test is needed.
      if (text.compare(j, token.content.size(), token.content) != 0) continue;
      if (overlaps_span(spans, j, token.content.size())) continue;
      taken = &token;
      break;
    }
    if (taken == nullptr) {
      ++j;
      continue;
    }
    const std::uint64_t token_end = j + taken->content.size();
    // Positions up to and including j belong to the plain segment, whose ends both count. With a
    // token at 2 to 5, positions 0 and 2 go to the segment, 3 is marked inexact, 5 gets the count
    // after the token and 6 waits for the next segment.
    std::size_t segment_end = cursor;
    while (segment_end < sorted.size() && sorted[segment_end].offset <= j) ++segment_end;
    // Also called for an empty segment, as when a token starts the text, because a position at j
    // still needs its boundary.
    if (!encode_plain_segment(result, text.substr(pending, j - pending), pending,
                              all.subspan(cursor, segment_end - cursor), model, options.max_tokens)) {
      return result;
    }
    cursor = segment_end;
    const std::uint64_t before = result.ids.size();
    // Position j itself is already handled, so these offsets lie strictly inside the token; the
    // count before it is recorded as the safe one.
    while (cursor < sorted.size() && sorted[cursor].offset < token_end) {
      result.boundaries[sorted[cursor].index] = TokenBoundary{0, false, before};
      ++cursor;
    }
    result.ids.push_back(taken->id);
    // Returning here leaves the positions from token_end onward at their initial value.
    if (result.ids.size() >= options.max_tokens) return result;
    const std::uint64_t after = result.ids.size();
    while (cursor < sorted.size() && sorted[cursor].offset == token_end) {
      result.boundaries[sorted[cursor].index] = TokenBoundary{after, true, after};
      ++cursor;
    }
    pending = token_end;
    j = token_end;
  }
  // The tail may be empty, but the call still fills the boundaries of positions at the end of the
  // text.
  encode_plain_segment(result, text.substr(pending), pending, all.subspan(cursor), model, options.max_tokens);
  return result;
}

std::vector<TokenId> Tokenizer::encode(std::string_view text, const TokenizerEncodeOptions& options) const {
  return encode_with_spans(text, {}, options, {}).ids;
}

}  // namespace drelix::models::qwen3_5::frontend
