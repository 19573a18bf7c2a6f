// GenerationService over a scripted engine: admission, the vision and media
// checks, running with and without a sink, warm-up, and the error tables.
#include "serve/generation_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gen_harness.h"

namespace drelix::serve {
namespace {
namespace generation_service_test {

using namespace gen_test;

GenerationRequest user_says(const std::string& text, std::uint32_t max_tokens = 64) {
  GenerationRequest request;
  RequestMessage message;
  message.role = MessageRole::User;
  ContentPart part;
  part.text = text;
  part.type_label = "text";
  message.content.push_back(part);
  request.messages.push_back(message);
  request.max_output_tokens = max_tokens;
  return request;
}

ContentPart inline_image(std::size_t size) {
  ContentPart part;
  part.kind = ContentKind::Image;
  part.type_label = "image_url";
  part.source.kind = MediaSource::kInlineBytes;
  part.source.bytes.assign(size, 0x42);
  part.source.media_type = "image/png";
  return part;
}

ApiError api_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ApiException& error) {
    return error.error();
  }
  ADD_FAILURE() << "no ApiException";
  return {};
}

class GenerationServiceTest : public ::testing::Test {
 protected:
  void make(const std::function<void(ServeOptions&)>& configure = {}) {
    options_ = base_options(dir_);
    if (configure) configure(options_);
    service_ = make_service(options_, &scripted_);
  }
  PreparedRequest prepare(const GenerationRequest& request,
                          GenerationConsumerMode mode = GenerationConsumerMode::Buffered,
                          CancellationCheck cancelled = {}) {
    return service_->prepare(request, mode, GenerationObservationOptions{}, std::move(cancelled),
                             ContextCacheHints{});
  }

  drelix::testing::TempDir dir_;
  ServeOptions options_;
  std::shared_ptr<ScriptedEngine> scripted_;
  std::unique_ptr<GenerationService> service_;
};

TEST_F(GenerationServiceTest, AdmitsUpToTheLimitAndReleasesWithTheLastHolder) {
  make([](ServeOptions& o) {
    o.max_concurrency = 1;
    o.max_pending_requests = 1;
  });
  PreparedRequest first = prepare(user_says("a"));
  auto second = std::make_unique<PreparedRequest>(prepare(user_says("b")));
  EXPECT_EQ(service_->active_requests(), 2u);
  const ApiError full = api_error_of([&] { prepare(user_says("c")); });
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.type, "rate_limit_error");
  EXPECT_EQ(full.code, "server_overloaded");
  EXPECT_EQ(full.message, "inference request queue is full");
  EXPECT_EQ(full.param, "");

  // Counting takes no slot, so it works while the queue is full.
  EXPECT_GT(service_->count_prompt_tokens(user_says("count me"), {}), 0);

  // A token held elsewhere (the HTTP response) keeps the slot after the
  // prepared request is gone.
  std::shared_ptr<RequestLifetime> held = second->lifetime;
  second.reset();
  EXPECT_EQ(service_->active_requests(), 2u);
  held.reset();
  EXPECT_EQ(service_->active_requests(), 1u);
  PreparedRequest third = prepare(user_says("d"));
  EXPECT_EQ(service_->active_requests(), 2u);
}

TEST_F(GenerationServiceTest, ImagesWithVisionOffAreRefusedBeforeAdmission) {
  make();
  GenerationRequest request = user_says("look");
  request.messages[0].content.push_back(inline_image(16));
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { prepare(request); }, [&] { service_->count_prompt_tokens(request, {}); }}) {
    const ApiError error = api_error_of(call);
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.code, "vision_disabled");
    EXPECT_EQ(error.param, "messages");
    EXPECT_EQ(error.message, "Vision is disabled for this server");
  }
  EXPECT_EQ(service_->active_requests(), 0u);
}

