/*
 * Turns a rendered chat into token ids and carries the chat's byte offsets over to token indices
 * in the same encode call. The offsets go into one flat list, the tokenizer answers with one
 * result per offset, and a cursor deals the results back out. Filling the list and reading the
 * results must therefore follow the same order: checkpoint, rewrite boundaries, message
 * boundaries, cache boundaries, then both edges of each media run.
 */
#include "models/qwen3_5/frontend/prompt_tokenization.h"

#include <stdexcept>
#include <string>

#include "models/qwen3_5/frontend/placeholder_expansion.h"

namespace drelix::models::qwen3_5::frontend {

namespace {

// Reads the results strictly forward. It holds a reference to the vector, so the encoded text must
// outlive it.
class BoundaryCursor {
 public:
  explicit BoundaryCursor(const std::vector<TokenBoundary>& results) : results_(results) {}

  // The token index of the next result when it maps exactly.
  std::optional<std::uint32_t> next(const char* name) {
    // An inexact result is consumed as well; otherwise each later caller would read its
    // neighbour's answer.
    const TokenBoundary& result = next_raw();
    if (!result.exact) return std::nullopt;
    if (result.token_index > UINT32_MAX)
      throw std::overflow_error(std::string(name) + " token frontier exceeds uint32");
    return static_cast<std::uint32_t>(result.token_index);
  }
  const TokenBoundary& next_raw() {
    if (cursor_ >= results_.size()) throw std::out_of_range("rendered token boundary result is missing");
    return results_[cursor_++];
  }
  bool at_end() const { return cursor_ == results_.size(); }

 private:
  const std::vector<TokenBoundary>& results_;
  std::size_t cursor_ = 0;
};

}  // namespace

TokenId pad_token_id(const Tokenizer& tokenizer, std::string_view text) {
  TokenizerEncodeOptions options;
  options.match_added_tokens = true;
  const std::vector<TokenId> ids = tokenizer.encode(text, options);
  if (ids.size() != 1) {
    throw std::invalid_argument("Vision placeholder must encode to one tokenizer token: " + std::string(text));
  }
  return ids.front();
}

TokenizedPrompt tokenize_rendered_chat(const Tokenizer& tokenizer, const RenderedChat& chat,
                                       std::uint64_t limit) {
  if (!chat.media_placeholders.empty()) {
    throw std::logic_error("rendered chat contains unexpanded media placeholders");
  }
  std::vector<std::uint64_t> positions;
  if (chat.rewrite_checkpoint) positions.push_back(chat.rewrite_checkpoint->offset);
  positions.insert(positions.end(), chat.rewrite_execution_boundaries.begin(),
                   chat.rewrite_execution_boundaries.end());
  for (const auto& boundary : chat.message_boundaries) {
    if (boundary) positions.push_back(*boundary);
  }
  for (const auto& boundary : chat.cache_boundaries) {
    if (boundary) positions.push_back(*boundary);
  }
  for (const MediaByteRun& run : chat.media_runs) {
    positions.push_back(run.begin);
    positions.push_back(run.end);
  }
  std::vector<LiteralSpan> spans;
  spans.reserve(chat.literal_spans.size());
  for (const auto& span : chat.literal_spans) spans.push_back({span.begin, span.end});

  TokenizerEncodeOptions options;
  options.match_added_tokens = true;
  options.max_tokens = limit;
  TokenizedText encoded = tokenizer.encode_with_spans(chat.text, positions, options, spans);

  TokenizedPrompt prompt;
  prompt.ids = std::move(encoded.ids);
  // Encoding stops at the limit, so a full result may be a truncated one. With limit 100, 100 ids
  // return here without boundaries, while 99 go on.
  if (prompt.ids.size() == limit) return prompt;

  BoundaryCursor cursor(encoded.boundaries);
  if (chat.rewrite_checkpoint) {
    const auto token = cursor.next("rewrite checkpoint");
    if (token && *token != 0)
      prompt.rewrite_checkpoint = RewriteCheckpoint{chat.rewrite_checkpoint->preserved, *token};
  }
  // An inexact boundary, token 0 and a repeat of the last kept value are dropped: tokens 0, 5, 5,
  // 9 leave 5 and 9.
  for (std::size_t i = 0; i < chat.rewrite_execution_boundaries.size(); ++i) {
    const auto token = cursor.next("rewrite execution boundary");
    if (token && *token != 0 &&
        (prompt.rewrite_frontiers.empty() || prompt.rewrite_frontiers.back() != *token)) {
      prompt.rewrite_frontiers.push_back(*token);
    }
  }
  prompt.message_boundaries.assign(chat.message_boundaries.size(), std::nullopt);
  // The slots keep the chat's indices. An absent offset was never put in the list, so it must not
  // advance the cursor here.
  for (std::size_t i = 0; i < chat.message_boundaries.size(); ++i) {
    if (chat.message_boundaries[i]) prompt.message_boundaries[i] = cursor.next("message boundary");
  }
  prompt.cache_boundaries.assign(chat.cache_boundaries.size(), std::nullopt);
  for (std::size_t i = 0; i < chat.cache_boundaries.size(); ++i) {
    if (chat.cache_boundaries[i]) prompt.cache_boundaries[i] = cursor.next("cache boundary");
  }
  if (!chat.media_runs.empty()) {
    // Looked up only when there are runs, so a text chat does not depend on the pad markers being
    // single tokens.
    const TokenId image_pad = pad_token_id(tokenizer, kImagePadMarker);
    const TokenId video_pad = pad_token_id(tokenizer, kVideoPadMarker);
    prompt.media_runs.reserve(chat.media_runs.size());
    for (const MediaByteRun& run : chat.media_runs) {
      const TokenBoundary& begin = cursor.next_raw();
      const TokenBoundary& end = cursor.next_raw();
      // Edges 10 and 14 give a run starting at 10 with length 4, and ids 10 to 13 must be the pad
      // of the run's kind. The order is checked before the unsigned subtraction below.
      if (!begin.exact || !end.exact || begin.token_index >= end.token_index ||
          end.token_index > prompt.ids.size()) {
        throw std::logic_error("media token run is not an exact nonempty token span");
      }
      const TokenId pad = run.kind == 1 ? image_pad : video_pad;
      for (std::uint64_t i = begin.token_index; i < end.token_index; ++i) {
        if (prompt.ids[i] != pad) throw std::logic_error("media token run contains a non-media token");
      }
      prompt.media_runs.push_back(
          {begin.token_index, end.token_index - begin.token_index, run.kind, run.media_index, run.group});
    }
  }
  // A leftover result means filling and reading disagreed, so an index above may belong to another
  // offset.
  if (!cursor.at_end())
    throw std::logic_error("rendered token boundary result count changed during encoding");
  return prompt;
}

}  // namespace drelix::models::qwen3_5::frontend
