// The scripted engine double streams through the real output session.
#include "support/scripted_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recording_sink.h"

namespace drelix::testing {
namespace {

// Builds a prompt of one message with one text part. An unset thinking stays unset in the input,
// which is distinct from passing false.
PromptInput user_asks(const std::string& text, std::optional<bool> thinking = std::nullopt) {
  PromptInput input;
  PromptMessage message;
  PromptPart part;
  part.text = text;
  message.content.push_back(part);
  input.messages.push_back(message);
  input.enable_thinking = thinking;
  return input;
}

// Each piece stands for one generated token in these tests, and the pieces of one round arrive
// together after the delay.
ScriptedRound round(std::vector<std::string> pieces, int delay_ms = 0) {
  ScriptedRound r;
  r.pieces = std::move(pieces);
  r.delay = std::chrono::milliseconds(delay_ms);
  return r;
}

// Gives each test its own engine and the scripted side that feeds it. Tests queue replies on
// scripted_ before submitting through engine_, then read the outcome from the handle.
class ScriptedEngineTest : public ::testing::Test {
 protected:
  ScriptedEngineTest() {
    ScriptedEngineConfig config;
    config.options.max_context = 256;
    // Two running requests and one pending give three slots in total, which the queue test fills
    // exactly.
    config.options.max_concurrency = 2;
    config.options.max_pending_requests = 1;
    config.vocabulary = {"Hello", " world", "Let me", " think", "get_weather", "city"};
    auto [engine, scripted] = ScriptedEngine::create(config);
    engine_ = std::make_unique<Engine>(std::move(engine));
    scripted_ = scripted;
  }

  // Prepares and submits in one call. A limit of zero is replaced by 100, so tests that do not
  // care about the limit can pass empty options. Thinking is off unless a test asks for it.
  GenerationHandle submit(const std::string& prompt, RequestOptions options,
                          OutputConsumerMode mode = OutputConsumerMode::Streaming,
                          GenerationObservationOptions observations = {},
                          std::optional<bool> thinking = false) {
    if (options.max_new_tokens == 0) options.max_new_tokens = 100;
    return engine_->submit(engine_->prepare(user_asks(prompt, thinking), {}), std::move(options), mode,
                           observations);
  }