TEST_F(GenerationServiceTest, MediaBudgetIsSharedByTheRequestsParts) {
  make();
  std::uint64_t budget = 100;
  const OwnedMedia media = service_->acquire_media(inline_image(60), kNoDeadline, {}, budget);
  EXPECT_EQ(budget, 40u);
  EXPECT_EQ(media.bytes.size(), 60u);
  EXPECT_EQ(media.source, "inline-bytes");
  EXPECT_EQ(media.media_type, "image/png");
  EXPECT_EQ(media.kind, MediaKind::Image);

  const ApiError over =
      api_error_of([&] { service_->acquire_media(inline_image(41), kNoDeadline, {}, budget); });
  EXPECT_EQ(over.code, "media_budget_exceeded");
  EXPECT_EQ(over.status, 400);

  std::uint64_t empty = 0;
  const ApiError used_up =
      api_error_of([&] { service_->acquire_media(inline_image(1), kNoDeadline, {}, empty); });
  EXPECT_EQ(used_up.code, "media_budget_exceeded");
  EXPECT_EQ(used_up.message, "request media exceeds aggregate byte limit");

  // A server never reads its own files on a client's behalf.
  ContentPart file = inline_image(0);
  file.source.kind = MediaSource::kFilePath;
  file.source.location = "/etc/hostname";
  std::uint64_t budget2 = 1000;
  EXPECT_EQ(api_error_of([&] { service_->acquire_media(file, kNoDeadline, {}, budget2); }).code,
            "invalid_media");

  // A cancelled request reports the fixed disconnect error.
  ContentPart url = inline_image(0);
  url.source.kind = MediaSource::kUrl;
  url.source.location = "http://127.0.0.1:9/x.png";
  const ApiError gone = api_error_of([&] {
    service_->acquire_media(
        url, kNoDeadline, [] { return true; }, budget2);
  });
  EXPECT_EQ(gone.status, 499);
  EXPECT_EQ(gone.message, "client disconnected during media preparation");
}

TEST_F(GenerationServiceTest, TokenCountsWithMediaAreBoundedLikeAdmission) {
  make([](ServeOptions& o) {
    o.vision = true;
    o.max_concurrency = 1;
    o.max_pending_requests = 1;
  });
  GenerationRequest with_image = user_says("look");
  with_image.messages[0].content.push_back(inline_image(16));
  // Two counts held inside their preparation take both counting slots.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  const CancellationCheck hold = [&] {
    ++holding;
    released.wait();
    return false;
  };
  std::vector<std::thread> held;
  // (The scripted engine itself has no vision and refuses the counts in
  // the end; what matters is the slot held until then.)
  const auto count_status = [&](const CancellationCheck& check) {
    try {
      service_->count_prompt_tokens(with_image, check);
    } catch (const ApiException& error) {
      return error.error().status;
    } catch (const std::exception&) {
      return 0;
    }
    return 200;
  };
  for (int i = 0; i < 2; ++i) held.emplace_back([&] { EXPECT_NE(count_status(hold), 429); });
  while (holding < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const ApiError refused = api_error_of([&] { service_->count_prompt_tokens(with_image, {}); });
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.code, "server_overloaded");
  EXPECT_EQ(refused.message, "too many token counts with media are running");
  EXPECT_GT(service_->count_prompt_tokens(user_says("text only"), {}), 0);  // no media, no slot
  EXPECT_EQ(service_->active_requests(), 0u);                                // generation slots untouched
  release.set_value();
  for (std::thread& thread : held) thread.join();
  EXPECT_NE(count_status({}), 429);  // the slots came back
}

