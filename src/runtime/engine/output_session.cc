/*
 * Runs one output stream as a cycle of preview and commit. A preview works on a copy of the
 * committed state, fed with model tokens, with the forced control span that closes thinking, or
 * with nothing when the stream ends between rounds. commit then swaps the copy in, runs the
 * content through the tool-call decoder and hands out the round's text. One preview must be
 * committed before the next begins, and one that throws leaves the committed state as it was.
 * After a terminal commit no further preview is accepted.
 */
#include "runtime/engine/output_session.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "models/qwen3_5/frontend/tool_call_decoder.h"
#include "runtime/engine/thinking_control.h"
#include "runtime/engine/utf8_assembly.h"

namespace drelix {

using models::qwen3_5::frontend::ToolCallOutputDecoder;
using runtime::ChannelContext;
using runtime::ChannelDecoder;
using runtime::CloseSequenceMatcher;
using runtime::StopMatch;
using runtime::ThinkingState;

// The decoder, the thinking state and the close matcher exist in pairs, one committed and one for
// the preview. The tool decoder has no such copy, so it may only be fed in commit. close_matcher
// is separate from the matching done on the thinking state: it finds the token that ends thinking
// even when there is no budget.
struct OutputSession::Impl {
  std::shared_ptr<const models::qwen3_5::frontend::Tokenizer> tokenizer;
  StopPolicy stop_policy;
  std::vector<std::vector<std::uint32_t>> stop_borders;
  ControlSuffix control_suffix;
  bool keep_special_text = false;
  bool reasoning_split = false;
  ChannelDecoder committed;
  ChannelDecoder preview;
  ThinkingState thinking;
  ThinkingState preview_thinking;
  CloseSequenceMatcher close_matcher;
  CloseSequenceMatcher preview_close_matcher;
  std::optional<std::uint32_t> preview_thinking_end;
  RoundOutput round_output;
  ToolCallOutputDecoder tool_decoder;
  std::vector<ToolCall> tool_calls;
  ToolCallParseSummary tool_call_parse;
  bool has_preview = false;
  bool budget_open_at_creation = false;

  Impl(ToolCallOutputDecoder decoder) : tool_decoder(std::move(decoder)) {}

  ChannelContext preview_context() {
    return ChannelContext{stop_policy.stop_strings, stop_borders, round_output};
  }

  void common_checks() const {
    if (committed.terminal) throw std::logic_error("output session is already terminal");
    if (has_preview) throw std::logic_error("output session already has a preview");
  }

  // Copies everything a round can change, which also overwrites whatever a preview that threw has
  // left behind.
  void start_preview() {
    preview = committed;
    preview_thinking = thinking;
    preview_close_matcher = close_matcher;
    preview_thinking_end.reset();
    round_output.clear();
  }

  // The token's text as the channels see it, plus its raw bytes.
  struct TokenText {
    std::string_view bytes;
    std::string_view text;
  };
  TokenText decode(TokenId id) const {
    const models::qwen3_5::frontend::DecodedToken token = tokenizer->decode(id);
    // A hidden special token has empty text but keeps its bytes, so the close matchers still see a
    // token that the channels do not.
    return TokenText{token.bytes, token.special && !keep_special_text ? std::string_view() : token.bytes};
  }

  void run_close_sequence(std::string_view bytes, std::uint32_t index) {
    // Stores the 1-based position, within the round, of the token that completes the close
    // sequence.
    if (preview_close_matcher.active && preview_close_matcher.advance(bytes)) preview_thinking_end = index;
  }

  void feed_token_text(std::string_view text, std::uint32_t index, StopMatch* match) {
    preview.pending_bytes.append(text);
    // A token may end in the middle of a UTF-8 character. Its bytes then wait in pending_bytes for
    // the next token, or for finish_decoder.
    const std::string complete = runtime::take_complete_text(preview.pending_bytes);
    runtime::feed_channel_text(preview, preview_context(), complete, index, match);
  }