  std::unique_ptr<Engine> engine_;
  std::shared_ptr<ScriptedEngine> scripted_;
};

TEST_F(ScriptedEngineTest, StreamsReasoningContentAndTimingInOrder) {
  ScriptedReply reply;
  reply.rounds = {round({"Let me", " think"}), round({"</think>", "\n\n", "Hello"}),
                  round({" world", "<|im_end|>"})};
  scripted_->push_reply(reply);
  GenerationObservationOptions observe;
  observe.timing = true;
  observe.prompt_progress = true;
  GenerationHandle handle = submit("hi", {}, OutputConsumerMode::Streaming, observe, true);
  RecordingSink sink;
  const GenerationResult result = handle.wait(&sink);
  // Each round yields one timing event followed by one text event that joins its pieces. The close
  // marker, the blank line after it and the end token leave no text of their own.
  const std::vector<std::string> expected = {"start",  "progress",     "timing", "text:r:Let me think",
                                             "timing", "text:c:Hello", "timing", "text:c: world"};
  EXPECT_EQ(sink.events, expected);
  EXPECT_EQ(result.reasoning, "Let me think");
  EXPECT_EQ(result.content, "Hello world");
  EXPECT_EQ(result.finish_reason, FinishReason::StopToken);
  // Two, three and two pieces make seven tokens, so markers that produce no text are still
  // counted. The reasoning count is three, one more than the pieces that carry reasoning text.
  EXPECT_EQ(result.token_ids.size(), 7u);
  EXPECT_EQ(result.reasoning_tokens, 3u);
  EXPECT_EQ(sink.timings.back().generated_tokens, 7u);
  EXPECT_GE(result.total_seconds, result.ttft_seconds);
}

TEST_F(ScriptedEngineTest, StopStringsAndToolCallsComeFromTheOutputSession) {
  ScriptedReply reply;
  reply.rounds = {round({"Hello", " STOP", " world"})};
  scripted_->push_reply(reply);
  RequestOptions options;
  options.stop_strings = {{"STOP", OutputChannel::Content, false}};
  const GenerationResult stopped = submit("hi", options, OutputConsumerMode::Buffered).wait(nullptr);
  // The match begins after the space in " STOP", so that space stays in the content while the stop
  // string itself is left out.
  EXPECT_EQ(stopped.content, "Hello ");
  EXPECT_EQ(stopped.finish_reason, FinishReason::StopString);
  EXPECT_EQ(stopped.matched_stop, "STOP");

  ScriptedReply call;
  // The markup is split across many pieces, with the function name and its parameter apart from
  // their tags, so the call has to be assembled from the stream. The newline before the tag does
  // not reach the content.
  call.rounds = {
      round({"Sure.", "\n", "<tool_call>", "\n", "<function=", "get_weather", ">\n", "<parameter=", "city",
             ">\n", "Paris", "\n", "</parameter>", "\n", "</function>", "\n", "</tool_call>"}),
      round({"<|im_end|>"})};
  scripted_->push_reply(call);
  PromptInput input = user_asks("weather?", false);
  input.tools = {
      R"({"type":"function","function":{"name":"get_weather","parameters":{"properties":{"city":{"type":"string"}}}}})"};
  RequestOptions tool_options;
  // This request needs tools in its input and so bypasses the submit helper, which would have
  // filled in the limit.
  tool_options.max_new_tokens = 100;
  GenerationHandle handle =
      engine_->submit(engine_->prepare(input, {}), tool_options, OutputConsumerMode::Streaming, {});
  RecordingSink sink;
  const GenerationResult result = handle.wait(&sink);
  EXPECT_EQ(result.content, "Sure.");
  ASSERT_EQ(result.tool_calls.size(), 1u);
  EXPECT_EQ(result.tool_calls[0].name, "get_weather");
  EXPECT_EQ(result.tool_calls[0].arguments, R"({"city":"Paris"})");
  EXPECT_EQ(result.tool_call_parse.stats.calls, 1u);
  EXPECT_EQ(result.finish_reason, FinishReason::StopToken);
}

TEST_F(ScriptedEngineTest, OutputLimitAndThinkingBudgetAreApplied) {
  ScriptedReply reply;
  // Six tokens against a limit of four: "e" and "f" are never delivered.
  reply.rounds = {round({"a", "b", "c", "d", "e", "f"})};
  scripted_->push_reply(reply);
  RequestOptions options;
  options.max_new_tokens = 4;
  const GenerationResult limited = submit("hi", options, OutputConsumerMode::Buffered).wait(nullptr);
  EXPECT_EQ(limited.content, "abcd");
  EXPECT_EQ(limited.finish_reason, FinishReason::OutputLimit);

  ScriptedReply thinking;
  // With a budget of two, "Let me" and " think" use it up and the closing text is forced in. The
  // three remaining pieces then count as content, although the script never closes its reasoning.
  thinking.rounds = {round({"Let me", " think", " think", " think", "Hello"})};
  scripted_->push_reply(thinking);
  RequestOptions budget;
  budget.thinking_budget = 2;
  budget.max_new_tokens = 50;
  const GenerationResult result = submit("hi", budget, OutputConsumerMode::Buffered, {}, true).wait(nullptr);
  EXPECT_EQ(
      result.reasoning,
      "Let me think\n\n Considering the limited time by the user, I have to give the solution based on the "
      "thinking directly now.\n");
  EXPECT_EQ(result.content, "think thinkHello");  // leading space after the close is dropped
  EXPECT_TRUE(result.thinking_control_applied);
  EXPECT_EQ(result.model_thinking_tokens, 2u);
  EXPECT_EQ(result.control_rounds, 1u);

  RequestOptions tight;
  // A budget of 40 under a limit of 41 leaves a single token after the thinking, too few for the
  // forced closing text, so submit itself refuses.
  tight.thinking_budget = 40;
  tight.max_new_tokens = 41;
  const RequestError error = [&] {
    try {
      submit("hi", tight, OutputConsumerMode::Buffered, {}, true);
    } catch (const RequestError& e) {
      return e;
    }
    // Reached only if submit accepts the request. The different kind then makes the check below
    // fail.
    return RequestError(RequestErrorKind::Unavailable, "accepted");
  }();
  EXPECT_EQ(error.kind(), RequestErrorKind::ThinkingBudgetCapacity);
}

TEST_F(ScriptedEngineTest, CancellationAndSinkFailuresEndTheRequest) {
  ScriptedReply slow;
  slow.rounds = {round({"Hello"}), round({" world"}, 5000)};
  scripted_->push_reply(slow);
  GenerationHandle handle = submit("hi", {});
  RecordingSink sink;
  std::atomic<bool> cancel{false};
  // The hook runs while the first text is being delivered, so the flag is already set when the
  // five second round comes up.
  sink.on_text_hook = [&](const OutputText&) { cancel = true; };
  const GenerationResult result = handle.wait(&sink, [&] { return cancel.load(); });
  EXPECT_EQ(result.finish_reason, FinishReason::Cancelled);
  EXPECT_EQ(result.content, "Hello");  // the cancellation cut the second round's wait

  ScriptedReply normal;
  normal.rounds = {round({"Hello"}), round({" world"})};
  scripted_->push_reply(normal);
  GenerationHandle failing = submit("hi", {});
  RecordingSink throwing;
  throwing.on_text_hook = [](const OutputText&) { throw std::runtime_error("client went away"); };
  try {
    failing.wait(&throwing);
    ADD_FAILURE() << "sink failure not rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "client went away");
  }
  // Both handles are still in scope here, so the slots were given back by the failed and cancelled
  // waits and not by destroying the handles.
  EXPECT_EQ(scripted_->pending_requests(), 0u);
}

TEST_F(ScriptedEngineTest, ScriptedFailuresAndUnavailability) {
  ScriptedReply failing;
  failing.rounds = {round({"Hello"})};
  ScriptedRound boom;
  boom.error = std::make_exception_ptr(std::runtime_error("device fault"));
  // Marks the error as a fault of the whole engine: it stops being ready and refuses later
  // submits, unlike the bad token further down, which ends only its own request.
  boom.engine_failure = true;
  failing.rounds.push_back(boom);
  scripted_->push_reply(failing);
  GenerationHandle handle = submit("hi", {});
  RecordingSink sink;
  EXPECT_THROW(handle.wait(&sink), std::runtime_error);
  EXPECT_FALSE(engine_->ready());
  try {
    submit("hi", {});
    ADD_FAILURE();
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestErrorKind::Unavailable);
    EXPECT_STREQ(e.what(), "inference engine is unavailable");
  }

