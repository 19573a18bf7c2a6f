// The checks Engine::submit and Engine::prepare make for every engine
// implementation, exercised over the scripted engine.
#include <gtest/gtest.h>

#include "recording_sink.h"
#include "runtime/engine/engine.h"
#include "support/scripted_engine.h"

namespace drelix::testing {
namespace {
namespace engine_facade_test {

// Checks the refusals and results of the engine facade over a scripted engine, so that exact error
// texts and queue states can be provoked without a model. Tests build a small configuration,
// prepare a one-message prompt, submit it and wait on the handle. The error helper requires the
// exact exception text and returns a copy of the exception, so a caller can go on to check its
// kind; it returns nothing if no exception came. An exception of another type is not caught there
// and fails the whole test. Handles kept in variables hold queue slots, so their lifetimes are
// part of what the queue checks rely on.
template <typename E, typename F>
std::optional<E> expect_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
    return e;
  }
  return std::nullopt;
}

// The scripted engine counts one token per character of these ASCII texts: "abc" gives 3 prompt
// tokens and "hello" gives 5. The length checks rely on this.
PromptInput user_says(const std::string& text) {
  PromptInput input;
  PromptMessage message;
  PromptPart part;
  part.text = text;
  message.content.push_back(part);
  input.messages.push_back(message);
  return input;
}

// One running and one pending request: two live handles fill the engine and a third submit is
// refused.
ScriptedEngineConfig config(std::uint32_t max_context = 64) {
  ScriptedEngineConfig c;
  c.options.max_context = max_context;
  c.options.max_concurrency = 1;
  c.options.max_pending_requests = 1;
  return c;
}

TEST(EngineFacade, MovedFromEnginesRefuseEverythingButReady) {
  auto [engine, scripted] = ScriptedEngine::create(config());
  Engine moved = std::move(engine);
  EXPECT_FALSE(engine.ready());
  EXPECT_TRUE(moved.ready());
  expect_error<std::logic_error>([&] { engine.prepare(user_says("hi"), {}); }, "Engine is moved from");
  expect_error<std::logic_error>([&] { engine.statistics(); }, "Engine is moved from");
  expect_error<std::logic_error>([&] { engine.options(); }, "Engine is moved from");
  // The prompt is empty too, so this message also shows that the moved-from check runs before the
  // empty-prompt check.
  expect_error<std::logic_error>(
      [&] { engine.submit(PreparedPrompt(), RequestOptions{}, OutputConsumerMode::Buffered, {}); },
      "Engine is moved from");
  // A real engine checks its options once the device is open.
  expect_error<std::invalid_argument>([] { Engine real{EngineOptions{}}; },
                                      "Engine artifact_path must not be empty");
}

TEST(EngineFacade, SubmitChecksInOrder) {
  auto [engine, scripted] = ScriptedEngine::create(config(8));
  expect_error<std::invalid_argument>(
      [&] { engine.submit(PreparedPrompt(), RequestOptions{}, OutputConsumerMode::Buffered, {}); },
      "PreparedPrompt is empty");
  GenerationObservationOptions timing;
  timing.timing = true;
  RequestOptions options;
  options.max_new_tokens = 4;
  expect_error<std::invalid_argument>(
      [&] {
        engine.submit(engine.prepare(user_says("hi"), {}), options, OutputConsumerMode::Buffered, timing);
      },
      "live generation observations require a Streaming consumer");
  // Of the observations, timing needs a Streaming consumer, while the generation start alone is
  // accepted with a Buffered one.
  GenerationObservationOptions start_only;
  start_only.generation_start = true;
  EXPECT_NO_THROW(
      engine.submit(engine.prepare(user_says("hi"), {}), options, OutputConsumerMode::Buffered, start_only));
  // A budget set to zero is an error, unlike an unset one. It has to be reset before the length
  // checks below, or their submits would stop at this refusal.
  options.thinking_budget = 0;
  expect_error<std::invalid_argument>(
      [&] { engine.submit(engine.prepare(user_says("hi"), {}), options, OutputConsumerMode::Buffered, {}); },
      "thinking budget must be positive");

  // A prompt of exactly max_context tokens is accepted; the facade refuses
  // a longer one that an implementation let through.
  options.thinking_budget.reset();
  EXPECT_NO_THROW(
      engine.submit(engine.prepare(user_says("12345678"), {}), options, OutputConsumerMode::Buffered, {}));
  // Nine characters make nine tokens, one over the limit of 8, and prepare itself already throws.
  expect_error<RequestError>([&] { engine.prepare(user_says("123456789"), {}); },
                             "prepared prompt exceeds Engine max_context 8");
  // Building the prompt from raw ids bypasses prepare, the only way here to bring nine tokens as
  // far as submit's own length check.
  auto nine = std::make_unique<models::qwen3_5::frontend::FrontendPrompt::Impl>();
  nine->ids.assign(9, 'a');
  PreparedPrompt long_prompt =
      make_prepared_prompt(models::qwen3_5::frontend::FrontendPrompt(std::move(nine)));
  const std::optional<RequestError> too_long = expect_error<RequestError>(
      [&] { engine.submit(std::move(long_prompt), options, OutputConsumerMode::Buffered, {}); },
      "prepared prompt has 9 tokens, exceeding Engine max_context 8");
  // Stops the test if nothing was caught, since the next line dereferences the optional.
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->kind(), RequestErrorKind::ContextLength);
}

