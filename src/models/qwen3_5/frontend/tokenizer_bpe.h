#pragma once

// Byte-level BPE encoding of plain text (text in which added tokens are not
// matched): NFC normalisation, the cut into pre-tokens and rank-ordered
// merging, plus the mapping of requested byte positions to token positions.
// Internal to the tokenizer; reads only immutable tokenizer state.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "models/qwen3_5/frontend/tokenizer_merge_table.h"
#include "models/qwen3_5/frontend/tokenizer_types.h"

namespace drelix::models::qwen3_5::frontend {

struct BpeModel {
  const MergeTable& merges;
  const std::array<TokenId, 256>& byte_token_ids;
  // Byte length of the longest vocabulary token (at least 1).
  std::uint64_t longest_token_bytes;
};

// A requested position: byte offset in the whole input and its index into the
// result's boundaries.
struct RequestedPosition {
  std::uint64_t offset = 0;
  std::size_t index = 0;
};

// Token ends (byte offsets in the normalised text) and pre-token ends (offset,
// id count after the pre-token) recorded while encoding.
struct PretokenTrace {
  std::vector<std::uint64_t> token_ends;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pretoken_ends;
};

// Encodes one plain segment starting at segment_start in the whole input and
// fills the boundaries of its positions (sorted by offset, each within the
// segment, ends included). Returns false when the output reached max_tokens.
bool encode_plain_segment(TokenizedText& out, std::string_view segment, std::uint64_t segment_start,
                          std::span<const RequestedPosition> positions, const BpeModel& model,
                          std::uint64_t max_tokens);

// Cuts normalised text into pre-tokens and merges each by rank, appending ids.
// Returns false when the output reached max_tokens. When a pre-token of B
// bytes cannot fit (ceil(B / longest token) exceeds the remaining budget) it is
// not merged: the output is filled to the limit with its leading byte tokens,
// so the caller sees the limit reached in bounded time and memory.
bool encode_pretokens(std::vector<TokenId>& ids, std::string_view text, const BpeModel& model,
                      std::uint64_t max_tokens, PretokenTrace* trace);

}  // namespace drelix::models::qwen3_5::frontend
