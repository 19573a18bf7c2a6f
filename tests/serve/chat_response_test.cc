#include "serve/chat_response.h"

#include <gtest/gtest.h>

#include <regex>

#include "serve/chat_stream.h"
#include "test_support.h"

namespace drelix::serve {
namespace {

using testing::logic_error_of;

const ChatCompletionIdentity kIdentity{"chatcmpl-00000000000000aa", "m", 1700000000};

std::string normalized_chat(std::string text) {
  return std::regex_replace(text, std::regex("call_[0-9a-f]{16}"), "call_ID");
}

std::string joined_chat(const std::vector<std::string>& frames) {
  std::string all;
  for (const auto& f : frames) all += f;
  return normalized_chat(all);
}

GenerationOutcome chat_outcome(std::string content, std::string reasoning = {}) {
  GenerationOutcome o;
  o.content = std::move(content);
  o.reasoning = std::move(reasoning);
  o.prompt_tokens = 10;
  o.completion_tokens = 5;
  o.reasoning_tokens = 2;
  o.reused_prompt_tokens = 4;
  o.finish_reason = FinishReason::StopToken;
  o.observed_first_output_seconds = 0.5;
  o.observed_decode_seconds = 0.2;
  return o;
}

const char* kEnvelope =
    R"("created":1700000000,"id":"chatcmpl-00000000000000aa","model":"m","object":"chat.completion.chunk")";

std::string chunk(const std::string& delta, const char* finish, const std::string& tail = "") {
  return std::string("data: {\"choices\":[{\"delta\":") + delta + ",\"finish_reason\":" + finish +
         ",\"index\":0,\"logprobs\":null}]," + kEnvelope + tail + "}\n\n";
}

const std::string kFinalTimings =
    R"("timings":{"cache_n":4,"predicted_ms":200.0,"predicted_n":5,"predicted_per_second":20.0,"predicted_per_token_ms":50.0,"prompt_ms":500.0,"prompt_n":6,"prompt_per_second":12.0,"prompt_per_token_ms":83.33333333333333})";
const std::string kUsage =
    R"("usage":{"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":2},"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":4},"total_tokens":15})";

TEST(ChatStream, ReasoningThenContentWithRemainder) {
  OpenAIChatStream s(kIdentity, false, false, false);
  std::string all = s.start();
  s.on_generation_start(GenerationStart{{1, 10, 0}, 4});
  all += s.reasoning_delta("think");
  all += s.content_delta("");
  all += s.content_delta("Hel");
  all += joined_chat(s.finish(chat_outcome("Hello", "think")));
  EXPECT_EQ(all, chunk(R"({"content":"","role":"assistant"})", "null") +
                     chunk(R"({"reasoning_content":"think"})", "null") + chunk(R"({"content":""})", "null") +
                     chunk(R"({"content":"Hel"})", "null") + chunk(R"({"content":"lo"})", "null") +
                     chunk("{}", "\"stop\"", "," + kFinalTimings) + "data: [DONE]\n\n");
}

TEST(ChatStream, GoldenFrames) {
  {  // Plain text, all delivered live, no usage: the finish chunk carries timings.
    OpenAIChatStream s(kIdentity, false, false, false);
    std::string all = s.start();
    s.on_generation_start(GenerationStart{{0, 10, 0}, 4});
    all += s.content_delta("Hi");
    all += joined_chat(s.finish(chat_outcome("Hi")));
    EXPECT_EQ(all, chunk(R"({"content":"","role":"assistant"})", "null") +
                       chunk(R"({"content":"Hi"})", "null") + chunk("{}", "\"stop\"", "," + kFinalTimings) +
                       "data: [DONE]\n\n");
  }
  {  // Reasoning and content never streamed live, with usage.
    OpenAIChatStream s(kIdentity, true, false, false);
    std::string all = s.start();
    all += joined_chat(s.finish(chat_outcome("Hi", "why")));
    const std::string usage_null = R"(,"usage":null)";
    EXPECT_EQ(all, chunk(R"({"content":"","role":"assistant"})", "null", usage_null) +
                       chunk(R"({"reasoning_content":"why"})", "null", usage_null) +
                       chunk(R"({"content":"Hi"})", "null", usage_null) +
                       chunk("{}", "\"stop\"", usage_null) + "data: {\"choices\":[]," + kEnvelope + "," +
                       kFinalTimings + "," + kUsage + "}\n\n" + "data: [DONE]\n\n");
  }
  {  // Tool calls: one chunk with indexed calls, then "tool_calls".
    OpenAIChatStream s(kIdentity, false, false, false);
    std::string all = s.start();
    GenerationOutcome o = chat_outcome("");
    o.finish_reason = FinishReason::OutputLimit;
    o.tool_calls = {{"f", R"({"a":1})"}, {"g", "{}"}};
    all += joined_chat(s.finish(o));
    EXPECT_EQ(
        all,
        chunk(R"({"content":"","role":"assistant"})", "null") +
            chunk(
                R"({"tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"call_ID","index":0,"type":"function"},{"function":{"arguments":"{}","name":"g"},"id":"call_ID","index":1,"type":"function"}]})",
                "null") +
            chunk("{}", "\"tool_calls\"", "," + kFinalTimings) + "data: [DONE]\n\n");
  }
  {  // max_tokens 0: finished at once by the engine, all durations 0.
    OpenAIChatStream s(kIdentity, true, false, false);
    std::string all = s.start();
    GenerationOutcome o;
    o.prompt_tokens = 3;
    o.finish_reason = FinishReason::OutputLimit;
    all += joined_chat(s.finish(o));
    const std::string usage_null = R"(,"usage":null)";
    EXPECT_EQ(
        all,
        chunk(R"({"content":"","role":"assistant"})", "null", usage_null) +
            chunk("{}", "\"length\"", usage_null) + "data: {\"choices\":[]," + kEnvelope +
            R"(,"timings":{"cache_n":0,"predicted_ms":0.0,"predicted_n":0,"predicted_per_second":0.0,"predicted_per_token_ms":0.0,"prompt_ms":0.0,"prompt_n":3,"prompt_per_second":0.0,"prompt_per_token_ms":0.0},"usage":{"completion_tokens":0,"completion_tokens_details":{"reasoning_tokens":0},"prompt_tokens":3,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":3}})" +
            "\n\n" + "data: [DONE]\n\n");
  }
}