  // A token the vocabulary does not hold fails the request like a decode fault.
  ScriptedEngineConfig fresh_config;
  // A second engine is needed because the fixture's engine is unavailable from here on.
  auto [fresh, fresh_scripted] = ScriptedEngine::create(fresh_config);
  ScriptedReply bad_token;
  ScriptedRound bad;
  bad.pieces = {"ok"};
  // The first id is valid and the second lies far outside the vocabulary, so decoding fails
  // partway through the round.
  bad.tokens = {fresh_scripted->vocabulary().id("o"), 1 << 30};
  bad_token.rounds = {bad};
  fresh_scripted->push_reply(bad_token);
  RequestOptions options;
  options.max_new_tokens = 10;
  GenerationHandle bad_handle =
      fresh.submit(fresh.prepare(user_asks("x"), {}), options, OutputConsumerMode::Buffered, {});
  EXPECT_THROW(bad_handle.wait(nullptr), std::out_of_range);
  EXPECT_TRUE(fresh.ready());

  // The injected error is used up by one prepare, and the next succeeds. Preparing still works on
  // an engine that no longer accepts submits.
  scripted_->fail_next_prepare(
      std::make_exception_ptr(RequestError(RequestErrorKind::InvalidMedia, "image could not be decoded")));
  EXPECT_THROW(engine_->prepare(user_asks("x"), {}), RequestError);
  EXPECT_NO_THROW(engine_->prepare(user_asks("x"), {}));
}

TEST_F(ScriptedEngineTest, QueueSlotsAreHeldUntilWaitedOrDropped) {
  // Three live handles fill both running places and the pending one, so "d" is refused. Waiting on
  // "a" frees a slot for "e".
  GenerationHandle a = submit("a", {});
  GenerationHandle b = submit("b", {});
  GenerationHandle c = submit("c", {});
  EXPECT_THROW(submit("d", {}), RequestError);
  RecordingSink sink;
  std::thread waiter([&] { a.wait(&sink); });
  waiter.join();
  EXPECT_NO_THROW(submit("e", {}));  // dropped at once
  c = GenerationHandle();
  // Only "b" is left: "a" was waited on, while "e" and "c" were dropped.
  EXPECT_EQ(scripted_->pending_requests(), 1u);
  // The refused "d" is not recorded, which puts "e" at index 3.
  ASSERT_EQ(scripted_->submitted().size(), 4u);
  EXPECT_EQ(scripted_->submitted()[3].prompt_text, "e");
}

}  // namespace
}  // namespace drelix::testing
