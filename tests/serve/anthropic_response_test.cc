/*
 * Checks that a generation is turned into the exact text of a Messages reply, both as a
 * server-sent event stream and as one JSON body. A stream is driven in its legal order, first a
 * start call, then thinking deltas, text deltas and finish, and the frames returned are joined and
 * compared with text built by small helpers. Key order and null members therefore count as much as
 * values. Calls out of order, or a terminal result that contradicts what was streamed, must raise
 * a logic error.
 */
#include "serve/anthropic_response.h"

#include <gtest/gtest.h>

#include <regex>

#include "serve/anthropic_stream.h"
#include "test_support.h"

namespace drelix::serve {
namespace {

using testing::logic_error_of;

// The request id shows up in the error event, while the message id is both the id of the reply and
// the signature of its thinking block.
AnthropicMessageIdentity identity() { return {"req_00000000000000aa", "msg_00000000000000bb", "m"}; }

// Tool call ids are generated, so a fixed word replaces them before comparing. An id that does not
// have 16 hex digits stays and makes the comparison fail.
std::string normalize(std::string text) {
  return std::regex_replace(text, std::regex("toolu_[0-9a-f]{16}"), "toolu_ID");
}

// Frame boundaries vanish here, so the tests pin the bytes and their order but not how events are
// grouped into frames.
std::string joined(const Frames& frames) {
  std::string all;
  for (const auto& f : frames) all += f;
  return normalize(all);
}

// The counts must fit kStart and kFinalUsage: of 10 prompt tokens 4 were reused, which gives
// cache_read_input_tokens 4 and input_tokens 10 - 4 = 6. StopToken becomes end_turn unless a test
// adds tool calls or overwrites the reason.
GenerationOutcome outcome_of(std::string content, std::string reasoning = {}) {
  GenerationOutcome o;
  o.content = std::move(content);
  o.reasoning = std::move(reasoning);
  o.prompt_tokens = 10;
  o.completion_tokens = 5;
  o.reasoning_tokens = 2;
  o.reused_prompt_tokens = 4;
  o.finish_reason = FinishReason::StopToken;
  return o;
}

std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

const std::string kStart = event(
    "message_start",
    R"({"message":{"content":[],"id":"msg_00000000000000bb","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"cache_creation":null,"cache_creation_input_tokens":null,"cache_read_input_tokens":4,"inference_geo":null,"input_tokens":6,"output_tokens":0,"server_tool_use":{"web_fetch_requests":0,"web_search_requests":0},"service_tier":null}},"type":"message_start"})");
// Has no outer braces, so it can be spliced into both the closing message_delta and the
// non-streaming body. Unlike the usage in kStart it carries the 5 completion tokens and the 2
// reasoning tokens.
const std::string kFinalUsage =
    R"("usage":{"cache_creation":null,"cache_creation_input_tokens":null,"cache_read_input_tokens":4,"inference_geo":null,"input_tokens":6,"output_tokens":5,"output_tokens_details":{"thinking_tokens":2},"server_tool_use":{"web_fetch_requests":0,"web_search_requests":0},"service_tier":null})";

std::string block_start(int index, const std::string& block) {
  return event("content_block_start", R"({"content_block":)" + block + R"(,"index":)" +
                                          std::to_string(index) + R"(,"type":"content_block_start"})");
}
std::string block_delta(int index, const std::string& delta) {
  return event("content_block_delta", R"({"delta":)" + delta + R"(,"index":)" + std::to_string(index) +
                                          R"(,"type":"content_block_delta"})");
}
std::string block_stop(int index) {
  return event("content_block_stop",
               R"({"index":)" + std::to_string(index) + R"(,"type":"content_block_stop"})");
}
// The sequence is inserted as raw JSON, so a stop string has to bring its own quotes, while the
// default gives a bare null.
std::string ending(const std::string& reason, const std::string& sequence = "null") {
  return event("message_delta", R"({"delta":{"stop_reason":")" + reason + R"(","stop_sequence":)" + sequence +
                                    R"(},"type":"message_delta",)" + kFinalUsage + "}") +
         event("message_stop", R"({"type":"message_stop"})");
}

// The 10 has to equal the prompt count handed to the stream's constructor, and the 4 is reported
// as cache_read_input_tokens.
const GenerationStart kStartEvent{{1, 10, 0}, 4};