TEST(EngineFacade, ZeroOutputLimitFinishesAtOnceEvenWithAFullQueue) {
  auto [engine, scripted] = ScriptedEngine::create(config());
  RequestOptions options;
  options.max_new_tokens = 3;
  // The handles a and b stay in scope to keep both slots taken; as discarded temporaries they
  // would free them and the third submit would succeed.
  GenerationHandle a =
      engine.submit(engine.prepare(user_says("a"), {}), options, OutputConsumerMode::Buffered, {});
  GenerationHandle b =
      engine.submit(engine.prepare(user_says("b"), {}), options, OutputConsumerMode::Buffered, {});
  const std::optional<RequestError> full = expect_error<RequestError>(
      [&] { engine.submit(engine.prepare(user_says("c"), {}), options, OutputConsumerMode::Buffered, {}); },
      "inference request queue is full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind(), RequestErrorKind::QueueFull);

  // With no tokens to generate the request needs no slot, so it is accepted while a and b still
  // fill the engine. The budget and temperature are set to recognisable values to show that they
  // are still reported.
  options.max_new_tokens = 0;
  options.thinking_budget = 7;
  options.sampling.temperature = 0.5f;
  GenerationHandle now =
      engine.submit(engine.prepare(user_says("hello"), {}), options, OutputConsumerMode::Buffered, {});
  EXPECT_EQ(now.sampling().temperature, 0.5f);
  const GenerationResult result = now.wait(nullptr);
  EXPECT_EQ(result.finish_reason, FinishReason::OutputLimit);
  EXPECT_TRUE(result.token_ids.empty());
  EXPECT_EQ(result.prompt.prompt_tokens, 5u);
  // Nothing runs after preparation, so the total time is exactly the preparation time.
  EXPECT_EQ(result.prepare_seconds, result.total_seconds);
  EXPECT_EQ(result.thinking_budget, 7u);
  // A wait uses up the handle: sampling then reads as zeros, and a second wait throws.
  EXPECT_TRUE(now.empty());
  EXPECT_EQ(now.sampling().temperature, 0.0f);
  EXPECT_EQ(now.sampling().top_k, 0);
  expect_error<std::logic_error>([&] { now.wait(nullptr); }, "GenerationHandle is empty");

  // The output limit is still zero, yet a cancel check that is true from the start wins over
  // OutputLimit, and the sink receives no event.
  GenerationHandle cancelled =
      engine.submit(engine.prepare(user_says("x"), {}), options, OutputConsumerMode::Streaming, {});
  RecordingSink sink;
  EXPECT_EQ(cancelled.wait(&sink, [] { return true; }).finish_reason, FinishReason::Cancelled);
  EXPECT_TRUE(sink.events.empty());

  // Dropping an unwaited handle gives its slot back.
  a = GenerationHandle();
  // The limit must be above zero again: a zero-limit request is accepted even when the queue is
  // full and would not show that a's slot came back.
  options.max_new_tokens = 3;
  EXPECT_NO_THROW(
      engine.submit(engine.prepare(user_says("d"), {}), options, OutputConsumerMode::Buffered, {}));
}

TEST(EngineFacade, WaitRefusesASinkThatDoesNotMatchTheModeAndDropsTheRequest) {
  auto [engine, scripted] = ScriptedEngine::create(config());
  RequestOptions options;
  options.max_new_tokens = 3;
  GenerationHandle buffered =
      engine.submit(engine.prepare(user_says("a"), {}), options, OutputConsumerMode::Buffered, {});
  RecordingSink sink;
  expect_error<std::invalid_argument>(
      [&] { buffered.wait(&sink); }, "GenerationHandle wait sink does not match its submitted consumer mode");
  // The refused wait has still consumed the handle, so the caller cannot retry with the right
  // sink.
  EXPECT_TRUE(buffered.empty());
  GenerationHandle streaming =
      engine.submit(engine.prepare(user_says("a"), {}), options, OutputConsumerMode::Streaming, {});
  expect_error<std::invalid_argument>(
      [&] { streaming.wait(nullptr); },
      "GenerationHandle wait sink does not match its submitted consumer mode");
  EXPECT_EQ(scripted->pending_requests(), 0u);
}

TEST(EngineFacade, PreparedPromptCarriesTheSummaryAndTheDefaultSetChoice) {
  auto [engine, scripted] = ScriptedEngine::create(config());
  PromptInput input = user_says("abc");
  input.enable_thinking = false;
  // The input is passed as an lvalue because it is prepared a second time below.
  const PreparedPrompt plain = engine.prepare(input, {});
  EXPECT_EQ(plain.summary().thinking, 0u);
  EXPECT_EQ(plain.summary().prompt_tokens, 3u);
  EXPECT_TRUE(plain.use_non_thinking_defaults());
  EXPECT_GE(plain.preparation_stats().total, 0.0);
  const PreparedPrompt thinking = engine.prepare(user_says("abc"), {});
  EXPECT_EQ(thinking.summary().thinking, 1u);
  EXPECT_FALSE(thinking.use_non_thinking_defaults());
  // A default-constructed prompt can be queried and reads as zeros, although submit refuses it.
  const PreparedPrompt empty;
  EXPECT_EQ(empty.summary().prompt_tokens, 0u);
  EXPECT_EQ(empty.preparation_stats().total, 0.0);

  RequestOptions options;
  options.max_new_tokens = 2;
  // The options leave sampling unset, so the temperature comes from the default set recorded in
  // the prompt: 0.7 without thinking, 1.0 with it.
  GenerationHandle h = engine.submit(engine.prepare(input, {}), options, OutputConsumerMode::Buffered, {});
  EXPECT_EQ(h.sampling().temperature, 0.7f);
  GenerationHandle t =
      engine.submit(engine.prepare(user_says("x"), {}), options, OutputConsumerMode::Buffered, {});
  EXPECT_EQ(t.sampling().temperature, 1.0f);
}

}  // namespace engine_facade_test
}  // namespace
}  // namespace drelix::testing
