/*
 * Turns the events of one generation into server-sent chat.completion.chunk frames, returned as
 * strings for the caller to send. The expected path is start(), on_generation_start(), optional
 * progress frames, text deltas, then finish(); each step checks the flags set by earlier ones.
 * Deltas also accumulate in streamed_reasoning_ and streamed_content_, which finish() compares
 * with the outcome so that it sends only the unsent tail. Timings stored by on_timing() are read
 * when the next delta is rendered.
 */
#include "serve/chat_stream.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace drelix::serve {
namespace {

void require(bool condition, const char* message) {
  if (!condition) throw std::logic_error(message);
}

// substr clamps its length, so a prefix longer than the text compares unequal instead of throwing:
// "Hello" against "Hel" is false. An empty prefix matches any text, which covers a stream that
// sent no deltas.
bool is_prefix(std::string_view prefix, std::string_view text) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

OpenAIChatStream::OpenAIChatStream(ChatCompletionIdentity identity, bool include_usage,
                                   bool timings_per_token, bool return_progress)
    : identity_(std::move(identity)),
      include_usage_(include_usage),
      timings_per_token_(timings_per_token),
      return_progress_(return_progress) {}

// Null timings leave the key out altogether, while with_usage_null writes an explicit null,
// because the real figures come only in the later usage chunk.
std::string OpenAIChatStream::render_chunk(SortedJson delta, std::string_view finish_reason,
                                           bool with_usage_null, const SortedJson& timings) const {
  SortedJson chunk = make_chat_envelope(identity_, "chat.completion.chunk");
  chunk["choices"] = SortedJson::array({render_chunk_choice(std::move(delta), finish_reason)});
  if (!timings.is_null()) chunk["timings"] = timings;
  if (with_usage_null) chunk["usage"] = nullptr;
  return sse_data_frames(chunk);
}

std::string OpenAIChatStream::progress_chunk(std::uint32_t total, std::uint32_t cache,
                                             std::uint32_t processed, std::uint64_t elapsed_ns) const {
  SortedJson chunk = make_chat_envelope(identity_, "chat.completion.chunk");
  chunk["choices"] = SortedJson::array({render_chunk_choice(SortedJson::object(), {})});
  chunk["prompt_progress"] = render_prompt_progress(total, cache, processed, elapsed_ns);
  if (include_usage_) chunk["usage"] = nullptr;
  return sse_data_frames(chunk);
}

std::string OpenAIChatStream::usage_chunk(const GenerationOutcome& outcome, const SortedJson& timings) const {
  SortedJson chunk = make_chat_envelope(identity_, "chat.completion.chunk");
  chunk["choices"] = SortedJson::array();
  chunk["timings"] = timings;
  // The reused count is unsigned and is capped before the cast, so 3000000000 is reported as
  // 2147483647 and not as a negative number.
  chunk["usage"] = render_chat_usage(
      outcome.prompt_tokens, outcome.completion_tokens,
      static_cast<std::int32_t>(std::min<std::uint32_t>(outcome.reused_prompt_tokens, 0x7fffffffu)),
      outcome.reasoning_tokens);
  return sse_data_frames(chunk);
}

SortedJson OpenAIChatStream::live_timings() const {
  if (!timings_per_token_) return nullptr;
  // With per-token timings on, on_timing() must have run before the first delta; otherwise
  // rendering that delta throws.
  require(live_timing_.has_value() && generation_started_,
          "OpenAI Chat output has no committed timing observation");
  // Multiplying nanoseconds by 0.000001 gives milliseconds, so 250000000 ns becomes 250. Draft
  // counts are passed as zero here; the timings in finish() come from the outcome instead.
  return render_chat_timings(make_chat_timings(
      prompt_tokens_, cached_tokens_, static_cast<std::int32_t>(live_timing_->generated_tokens),
      static_cast<double>(live_timing_->first_output_ns) * 0.000001,
      static_cast<double>(live_timing_->decode_ns) * 0.000001, 0, 0));
}

std::string OpenAIChatStream::start() {
  require(!started_ && !finished_, "OpenAI Chat stream already started");
  started_ = true;
  SortedJson delta = SortedJson::object();
  delta["content"] = "";
  delta["role"] = "assistant";
  return render_chunk(std::move(delta), {}, include_usage_, nullptr);
}

// Fixes the prompt and cached totals that later progress and timing frames are measured against.
// Reused tokens may equal the prompt size but not exceed it.
void OpenAIChatStream::on_generation_start(const GenerationStart& start) {
  require(started_ && !generation_started_ && !finished_ &&
              start.reused_prompt_tokens <= start.prompt.prompt_tokens,
          "invalid OpenAI Chat generation-start state");
  prompt_tokens_ = start.prompt.prompt_tokens;
  cached_tokens_ = start.reused_prompt_tokens;
  generation_started_ = true;
}

std::string OpenAIChatStream::initial_progress() {
  require(return_progress_ && started_ && generation_started_ && !initial_progress_sent_ && !finished_,
          "invalid OpenAI Chat initial prompt-progress state");
  initial_progress_sent_ = true;
  // Progress starts at the cached count, not at zero: with 100 prompt tokens and 40 cached, the
  // first frame reports 40 processed, and later reports may not fall below that.
  progress_processed_ = cached_tokens_;
  progress_elapsed_ns_ = 0;
  return progress_chunk(prompt_tokens_, cached_tokens_, cached_tokens_, 0);
}

std::string OpenAIChatStream::prompt_progress(const PromptProgress& p) {
  // Totals must match those from on_generation_start(); the processed count and elapsed time may
  // repeat but not go back. The sign of elapsed_ns is tested before the cast, since a negative
  // value would become a huge unsigned one and pass the comparison.
  require(return_progress_ && started_ && generation_started_ && initial_progress_sent_ && !finished_ &&
              p.prompt_tokens == prompt_tokens_ && p.cached_tokens == cached_tokens_ &&
              progress_processed_ <= p.processed_tokens && p.processed_tokens <= prompt_tokens_ &&
              p.elapsed_ns >= 0 && progress_elapsed_ns_ <= static_cast<std::uint64_t>(p.elapsed_ns),
          "invalid OpenAI Chat prompt-progress state");
  progress_processed_ = p.processed_tokens;
  progress_elapsed_ns_ = static_cast<std::uint64_t>(p.elapsed_ns);
  return progress_chunk(p.prompt_tokens, p.cached_tokens, p.processed_tokens, progress_elapsed_ns_);
}

void OpenAIChatStream::on_timing(const GenerationTimingObservation& t) {
  require(timings_per_token_ && started_ && generation_started_ && !finished_ && t.generated_tokens != 0,
          "invalid OpenAI Chat live-timing state");
  if (live_timing_) {
    // Observations are running totals, not increments, as live_timings() renders the latest one
    // directly. After 5 generated tokens another 5 is accepted but 4 throws, and the time to first
    // output may not change once recorded.
    require(t.generated_tokens >= live_timing_->generated_tokens &&
                t.first_output_ns == live_timing_->first_output_ns && t.decode_ns >= live_timing_->decode_ns,
            "OpenAI Chat live timings are not cumulative");
  }
  live_timing_ = t;
}

std::string OpenAIChatStream::content_delta(std::string_view text) {
  require(started_ && !finished_, "invalid OpenAI Chat content delta state");
  // Set even for empty text. From here on reasoning is refused, both in reasoning_delta() and as a
  // remainder in finish().
  content_streamed_ = true;
  streamed_content_.append(text);
  SortedJson delta = SortedJson::object();
  delta["content"] = std::string(text);
  return render_chunk(std::move(delta), {}, include_usage_, live_timings());
}

std::string OpenAIChatStream::reasoning_delta(std::string_view text) {
  require(started_ && !finished_ && !content_streamed_, "invalid OpenAI Chat reasoning delta state");
  streamed_reasoning_.append(text);
  SortedJson delta = SortedJson::object();
  delta["reasoning_content"] = std::string(text);
  return render_chunk(std::move(delta), {}, include_usage_, live_timings());
}

std::vector<std::string> OpenAIChatStream::finish(const GenerationOutcome& outcome) {
  require(started_ && !finished_, "invalid OpenAI Chat stream finish state");
  // Set before the prefix checks, so a mismatch leaves the stream closed and every later public
  // call throws.
  finished_ = true;
  require(is_prefix(streamed_reasoning_, outcome.reasoning),
          "streamed reasoning does not match terminal output");
  require(is_prefix(streamed_content_, outcome.content), "streamed content does not match terminal output");
  const SortedJson final_timings = render_chat_timings(chat_timings_from_outcome(outcome));
  const SortedJson chunk_timings = timings_per_token_ ? final_timings : SortedJson(nullptr);
  // Final timings appear once at the end: on the usage chunk when usage was requested, otherwise
  // on the finish chunk. The remainder and tool-call chunks carry them only with per-token timings
  // on.
  const SortedJson finish_timings = include_usage_ ? SortedJson(nullptr) : final_timings;

  std::vector<std::string> frames;
  const std::string_view reasoning_rest =
      std::string_view(outcome.reasoning).substr(streamed_reasoning_.size());
  // Only the unsent tail goes out: if "Hel" was streamed and the outcome holds "Hello", the delta
  // is "lo". Reasoning comes first, because a client that has already received content cannot be
  // sent earlier reasoning.
  if (!reasoning_rest.empty()) {
    require(!content_streamed_, "terminal reasoning appeared after streamed content");
    SortedJson delta = SortedJson::object();
    delta["reasoning_content"] = std::string(reasoning_rest);
    frames.push_back(render_chunk(std::move(delta), {}, include_usage_, chunk_timings));
  }
  const std::string_view content_rest = std::string_view(outcome.content).substr(streamed_content_.size());
  if (!content_rest.empty()) {
    SortedJson delta = SortedJson::object();
    delta["content"] = std::string(content_rest);
    frames.push_back(render_chunk(std::move(delta), {}, include_usage_, chunk_timings));
  }
  if (outcome.tool_calls.empty()) {
    frames.push_back(render_chunk(SortedJson::object(), openai_finish_reason(outcome.finish_reason),
                                  include_usage_, finish_timings));
  } else {
    // Tool calls are sent whole in one delta, after any remaining text. The finish reason is then
    // "tool_calls" whatever outcome.finish_reason says, even for OutputLimit, which would
    // otherwise give "length".
    SortedJson delta = SortedJson::object();
    delta["tool_calls"] = render_chat_tool_calls(make_chat_tool_calls(outcome.tool_calls), true);
    frames.push_back(render_chunk(std::move(delta), {}, include_usage_, chunk_timings));
    frames.push_back(render_chunk(SortedJson::object(), "tool_calls", include_usage_, finish_timings));
  }
  if (include_usage_) frames.push_back(usage_chunk(outcome, final_timings));
  frames.push_back("data: [DONE]\n\n");
  return frames;
}

}  // namespace drelix::serve