// The switch to text closes block 0 with a signature delta before block 1 opens, and the empty
// text delta leaves no trace. At finish the streamed "Hi" is a prefix of the terminal "Hi there",
// so just the rest, " there", is sent before the block stops.
TEST(AnthropicStream, ReasoningThenContent) {
  AnthropicMessagesStream s(identity(), 10);
  std::string all = joined(s.on_generation_start(kStartEvent));
  all += joined(s.thinking_delta("hm"));
  all += joined(s.text_delta(""));
  all += joined(s.text_delta("Hi"));
  all += joined(s.finish(outcome_of("Hi there", "hm")));
  EXPECT_EQ(all, kStart + block_start(0, R"({"signature":"","thinking":"","type":"thinking"})") +
                     block_delta(0, R"({"thinking":"hm","type":"thinking_delta"})") +
                     block_delta(0, R"({"signature":"msg_00000000000000bb","type":"signature_delta"})") +
                     block_stop(0) + block_start(1, R"({"text":"","type":"text"})") +
                     block_delta(1, R"({"text":"Hi","type":"text_delta"})") +
                     block_delta(1, R"({"text":" there","type":"text_delta"})") + block_stop(1) +
                     ending("end_turn"));
}

TEST(AnthropicStream, GoldenEndings) {
  {  // Nothing produced: no content block at all.
    AnthropicMessagesStream s(identity(), 10);
    std::string all = joined(s.on_generation_start(kStartEvent));
    GenerationOutcome o = outcome_of("");
    o.finish_reason = FinishReason::OutputLimit;
    all += joined(s.finish(o));
    EXPECT_EQ(all, kStart + ending("max_tokens"));
  }
  {  // Text then two tool calls.
    AnthropicMessagesStream s(identity(), 10);
    std::string all = joined(s.on_generation_start(kStartEvent));
    all += joined(s.text_delta("ok"));
    GenerationOutcome o = outcome_of("ok");
    // Tool calls turn the stop reason into tool_use although the outcome still says StopToken.
    // Arguments travel as a string, so b stays ahead of a. The text "ok" is not sent twice because
    // it was already streamed in full.
    o.tool_calls = {{"f", R"({"b":1,"a":2})"}, {"g", "{}"}};
    all += joined(s.finish(o));
    EXPECT_EQ(all, kStart + block_start(0, R"({"text":"","type":"text"})") +
                       block_delta(0, R"({"text":"ok","type":"text_delta"})") + block_stop(0) +
                       block_start(1, R"({"id":"toolu_ID","input":{},"name":"f","type":"tool_use"})") +
                       block_delta(1, R"({"partial_json":"{\"b\":1,\"a\":2}","type":"input_json_delta"})") +
                       block_stop(1) +
                       block_start(2, R"({"id":"toolu_ID","input":{},"name":"g","type":"tool_use"})") +
                       block_delta(2, R"({"partial_json":"{}","type":"input_json_delta"})") + block_stop(2) +
                       ending("tool_use"));
  }
  {  // Stop string, content never streamed live.
    AnthropicMessagesStream s(identity(), 10);
    std::string all = joined(s.on_generation_start(kStartEvent));
    GenerationOutcome o = outcome_of("abc");
    o.finish_reason = FinishReason::StopString;
    o.matched_stop = "END";
    all += joined(s.finish(o));
    EXPECT_EQ(all, kStart + block_start(0, R"({"text":"","type":"text"})") +
                       block_delta(0, R"({"text":"abc","type":"text_delta"})") + block_stop(0) +
                       ending("stop_sequence", "\"END\""));
  }
  {  // Failure before start: message_start without a cached count, then the error.
    AnthropicMessagesStream s(identity(), 7);
    // The start event says 10 tokens but the stream was built for 7, so it throws. The refusal
    // must leave the stream unstarted, or message_start() below would throw as well. That call
    // then counts the full 7 as input_tokens.
    EXPECT_EQ(logic_error_of([&] { s.on_generation_start(kStartEvent); }),
              "Anthropic stream prompt count differs from Engine start");
    std::string all = joined(s.message_start());
    all += s.error_event(ApiError{500, "internal_error", "boom", "", ""});
    EXPECT_EQ(
        all,
        event(
            "message_start",
            R"({"message":{"content":[],"id":"msg_00000000000000bb","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"cache_creation":null,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"inference_geo":null,"input_tokens":7,"output_tokens":0,"server_tool_use":{"web_fetch_requests":0,"web_search_requests":0},"service_tier":null}},"type":"message_start"})") +
            event(
                "error",
                R"({"error":{"message":"boom","type":"api_error"},"request_id":"req_00000000000000aa","type":"error"})"));
  }
}