TEST_F(GenerationServiceTest, StreamingRunForwardsOnlyTheSetMembersAndNoEmptyText) {
  make();
  scripted_->push_reply(hello_reply());
  GenerationRequest request = user_says("hi");
  request.enable_thinking = true;
  PreparedRequest prepared = prepare(request, GenerationConsumerMode::Streaming);
  EXPECT_TRUE(prepared.thinking);
  EXPECT_GT(prepared.prompt_tokens, 0u);
  std::vector<std::string> content;
  StreamSink sink;
  sink.on_content = [&](const std::string& text) { content.push_back(text); };
  const GenerationOutcome outcome = service_->run(prepared, &sink, {});
  EXPECT_TRUE(prepared.handle.empty());
  EXPECT_EQ(outcome.reasoning, "Let me think");
  EXPECT_EQ(outcome.content, "Hello world");
  EXPECT_EQ(outcome.finish_reason, FinishReason::StopToken);
  EXPECT_EQ(outcome.completion_tokens, 7);
  EXPECT_EQ(outcome.prompt_tokens, static_cast<std::int32_t>(prepared.prompt_tokens));
  std::string joined;
  for (const std::string& piece : content) {
    EXPECT_FALSE(piece.empty());
    joined += piece;
  }
  EXPECT_EQ(joined, "Hello world");
  EXPECT_GE(outcome.timings.total, outcome.timings.prepare);
  EXPECT_GE(outcome.timings.ttft, outcome.timings.prepare);
}

TEST_F(GenerationServiceTest, BufferedRunHonoursTheCallersCancellation) {
  make();
  // A first round that never ends within the test: only the caller's
  // cancellation, passed down to the engine's wait, ends the run (a run
  // that ignored it would hang here).
  ScriptedReply slow;
  slow.rounds = {round_of({"Hello"}, std::chrono::hours(1)), round_of({" world"})};
  scripted_->push_reply(slow);
  PreparedRequest prepared = prepare(user_says("hi"));
  const ApiError error = api_error_of([&] { service_->run(prepared, nullptr, [] { return true; }); });
  EXPECT_EQ(error.status, 499);
  EXPECT_EQ(error.type, "request_cancelled");
  EXPECT_EQ(error.code, "client_disconnected");
}

TEST_F(GenerationServiceTest, EngineFailuresDuringTheRunBecomeApiErrors) {
  make();
  scripted_->push_reply(failing_reply(
      std::make_exception_ptr(RequestError(RequestErrorKind::Unavailable, "engine went away"))));
  PreparedRequest prepared = prepare(user_says("hi"));
  const ApiError error = api_error_of([&] { service_->run(prepared, nullptr, {}); });
  EXPECT_EQ(error.status, 503);
  EXPECT_EQ(error.code, "service_unavailable");
  EXPECT_EQ(error.message, "engine went away");
}

TEST_F(GenerationServiceTest, WarmupRunsOneSmallRequestOutsideTheCache) {
  make();
  service_->warmup();
  const auto submitted = scripted_->submitted();
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].options.max_new_tokens, 4u);
  EXPECT_FALSE(submitted[0].options.cache_participation);
  EXPECT_NE(submitted[0].prompt_text.find("hi"), std::string::npos);
  EXPECT_EQ(service_->active_requests(), 0u);

  scripted_->set_unavailable();
  EXPECT_THROW(service_->warmup(), std::exception);
}

TEST_F(GenerationServiceTest, WarmupSucceedsWhateverTheDefaultThinkingBudget) {
  // Four output tokens cannot hold a small budget's closing text; the
  // warm-up therefore runs without the server's default budget.
  for (const std::uint32_t budget : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(budget);
    make([budget](ServeOptions& o) { o.default_thinking_budget = budget; });
    EXPECT_NO_THROW(service_->warmup());
    const auto submitted = scripted_->submitted();
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_FALSE(submitted[0].options.thinking_budget.has_value());
    // An ordinary request still gets the default.
    PreparedRequest prepared = prepare(user_says("hi", 64));
    EXPECT_EQ(prepared.thinking_budget, std::optional<std::uint32_t>(budget));
  }
}

