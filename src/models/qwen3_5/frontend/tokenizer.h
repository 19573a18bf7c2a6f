#pragma once

// The byte-level BPE tokenizer of the Qwen3.5 models.
//
// Built once per loaded model from the three tokenizer documents embedded in
// the artifact (Tokenizer::load), then shared read-only through a
// shared_ptr<const Tokenizer> by the frontend (prompt encoding on request
// threads) and the engine's output sessions (per-token decoding on the
// scheduler thread). Nothing changes after load, so every member function may
// run on any number of threads at once without locks.
//
// Encoding: added tokens are matched literally (except across literal spans of
// request text); the text between them is NFC-normalised, cut into pre-tokens
// by a hand-written scanner of the Qwen split pattern and merged by BPE rank.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/qwen3_5/frontend/tokenizer_merge_table.h"
#include "models/qwen3_5/frontend/tokenizer_types.h"

namespace drelix::models::qwen3_5::frontend {

class Tokenizer {
 public:
  // Loads and validates the documents; throws std::invalid_argument (or the
  // JSON library's type error) on any fault.
  static Tokenizer load(const TokenizerResources& resources);

  // Size of the id space: highest assigned id + 1.
  std::uint64_t token_count() const noexcept { return id_to_token_.size(); }
  bool contains(TokenId id) const noexcept;
  // True when ids 0..count-1 are all assigned and no other id exists.
  bool has_dense_ids(std::uint64_t count) const noexcept;
  const std::vector<TokenId>& eos_token_ids() const noexcept { return eos_token_ids_; }
  const std::vector<AddedToken>& added_tokens() const noexcept { return added_tokens_; }

  // Encodes text, matching added tokens outside the literal spans, and maps
  // each requested byte position to its place in the token sequence. Spans
  // must be ordered and disjoint; positions may come in any order.
  TokenizedText encode_with_spans(std::string_view text, std::span<const std::uint64_t> positions,
                                  const TokenizerEncodeOptions& options,
                                  std::span<const LiteralSpan> spans) const;
  std::vector<TokenId> encode(std::string_view text, const TokenizerEncodeOptions& options) const;

  // The end of the pre-token that begins at start (requires start <
  // text.size()); text is NFC-normalised UTF-8.
  static std::uint64_t pretokenize(std::string_view text, std::uint64_t start);

  // The token's bytes. Allocation-free: runs once per generated token.
  DecodedToken decode(TokenId id) const;
  // The token's bytes, or an empty view for a special token when skip_special.
  std::string_view decode_piece(TokenId id, bool skip_special) const;
  // Decodes a sequence into validated UTF-8 text.
  std::string decode(std::span<const TokenId> ids, TokenizerDecodeOptions options) const;

 private:
  friend class TokenizerLoader;

  const std::string& checked_entry(TokenId id) const;

  std::vector<std::string> id_to_token_;
  std::vector<bool> assigned_;
  std::vector<bool> special_;
  std::unordered_map<std::string, TokenId> token_to_id_;
  MergeTable merges_;
  std::array<TokenId, 256> byte_token_ids_{};
  std::vector<AddedToken> added_tokens_;
  std::array<std::vector<std::uint32_t>, 256> added_token_buckets_;
  std::vector<TokenId> eos_token_ids_;
  // Byte length of the longest vocabulary token; bounds the number of tokens
  // a pre-token can produce from below.
  std::uint64_t longest_token_bytes_ = 1;
};

}  // namespace drelix::models::qwen3_5::frontend