TEST(ChatStream, LiveTimingsAndProgress) {
  OpenAIChatStream s(kIdentity, false, true, true);
  std::string all = s.start();
  s.on_generation_start(GenerationStart{{0, 10, 0}, 4});
  all += s.initial_progress();
  all += s.prompt_progress(PromptProgress{10, 4, 7, 3'500'000});
  s.on_timing(GenerationTimingObservation{1, 2'000'000, 0});
  all += s.content_delta("a");
  EXPECT_EQ(
      all,
      chunk(R"({"content":"","role":"assistant"})", "null") +
          chunk("{}", "null", R"(,"prompt_progress":{"cache":4,"processed":4,"time_ms":0,"total":10})") +
          chunk("{}", "null", R"(,"prompt_progress":{"cache":4,"processed":7,"time_ms":3,"total":10})") +
          chunk(
              R"({"content":"a"})", "null",
              R"(,"timings":{"cache_n":4,"predicted_ms":0.0,"predicted_n":1,"predicted_per_second":0.0,"predicted_per_token_ms":0.0,"prompt_ms":2.0,"prompt_n":6,"prompt_per_second":3000.0,"prompt_per_token_ms":0.3333333333333333})"));
}

TEST(ChatStream, StateViolations) {
  using Step = std::function<void(OpenAIChatStream&)>;
  struct Case {
    bool usage, timings, progress;
    Step setup, failing;
    const char* message;
  };
  const GenerationStart gs{{0, 10, 0}, 4};
  const Case cases[] = {
      {false, false, false, [](auto& s) { s.start(); }, [](auto& s) { s.start(); },
       "OpenAI Chat stream already started"},
      {false, false, false, [](auto&) {}, [&](auto& s) { s.on_generation_start(gs); },
       "invalid OpenAI Chat generation-start state"},
      {false, false, false,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
       },
       [&](auto& s) { s.on_generation_start(gs); }, "invalid OpenAI Chat generation-start state"},
      {false, false, false, [](auto& s) { s.start(); },
       [](auto& s) {
         s.on_generation_start(GenerationStart{{0, 3, 0}, 4});
       },
       "invalid OpenAI Chat generation-start state"},
      {false, false, false,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
       },
       [](auto& s) { s.initial_progress(); }, "invalid OpenAI Chat initial prompt-progress state"},
      {false, false, true,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
       },
       [](auto& s) {
         s.prompt_progress(PromptProgress{10, 4, 5, 1});
       },
       "invalid OpenAI Chat prompt-progress state"},
      {false, false, true,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
         s.initial_progress();
       },
       [](auto& s) {
         s.prompt_progress(PromptProgress{11, 4, 5, 1});
       },
       "invalid OpenAI Chat prompt-progress state"},
      {false, false, true,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
         s.initial_progress();
       },
       [](auto& s) {
         s.prompt_progress(PromptProgress{10, 4, 3, 1});
       },
       "invalid OpenAI Chat prompt-progress state"},
      {false, false, true,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
         s.initial_progress();
       },
       [](auto& s) {
         s.prompt_progress(PromptProgress{10, 4, 11, 1});
       },
       "invalid OpenAI Chat prompt-progress state"},
      {false, false, true,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
         s.initial_progress();
         s.prompt_progress(PromptProgress{10, 4, 5, 9});
       },
       [](auto& s) {
         s.prompt_progress(PromptProgress{10, 4, 6, 8});
       },
       "invalid OpenAI Chat prompt-progress state"},
      {false, false, false,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
       },
       [](auto& s) {
         s.on_timing(GenerationTimingObservation{1, 0, 0});
       },
       "invalid OpenAI Chat live-timing state"},
      {false, true, false,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
       },
       [](auto& s) {
         s.on_timing(GenerationTimingObservation{0, 0, 0});
       },
       "invalid OpenAI Chat live-timing state"},
      {false, true, false,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
         s.on_timing({2, 5, 5});
       },
       [](auto& s) {
         s.on_timing(GenerationTimingObservation{1, 5, 6});
       },
       "OpenAI Chat live timings are not cumulative"},
      {false, true, false,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
         s.on_timing({2, 5, 5});
       },
       [](auto& s) {
         s.on_timing(GenerationTimingObservation{3, 6, 6});
       },
       "OpenAI Chat live timings are not cumulative"},
      {false, true, false,
       [&](auto& s) {
         s.start();
         s.on_generation_start(gs);
       },
       [](auto& s) { s.content_delta("x"); }, "OpenAI Chat output has no committed timing observation"},
      {false, false, false, [](auto&) {}, [](auto& s) { s.content_delta("x"); },
       "invalid OpenAI Chat content delta state"},
      {false, false, false,
       [](auto& s) {
         s.start();
         s.content_delta("x");
       },
       [](auto& s) { s.reasoning_delta("r"); }, "invalid OpenAI Chat reasoning delta state"},
      {false, false, false, [](auto&) {}, [](auto& s) { s.finish(chat_outcome("")); },
       "invalid OpenAI Chat stream finish state"},
      {false, false, false,
       [](auto& s) {
         s.start();
         s.finish(chat_outcome(""));
       },
       [](auto& s) { s.content_delta("x"); }, "invalid OpenAI Chat content delta state"},
      {false, false, false,
       [](auto& s) {
         s.start();
         s.reasoning_delta("r");
       },
       [](auto& s) { s.finish(chat_outcome("", "x")); }, "streamed reasoning does not match terminal output"},
      {false, false, false,
       [](auto& s) {
         s.start();
         s.content_delta("ab");
       },
       [](auto& s) { s.finish(chat_outcome("a")); }, "streamed content does not match terminal output"},
      {false, false, false,
       [](auto& s) {
         s.start();
         s.content_delta("a");
       },
       [](auto& s) { s.finish(chat_outcome("a", "late")); },
       "terminal reasoning appeared after streamed content"},
  };
  for (const Case& c : cases) {
    OpenAIChatStream s(kIdentity, c.usage, c.timings, c.progress);
    c.setup(s);
    EXPECT_EQ(logic_error_of([&] { c.failing(s); }), c.message);
  }
}