TEST_F(GenerationServiceTest, PreparationRefusalsAreConverted) {
  make([](ServeOptions& o) { o.max_context = 4096; });
  scripted_->fail_next_prepare(
      std::make_exception_ptr(RequestError(RequestErrorKind::ContextLength, "prompt is too long")));
  const ApiError long_prompt = api_error_of([&] { prepare(user_says("hi")); });
  EXPECT_EQ(long_prompt.code, "context_length_exceeded");
  EXPECT_EQ(long_prompt.param, "messages");
  EXPECT_EQ(service_->active_requests(), 0u);

  scripted_->fail_next_prepare(std::make_exception_ptr(std::invalid_argument("bad template input")));
  const ApiError invalid = api_error_of([&] { prepare(user_says("hi")); });
  EXPECT_EQ(invalid.code, "invalid_prompt");
  EXPECT_EQ(invalid.message, "bad template input");

  const ApiError gone =
      api_error_of([&] { prepare(user_says("hi"), GenerationConsumerMode::Buffered, [] { return true; }); });
  EXPECT_EQ(gone.status, 499);
  EXPECT_EQ(gone.code, "client_disconnected");
  EXPECT_EQ(service_->active_requests(), 0u);
}

TEST(GenerationErrors, RequestErrorTable) {
  struct Row {
    RequestErrorKind kind;
    std::int32_t status;
    const char* type;
    const char* code;
    const char* param;
  };
  const Row rows[] = {
      {RequestErrorKind::ContextLength, 400, "invalid_request_error", "context_length_exceeded", "messages"},
      {RequestErrorKind::ThinkingBudgetCapacity, 400, "invalid_request_error",
       "thinking_budget_capacity_insufficient", ""},
      {RequestErrorKind::MediaBudget, 400, "invalid_request_error", "media_budget_exceeded", "messages"},
      {RequestErrorKind::InvalidMedia, 400, "invalid_request_error", "invalid_media", "messages"},
      {RequestErrorKind::QueueFull, 429, "rate_limit_error", "server_overloaded", ""},
      {RequestErrorKind::Expired, 503, "server_error", "request_queue_timeout", ""},
      {RequestErrorKind::Cancelled, 499, "request_cancelled", "client_disconnected", ""},
      {RequestErrorKind::Unavailable, 503, "server_error", "service_unavailable", ""},
      {static_cast<RequestErrorKind>(42), 400, "invalid_request_error", "", "messages"},
  };
  for (const Row& row : rows) {
    const ApiError error = to_api_error(RequestError(row.kind, "m"));
    EXPECT_EQ(error.status, row.status);
    EXPECT_EQ(error.type, row.type);
    EXPECT_EQ(error.code, row.code);
    EXPECT_EQ(error.param, row.param);
    EXPECT_EQ(error.message, "m");
  }
  EXPECT_EQ(to_api_error(RequestError(RequestErrorKind::QueueFull, "")).message, "Unknown exception");
}

TEST(GenerationErrors, MediaErrorTable) {
  namespace ma = product::media_acquire;
  struct Row {
    std::int32_t kind;
    std::int32_t status;
    const char* type;
    const char* code;
    const char* param;
    const char* message;
  };
  const Row rows[] = {
      {ma::Error::kByteLimit, 400, "invalid_request_error", "media_budget_exceeded", "messages", "m"},
      {ma::Error::kFetchFailed, 502, "server_error", "media_fetch_failed", "messages", "m"},
      {ma::Error::kFetchTimedOut, 504, "server_error", "media_fetch_timeout", "messages", "m"},
      {ma::Error::kDeadline, 503, "server_error", "request_queue_timeout", "", "m"},
      {ma::Error::kCancelled, 499, "request_cancelled", "client_disconnected", "",
       "client disconnected during media preparation"},
      {17, 400, "invalid_request_error", "", "messages", "m"},
  };
  for (const Row& row : rows) {
    const ApiError error = api_error_of([&] { throw_media_error(ma::Error("m", row.kind)); });
    EXPECT_EQ(error.status, row.status) << row.kind;
    EXPECT_EQ(error.type, row.type) << row.kind;
    EXPECT_EQ(error.code, row.code) << row.kind;
    EXPECT_EQ(error.param, row.param) << row.kind;
    EXPECT_EQ(error.message, row.message) << row.kind;
  }
}

}  // namespace generation_service_test
}  // namespace
}  // namespace drelix::serve