  bool is_stop_token(TokenId id) const {
    const auto& ids = stop_policy.stop_token_ids;
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

namespace {

[[noreturn]] void throw_empty() { throw std::logic_error("output session is empty"); }

}  // namespace

OutputSession::OutputSession() = default;
OutputSession::OutputSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputSession::OutputSession(OutputSession&&) noexcept = default;
OutputSession& OutputSession::operator=(OutputSession&&) noexcept = default;
OutputSession::~OutputSession() = default;

void OutputSession::check_effective_capacity(std::uint32_t capacity) const {
  if (!impl_) throw_empty();
  const auto& budget = impl_->thinking.budget;
  // A capacity that does not exceed the budget passes, because the output ends before the suffix
  // would be needed.
  if (!budget || !impl_->budget_open_at_creation || *budget >= capacity) return;
  const std::uint64_t suffix = impl_->control_suffix ? impl_->control_suffix->size() : 0;
  // With a budget of 100 and a suffix of 4 tokens, a capacity of 104 leaves 4 and is refused,
  // while 105 leaves the 5 required. The 64-bit arithmetic keeps the sum from wrapping.
  if (std::uint64_t{capacity} - *budget < suffix + 1) {
    throw std::invalid_argument(
        "effective output capacity after the thinking budget must fit the complete control suffix and one "
        "post-close model token");
  }
}

std::uint32_t OutputSession::licensed_model_tokens(std::uint32_t n) const {
  if (!impl_) return n;
  const ThinkingState& t = impl_->thinking;
  if (!t.budget || !t.open || t.control_applied) return n;
  if (t.control_pending) return 0;
  // With a budget of 100, 97 tokens used and n = 8, the answer is 3. Callers that respect it land
  // exactly on the budget, which preview_round relies on: it throws when the count goes over and
  // requests the control span only when the two are equal.
  if (t.model_thinking_tokens < *t.budget) return std::min(n, *t.budget - t.model_thinking_tokens);
  return 0;
}

// The span points into the session's own suffix, so it must not be used after the session is gone.
std::span<const TokenId> OutputSession::pending_control_span() const {
  if (!impl_ || !impl_->thinking.control_pending || !impl_->control_suffix) return {};
  return *impl_->control_suffix;
}

RoundPreview OutputSession::preview_round(std::span<const TokenId> tokens, std::uint32_t remaining_budget,
                                          std::uint8_t limit_reason) {
  if (!impl_) throw_empty();
  Impl& s = *impl_;
  s.common_checks();
  if (s.thinking.control_pending) {
    throw std::logic_error("model output cannot advance while thinking control is pending");
  }
  if (tokens.empty()) throw std::invalid_argument("cannot preview an empty generated-token round");
  if (tokens.size() > remaining_budget) {
    throw std::invalid_argument("generated-token round exceeds the remaining budget");
  }
  if (limit_reason != 1 && limit_reason != 2) {
    throw std::invalid_argument("generated-token budget has an invalid limit reason");
  }
  s.start_preview();
  const auto m = static_cast<std::uint32_t>(tokens.size());
  RoundPreview result;
  bool ended = false;
  for (std::uint32_t i = 1; i <= m && !ended; ++i) {
    const TokenId token = tokens[i - 1];
    const Impl::TokenText text = s.decode(token);
    s.run_close_sequence(text.bytes, i);
    // Counted before the text is fed, so the token that carries the closing tag still counts as
    // reasoning.
    if (s.preview.in_reasoning) ++s.preview.reasoning_tokens;
    if (s.preview_thinking.open) {
      ++s.preview_thinking.model_thinking_tokens;
      if (s.preview_thinking.budget &&
          s.preview_thinking.model_thinking_tokens > *s.preview_thinking.budget) {
        throw std::logic_error("model output exceeded the licensed thinking budget");
      }
      runtime::advance_close_matcher(s.preview_thinking, text.bytes);
    }
    const bool is_stop = s.is_stop_token(token);
    const bool drop_stop_text = is_stop && !s.stop_policy.keep_stop_token_text;
    // The text of a stop token is fed even when it is to be dropped, because it may complete a
    // stop string, and that takes precedence. If it does not, these copies undo the feed.
    std::optional<ChannelDecoder> saved_decoder;
    std::optional<RoundOutput> saved_output;
    if (drop_stop_text) {
      saved_decoder = s.preview;
      saved_output = s.round_output;
    }
    StopMatch match;
    s.feed_token_text(text.text, i, &match);
    // The output becomes the snapshot from the match, and all held text is cleared since it lies
    // behind the point where the stream ends. finish_decoder is not called here because it would
    // emit that text.
    if (match.found) {
      s.preview.terminal = true;
      s.preview.pending_bytes.clear();
      s.preview.reasoning_tail.clear();
      s.preview.stop_hold[0].clear();
      s.preview.stop_hold[1].clear();
      s.preview.matched_stop = match.stop_index;
      s.round_output = std::move(match.output);
      s.preview_thinking.control_pending = false;
      result.accepted_tokens = match.token_index;
      result.finish_reason = static_cast<std::uint8_t>(FinishReason::StopString);
      ended = true;
    } else if (is_stop) {
      if (drop_stop_text) {
        s.preview = std::move(*saved_decoder);
        s.round_output = std::move(*saved_output);
      }
      // Runs after the rollback, so text held from earlier tokens is still emitted while the stop
      // token's own text is not.
      runtime::finish_decoder(s.preview, s.preview_context(), i);
      s.preview_thinking.control_pending = false;
      result.accepted_tokens = i;
      result.finish_reason = static_cast<std::uint8_t>(FinishReason::StopToken);
      ended = true;
    }
  }
  if (!ended) {
    result.accepted_tokens = m;
    // Running out of output budget comes before the thinking budget: when both are reached on the
    // same token the stream ends and no control span is requested.
    if (m == remaining_budget) {
      runtime::finish_decoder(s.preview, s.preview_context(), m);
      s.preview_thinking.control_pending = false;
      result.finish_reason = limit_reason;
    } else if (s.preview_thinking.open && s.preview_thinking.budget &&
               s.preview_thinking.model_thinking_tokens == *s.preview_thinking.budget) {
      s.preview_thinking.control_pending = true;
      result.control_pending = 1;
    }
  }
  // A thinking end beyond the accepted tokens would name a token that the round does not keep.
  if (s.preview_thinking_end && *s.preview_thinking_end > result.accepted_tokens) {
    throw std::logic_error("prefix execution split exceeds the accepted token prefix");
  }
  s.has_preview = true;
  result.thinking_end = s.preview_thinking_end;
  return result;
}

RoundPreview OutputSession::preview_thinking_control(std::span<const TokenId> control_tokens,
                                                     std::uint32_t remaining_budget) {
  if (!impl_) throw_empty();
  Impl& s = *impl_;
  s.common_checks();
  // The caller must pass back the very tokens of pending_control_span; a shorter, longer or
  // altered span is refused.
  const bool exact = s.thinking.control_pending && s.control_suffix && !control_tokens.empty() &&
                     std::equal(control_tokens.begin(), control_tokens.end(), s.control_suffix->begin(),
                                s.control_suffix->end());
  if (!exact) throw std::invalid_argument("thinking control preview requires the exact pending span");
  const auto k = static_cast<std::uint32_t>(control_tokens.size());
  if (remaining_budget < k)
    throw std::invalid_argument("thinking control span exceeds the remaining output budget");
  s.start_preview();
  for (std::uint32_t i = 1; i <= k; ++i) {
    const Impl::TokenText text = s.decode(control_tokens[i - 1]);
    s.run_close_sequence(text.bytes, i);
    if (s.preview.in_reasoning) ++s.preview.reasoning_tokens;
    runtime::advance_close_matcher(s.preview_thinking, text.bytes);
    // The null match keeps a stop string from ending the stream inside the forced span. These
    // tokens count as reasoning tokens but not as model thinking tokens, which is why they are
    // recorded in control_tokens.
    s.feed_token_text(text.text, i, nullptr);
  }
  if (s.preview_thinking.open)
    throw std::logic_error("canonical thinking control did not close the thinking phase");
  if (s.reasoning_split && s.preview.in_reasoning) {
    throw std::logic_error("canonical thinking control did not close the reasoning channel");
  }
  s.preview_thinking.control_pending = false;
  // From here on licensed_model_tokens no longer limits the model, and the span cannot be
  // requested again.
  s.preview_thinking.control_applied = true;
  s.preview_thinking.control_tokens = k;
  s.has_preview = true;
  RoundPreview result;
  result.accepted_tokens = k;
  result.thinking_end = s.preview_thinking_end;
  return result;
}

RoundPreview OutputSession::terminate_between_rounds(std::uint8_t reason) {
  if (!impl_) throw_empty();
  Impl& s = *impl_;
  s.common_checks();
  // 1 and 2 are the limit reasons that preview_round takes as well; 5 is accepted only between
  // rounds.
  if (reason != 1 && reason != 2 && reason != 5) {
    throw std::invalid_argument("invalid between-round terminal decoder reason");
  }
  s.start_preview();
  s.preview_thinking.control_pending = false;
  // No token belongs to this step, so the index is 0 and accepted_tokens keeps its default. The
  // preview can still carry text that had been held back.
  runtime::finish_decoder(s.preview, s.preview_context(), 0);
  s.has_preview = true;
  RoundPreview result;
  result.finish_reason = reason;
  return result;
}

RoundOutput OutputSession::commit() {
  if (!impl_) throw_empty();
  Impl& s = *impl_;
  if (!s.has_preview) throw std::logic_error("output session has no preview to commit");
  // Swapping avoids a copy. The old state ends up in the preview fields, where the next
  // start_preview overwrites it.
  std::swap(s.committed, s.preview);
  std::swap(s.thinking, s.preview_thinking);
  std::swap(s.close_matcher, s.preview_close_matcher);
  RoundOutput out = std::move(s.round_output);
  s.round_output.clear();
  s.has_preview = false;
  for (std::uint32_t i = 0; i < out.count; ++i) {
    OutputText& piece = out.pieces[i];
    // The channel decoder's content is replaced by what the tool decoder lets through, while
    // reasoning pieces pass unchanged.
    if (piece.channel == OutputChannel::Content) piece.text = s.tool_decoder.feed(piece.text);
  }
  if (s.committed.terminal) {
    models::qwen3_5::frontend::ToolCallDecodeResult decoded = s.tool_decoder.finish();
    s.tool_calls.clear();
    for (auto& call : decoded.calls)
      s.tool_calls.push_back(ToolCall{std::move(call.name), std::move(call.arguments)});
    s.tool_call_parse = ToolCallParseSummary{decoded.stats, decoded.error};
    // Finishing the tool decoder can release more content. It goes to the end of the round's
    // content piece, or into a new piece if the round had none.
    if (!decoded.content.empty()) {
      OutputText* last_content = nullptr;
      for (std::uint32_t i = 0; i < out.count; ++i) {
        if (out.pieces[i].channel == OutputChannel::Content) last_content = &out.pieces[i];
      }
      if (last_content != nullptr) {
        last_content->text += decoded.content;
      } else {
        out.emit_piece(OutputChannel::Content, decoded.content);
      }
    }
  }
  return out;
}

std::optional<std::string> OutputSession::matched_stop() const {
  // Reads the committed decoder, so a stop string found in a preview shows only after commit.
  if (!impl_ || !impl_->committed.matched_stop) return std::nullopt;
  const std::uint32_t index = *impl_->committed.matched_stop;
  if (index >= impl_->stop_policy.stop_strings.size()) {
    throw std::logic_error("matched stop declaration is outside the stop policy");
  }
  return impl_->stop_policy.stop_strings[index].text;
}

std::vector<ToolCall> OutputSession::take_tool_calls() {
  if (!impl_) return {};
  // Moves the calls out, so a second call returns an empty list.
  return std::move(impl_->tool_calls);
}

ToolCallParseSummary OutputSession::tool_call_parse() const {
  return impl_ ? impl_->tool_call_parse : ToolCallParseSummary{};
}

std::uint32_t OutputSession::reasoning_tokens() const {
  return impl_ ? impl_->committed.reasoning_tokens : 0;
}

ThinkingSummary OutputSession::thinking_summary() const {
  if (!impl_) return {};
  const ThinkingState& t = impl_->thinking;
  return ThinkingSummary{t.budget, t.model_thinking_tokens, t.control_tokens, t.control_applied};
}

OutputSession make_output_session(
    std::shared_ptr<const models::qwen3_5::frontend::Tokenizer> tokenizer, StopPolicy stop_policy,
    DecodeOptions decode_options, bool prompt_thinking, std::optional<std::uint32_t> thinking_budget,
    ControlSuffix control_suffix,
    std::shared_ptr<const models::qwen3_5::frontend::ToolCallOutputContract> contract) {
  if (thinking_budget && *thinking_budget == 0)
    throw std::invalid_argument("thinking budget must be positive");
  if (!tokenizer) throw std::invalid_argument("output session requires a tokenizer");
  // Raw output removes the tool contract, keeps the text of special tokens and turns off the
  // reasoning split, so everything arrives as content. Budget tracking still works, since it
  // follows the token bytes and not the channels.
  auto impl = std::make_unique<OutputSession::Impl>(ToolCallOutputDecoder(
      decode_options.raw_output ? nullptr : std::move(contract), decode_options.tool_call_limit));
  impl->tokenizer = std::move(tokenizer);
  impl->stop_policy = std::move(stop_policy);
  // Built from the policy already stored in impl, because the parameter has been moved from. The
  // tables must match that list index by index.
  impl->stop_borders = runtime::stop_string_borders(impl->stop_policy.stop_strings);
  impl->control_suffix = std::move(control_suffix);
  impl->keep_special_text = decode_options.raw_output || decode_options.keep_special_tokens;
  impl->reasoning_split = prompt_thinking && !decode_options.raw_output;
  impl->committed.in_reasoning = impl->reasoning_split;
  impl->thinking.budget = thinking_budget;
  // The thinking state opens only if there is a budget to enforce. With a thinking prompt and no
  // budget it stays closed, yet the active close matcher still reports where thinking ends.
  impl->thinking.open = prompt_thinking && thinking_budget.has_value();
  impl->budget_open_at_creation = impl->thinking.open;
  impl->close_matcher.active = prompt_thinking;
  return OutputSession(std::move(impl));
}

}  // namespace drelix