TEST(ChatCompletion, NonStreamingBody) {
  GenerationOutcome o = chat_outcome("Hello", "because");
  const std::string envelope =
      R"("created":1700000000,"id":"chatcmpl-00000000000000aa","model":"m","object":"chat.completion")";
  EXPECT_EQ(
      render_chat_completion(kIdentity, o),
      R"({"choices":[{"finish_reason":"stop","index":0,"logprobs":null,"message":{"content":"Hello","reasoning_content":"because","refusal":null,"role":"assistant"}}],)" +
          envelope + "," + kFinalTimings + "," + kUsage + "}");
  o.content.clear();
  o.reasoning.clear();
  o.tool_calls = {{"f", "{}"}};
  o.finish_reason = FinishReason::ContextCapacity;
  EXPECT_EQ(
      normalized_chat(render_chat_completion(kIdentity, o)),
      R"({"choices":[{"finish_reason":"tool_calls","index":0,"logprobs":null,"message":{"content":null,"refusal":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"call_ID","type":"function"}]}}],)" +
          envelope + "," + kFinalTimings + "," + kUsage + "}");
}

TEST(ChatCompletion, TimingsUsageAndReasons) {
  ChatTimings t = make_chat_timings(10, 12, 1, NAN, 5.0, 0, 0);
  EXPECT_EQ(t.cache_n, 10u);
  EXPECT_EQ(t.prompt_n, 0u);
  EXPECT_EQ(t.prompt_ms, 0.0);
  EXPECT_EQ(t.predicted_per_token_ms, 0.0);
  EXPECT_EQ(t.predicted_per_second, 0.0);
  EXPECT_EQ(dump_compact(render_chat_timings(make_chat_timings(1, 0, 3, 1, 1, 4, 2)))
                    .find("\"draft_n\":4,\"draft_n_accepted\":2") != std::string::npos,
            true);
  EXPECT_EQ(
      dump_compact(render_chat_usage(3, 2, 9, -1)),
      R"({"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":0},"prompt_tokens":3,"prompt_tokens_details":{"cached_tokens":3},"total_tokens":5})");
  EXPECT_EQ(dump_compact(render_chat_usage(3, 2, -4, 1)).find("\"cached_tokens\":0") != std::string::npos,
            true);
  const std::pair<FinishReason, const char*> reasons[] = {{FinishReason::None, "stop"},
                                                          {FinishReason::OutputLimit, "length"},
                                                          {FinishReason::ContextCapacity, "length"},
                                                          {FinishReason::StopToken, "stop"},
                                                          {FinishReason::StopString, "stop"},
                                                          {FinishReason::Cancelled, "stop"},
                                                          {static_cast<FinishReason>(9), "stop"}};
  for (const auto& [reason, word] : reasons) EXPECT_EQ(openai_finish_reason(reason), word);
  const ChatCompletionIdentity id = make_chat_completion_identity("x");
  EXPECT_TRUE(std::regex_match(id.id, std::regex("chatcmpl-[0-9a-f]{16}")));
}

}  // namespace
}  // namespace drelix::serve