TEST(AnthropicStream, StateViolations) {
  using Step = std::function<void(AnthropicMessagesStream&)>;
  // Setup must succeed and runs outside the check; the failing step must then throw exactly this
  // message.
  struct Case {
    Step setup, failing;
    const char* message;
  };
  auto started = [](AnthropicMessagesStream& s) { s.message_start(); };
  GenerationOutcome cancelled = outcome_of("");
  cancelled.finish_reason = FinishReason::Cancelled;
  GenerationOutcome unknown = outcome_of("");
  // The cast makes a value that finish() does not recognise, to reach the error for unknown
  // reasons.
  unknown.finish_reason = static_cast<FinishReason>(6);
  GenerationOutcome unmatched = outcome_of("");
  unmatched.finish_reason = FinishReason::StopString;
  GenerationOutcome bad_tool = outcome_of("");
  bad_tool.tool_calls = {{"f", "[1]"}};
  // What was streamed must be a prefix of the terminal text, so "ab" against "a" or "b" fails.
  // Reasoning that first shows up at finish cannot be put ahead of text already sent, and a
  // thinking delta after text is refused too.
  const Case cases[] = {
      {started, started, "Anthropic stream already started"},
      {[](auto&) {}, [](auto& s) { s.thinking_delta("x"); }, "invalid Anthropic reasoning delta state"},
      {[](auto& s) {
         s.message_start();
         s.text_delta("a");
       },
       [](auto& s) { s.thinking_delta("x"); }, "invalid Anthropic reasoning delta state"},
      {[](auto&) {}, [](auto& s) { s.text_delta("x"); }, "invalid Anthropic text delta state"},
      {[](auto&) {}, [](auto& s) { s.finish(outcome_of("")); }, "invalid Anthropic stream finish state"},
      {[](auto& s) {
         s.message_start();
         s.finish(outcome_of(""));
       },
       [](auto& s) { s.finish(outcome_of("")); }, "invalid Anthropic stream finish state"},
      {[](auto& s) {
         s.message_start();
         s.finish(outcome_of(""));
       },
       [](auto& s) { s.text_delta("x"); }, "invalid Anthropic text delta state"},
      {[](auto& s) {
         s.message_start();
         s.thinking_delta("ab");
       },
       [](auto& s) { s.finish(outcome_of("", "a")); },
       "streamed Anthropic reasoning does not match terminal output"},
      {[](auto& s) {
         s.message_start();
         s.text_delta("ab");
       },
       [](auto& s) { s.finish(outcome_of("b")); },
       "streamed Anthropic content does not match terminal output"},
      {[](auto& s) {
         s.message_start();
         s.text_delta("a");
       },
       [](auto& s) { s.finish(outcome_of("a", "r")); },
       "terminal Anthropic reasoning appeared after streamed text"},
      {started, [&](auto& s) { s.finish(cancelled); },
       "cancelled generation cannot be serialized as an Anthropic message"},
      {started, [&](auto& s) { s.finish(unknown); }, "unknown Engine finish reason"},
      {started, [&](auto& s) { s.finish(unmatched); },
       "stop-string terminal result has no matched declaration"},
      {started, [&](auto& s) { s.finish(bad_tool); }, "Engine produced non-object Anthropic tool input"},
  };
  for (const Case& c : cases) {
    AnthropicMessagesStream s(identity(), 10);
    c.setup(s);
    EXPECT_EQ(logic_error_of([&] { c.failing(s); }), c.message);
  }
}

TEST(AnthropicMessage, NonStreamingBody) {
  GenerationOutcome o = outcome_of("Hi", "hm");
  o.tool_calls = {{"f", R"({"z":1,"a":{"y":2,"b":3}})"}};
  // Members are not sorted here as they are in the stream, and the tool arguments become a nested
  // object instead of a string, with z still before a and y before b.
  EXPECT_EQ(
      normalize(render_anthropic_message(identity(), o)),
      R"({"id":"msg_00000000000000bb","type":"message","role":"assistant","model":"m","content":[{"type":"thinking","thinking":"hm","signature":"msg_00000000000000bb"},{"type":"text","text":"Hi"},{"type":"tool_use","id":"toolu_ID","name":"f","input":{"z":1,"a":{"y":2,"b":3}}}],"stop_reason":"tool_use","stop_sequence":null,)" +
          kFinalUsage + "}");
  GenerationOutcome empty = outcome_of("");
  empty.finish_reason = FinishReason::ContextCapacity;
  // More reused tokens than the prompt has: the cached count is capped at 10, which leaves
  // input_tokens 0 instead of a negative or wrapped number.
  empty.reused_prompt_tokens = 99;
  const std::string body = render_anthropic_message(identity(), empty);
  EXPECT_NE(body.find(R"("content":[],"stop_reason":"model_context_window_exceeded")"), std::string::npos);
  EXPECT_NE(body.find(R"("cache_read_input_tokens":10,"inference_geo":null,"input_tokens":0)"),
            std::string::npos);
  EXPECT_EQ(render_anthropic_count_tokens(42), R"({"input_tokens":42})");
  const AnthropicMessageIdentity fresh = make_anthropic_message_identity("req_1", "model");
  EXPECT_TRUE(std::regex_match(fresh.id, std::regex("msg_[0-9a-f]{16}")));
}

}  // namespace
}  // namespace drelix::serve
