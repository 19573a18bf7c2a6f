/*
 * Runs the prompt processor, and the frontend built on it, over chat messages holding text, a
 * video and an image, then checks token ids, vision items, patch payloads, statistics and error
 * kinds. The suite set-up loads one set of model documents, a text frontend and two generated
 * media files, which the tests share. Limits and media cache belong to the single test, and
 * processor() joins them to the shared tokenizer and chat template. The tests read the cache
 * counters after a call to learn whether media was really prepared. The cancellation case also
 * holds the cache's one worker busy, so the order of its threads matters.
 */
#include "models/qwen3_5/frontend/prompt_processor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../chat/chat_fixture.h"
#include "media/media_fixtures.h"
#include "models/qwen3_5/frontend/vision_geometry.h"
#include "runtime/engine/public/request_error.h"
#include "support/error_message.h"

namespace drelix::models::qwen3_5::frontend {
namespace {
namespace prompt_processor_test {

constexpr std::uint64_t kMiB = 1024 * 1024;

using test_errors::error_of;

// The image range takes in the 100x60 test picture (6000 pixels). One 64x48 video frame has 3072
// pixels, less than the image minimum of 3136, so the video gets its own range, which starts at 1
// and reaches 1073741824.
ProcessorLimits test_limits() {
  ProcessorLimits l;
  l.image_min_pixels = 3136;
  l.image_max_pixels = 1003520;
  l.video_min_pixels = 1;
  l.video_max_pixels = 1u << 30;
  return l;
}

// Leaves kind at its default, so the tests rely on a fresh ChatContentPart being a text part.
ChatContentPart text_part(std::string text) {
  ChatContentPart part;
  part.text = std::move(text);
  return part;
}

ChatContentPart media_part(ChatContentKind kind, std::vector<std::uint8_t> bytes) {
  ChatContentPart part;
  part.kind = kind;
  part.bytes = std::move(bytes);
  return part;
}

ChatMessage message(ChatRole role, std::vector<ChatContentPart> content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

ChatRenderOptions render_options() {
  ChatRenderOptions options;
  options.add_generation_prompt = true;
  return options;
}

// The test model's template and tokenizer; media made with the ffmpeg
// command-line tool, once for every test process of a run.
class PromptProcessor : public ::testing::Test {
 protected:
  // The order matters: the resources are parsed from the documents, and the frontend is built from
  // the resources. The generated image is one 100x60 frame; the video runs five seconds at one
  // frame per second.
  static void SetUpTestSuite() {
    docs_ = new testing::ResourceDocuments(testing::ResourceDocuments::test_model());
    resources_ = new FrontendResources(docs_->parsed());
    text_frontend_ = new Frontend(*resources_, testing::text_options(4096));
    fixtures_ = new media::testing::FixtureDir();
    dir_ = fixtures_->path();
    media::testing::make_fixtures(
        *fixtures_,
        {"ffmpeg -v error -y -f lavfi -i testsrc=size=100x60:rate=1 -frames:v 1 '{dir}/image.png'",
         "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=1:duration=5 -c:v mpeg4 -q:v 2 '{dir}/video.mp4'"});
  }
  // Deletes in the reverse order of creation, so the frontend goes before the resources it was
  // built from.
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
    delete text_frontend_;
    delete resources_;
    delete docs_;
  }
  // Reads the whole file unchanged. A file that cannot be opened gives an empty vector rather than
  // an error here.
  static std::vector<std::uint8_t> bytes(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  // Builds a new Processor on each call, but from the test's current limits_ and cache_. Two calls
  // in one test therefore share cached media, and a test that wants another cache must replace
  // cache_ before calling.
  Processor processor() const {
    return Processor(*resources_->tokenizer, text_frontend_->chat_template(), limits_, cache_);
  }

  static inline testing::ResourceDocuments* docs_ = nullptr;
  static inline FrontendResources* resources_ = nullptr;
  static inline Frontend* text_frontend_ = nullptr;
  static inline media::testing::FixtureDir* fixtures_ = nullptr;
  static inline std::filesystem::path dir_;
  ProcessorLimits limits_ = test_limits();
  // GoogleTest makes a new fixture object for each test, so every test starts with an empty cache
  // and zero counters. The third argument is the number of workers; the cancellation test passes 1
  // there.
  std::shared_ptr<MediaPreprocessCache> cache_ = std::make_shared<MediaPreprocessCache>(64 * kMiB, 256 * kMiB, 2, 0);
};

// Follows one video and one image through process() and checks that the ids, positions, token
// kinds, items and payloads agree with each other and with the statistics.
TEST_F(PromptProcessor, VideoAndImageInInputOrder) {
  const std::vector<ChatMessage> messages = {
      message(ChatRole::User, {text_part("Compare"), media_part(ChatContentKind::Video, bytes("video.mp4")),
                               media_part(ChatContentKind::Image, bytes("image.png"))})};
  const ProcessedInput out = processor().process(messages, render_options(), {}, 4096);
  ASSERT_EQ(out.items.size(), 2u);
  ASSERT_EQ(out.payloads.size(), 2u);
  // Items keep the order of the message parts: 2 is the video and 1 the image.
  EXPECT_EQ(out.items[0].kind, 2);
  EXPECT_EQ(out.items[1].kind, 1);
  // Patch offsets run on across items, so the image starts right where the video's patches end.
  EXPECT_EQ(out.items[1].patch_offset, out.items[0].patch_count);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out.payloads[i]->element_count, out.items[i].patch_count * kVisionPatchElements);
  }
  const std::uint64_t n = out.ids.size();
  // There are three position values per token. The check further down indexes with plain token
  // numbers below n, so it reads from the first n values.
  ASSERT_EQ(out.positions.size(), 3 * n);
  // The video's tokens are split into one span per temporal grid step, so its vision tokens have
  // to be summed over spans, not taken from one range.
  ASSERT_EQ(out.items[0].token_spans.size(), static_cast<std::size_t>(out.items[0].grid_t));
  std::uint64_t vision_tokens = 0;
  for (const VisionItem& item : out.items) {
    for (const VisionTokenSpan& span : item.token_spans) vision_tokens += span.token_count;
  }
  EXPECT_EQ(vision_tokens, out.statistics.vision_tokens);
  // A token kind other than zero marks a vision token, so this counts the same tokens a second
  // way, without using the spans.
  EXPECT_EQ(static_cast<std::uint64_t>(std::count_if(out.token_kinds.begin(), out.token_kinds.end(),
                                                     [](std::uint8_t k) { return k != 0; })),
            vision_tokens);
  // The token after the image continues from its temporal position by the
  // larger of its merged rows and columns.
  const VisionItem& image = out.items[1];
  // Index of the first token past the image. The assertion that follows must come before the
  // lookup, as positions[after] is a temporal value only while after is below n.
  const std::uint64_t after = image.token_spans[0].first_token + image.token_spans[0].token_count;
  ASSERT_LT(after, n);
  // With a grid of 4 by 6 patches, for example, the merged grid is 2 by 3, so the next token sits
  // 3 positions after the image's first token, however many tokens the image takes.
  EXPECT_EQ(out.positions[after], out.positions[image.token_spans[0].first_token] +
                                      std::max(image.grid_h / 2, image.grid_w / 2));
  EXPECT_EQ(out.statistics.media_items, 2u);
  EXPECT_EQ(out.statistics.prompt_tokens, n);
  EXPECT_EQ(out.statistics.cache_misses, 2u);
  // Both items were cache misses, so the bytes used by the prompt equal the bytes built for it.
  // With a cache hit the two figures could differ.
  EXPECT_EQ(out.statistics.patch_bytes, out.statistics.built_patch_bytes);
  EXPECT_EQ(out.statistics.raw_patches, out.items[0].patch_count + out.items[1].patch_count);

  // Counting measures the same grids without building patches.
  const MediaCacheStats before = cache_->stats();
  // The count must equal the number of ids process() produced for the same messages and options.
  EXPECT_EQ(processor().count_tokens(messages, render_options(), {}), n);
  EXPECT_EQ(cache_->stats().misses, before.misses);
  EXPECT_EQ(cache_->stats().live_bytes, before.live_bytes);
}

TEST_F(PromptProcessor, SameImageTwiceSharesOnePreparation) {
  const std::vector<ChatMessage> messages = {
      message(ChatRole::User, {media_part(ChatContentKind::Image, bytes("image.png")),
                               media_part(ChatContentKind::Image, bytes("image.png"))})};
  // UINT64_MAX as the context limit keeps the length check out of this test.
  const ProcessedInput out = processor().process(messages, render_options(), {}, UINT64_MAX);
  ASSERT_EQ(out.payloads.size(), 2u);
  // Compares the payload handles, not their contents: both items must refer to the same prepared
  // object.
  EXPECT_EQ(out.payloads[0], out.payloads[1]);
  // Although the payload is shared, the second item still takes its own range of patches, so
  // offsets advance as they would for two different images.
  EXPECT_EQ(out.items[1].patch_offset, out.items[0].patch_count);
  EXPECT_EQ(out.statistics.cache_misses, 1u);
  // Whether the second part finds a finished result or waits for the running one depends on
  // timing, so the sum is checked rather than either counter.
  EXPECT_EQ(out.statistics.cache_hits + out.statistics.singleflight_waits, 1u);
  EXPECT_EQ(cache_->stats().misses, 1u);
}

// Covers refusals by prompt length, message role, undecodable bytes and constructor arguments. The
// order of the blocks matters: the zero-miss check has to run before the broken image is sent.
TEST_F(PromptProcessor, RefusalsBeforeAnyMediaWork) {
  const std::vector<std::uint8_t> image = bytes("image.png");
  std::string long_text;
  for (int i = 0; i < 50; ++i) long_text += "word ";
  // The text alone is 250 characters against a limit of 8 tokens, so the prompt is too long
  // whatever the image would add.
  const std::vector<ChatMessage> too_long = {
      message(ChatRole::User, {text_part(long_text), media_part(ChatContentKind::Image, image)})};
  try {
    processor().process(too_long, render_options(), {}, 8);
    ADD_FAILURE() << "no error";
  } catch (const ProcessorError& error) {
    EXPECT_EQ(error.kind(), ProcessorErrorKind::ContextLength);
    EXPECT_STREQ(error.what(), "prepared prompt exceeds Engine max_context 8");
  }
  const std::vector<ChatMessage> system = {
      message(ChatRole::System, {media_part(ChatContentKind::Image, image)}),
      message(ChatRole::User, {text_part("hi")})};
  EXPECT_EQ(error_of([&] { processor().process(system, render_options(), {}, 4096); }),
            "system and developer messages cannot contain images or videos");
  // Still zero after both refusals above, which shows that the length and role checks come before
  // the image is handed to the cache.
  EXPECT_EQ(cache_->stats().misses, 0u);

  const std::vector<ChatMessage> broken = {
      message(ChatRole::User, {media_part(ChatContentKind::Image, {1, 2, 3, 4})})};
  // Counting has to look at the media too, so four bytes that form no image must fail in the same
  // way through both entry points.
  for (const bool counting : {false, true}) {
    try {
      if (counting) {
        processor().count_tokens(broken, render_options(), {});
      } else {
        processor().process(broken, render_options(), {}, 4096);
      }
      ADD_FAILURE() << "no error";
    } catch (const ProcessorError& error) {
      EXPECT_EQ(error.kind(), ProcessorErrorKind::InvalidMedia) << error.what();
    }
  }

  ProcessorLimits bad = limits_;
  // Sets the upper frame limit one below the lower one. The constructor itself must throw, before
  // any message is processed.
  bad.max_frames = bad.min_frames - 1;
  EXPECT_EQ(error_of([&] { Processor(*resources_->tokenizer, text_frontend_->chat_template(), bad, cache_); }),
            "processor budgets must be positive");
  EXPECT_EQ(error_of([&] { Processor(*resources_->tokenizer, text_frontend_->chat_template(), limits_, nullptr); }),
            "processor media cache must not be null");
}

// The steps depend on each other: the blocker takes the worker, the request's image is queued, the
// canceller raises the flag, the request notices it, and after that the blocker is released.
// Releasing earlier would let the image be prepared before the cancel takes effect.
TEST_F(PromptProcessor, CancelledRequestStopsItsOwnPreparation) {
  // One worker, held by a task of another key, so the request's item is
  // still queued when the request is cancelled.
  cache_ = std::make_shared<MediaPreprocessCache>(64 * kMiB, 256 * kMiB, 1, 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  MediaCacheKey blocker_key;
  // A digest of 0xFF bytes keeps this key apart from the image's key, so the request does not join
  // the blocker's task.
  blocker_key.digest.fill(0xFF);
  blocker_key.kind = 1;
  // The task produces no media. It holds the worker until released and then throws, and that error
  // comes out later through blocker.wait.
  const PendingMedia blocker = cache_->begin_prepare(blocker_key, {}, [released]() -> PreparedMedia {
    released.wait();
    throw std::runtime_error("blocker done");
  });
  while (cache_->stats().running_tasks == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The worker is freed only once the request has seen its cancel: until
  // then nothing can stop its preparation, which may run and be retained.
  std::atomic<bool> cancelled{false};
  // Set by the callback when it first answers true, which tells the canceller that the cancel has
  // been observed and not merely requested.
  std::atomic<bool> seen{false};
  PreparationControl control;
  control.is_cancelled = [&] {
    const bool now = cancelled.load();
    if (now) seen = true;
    return now;
  };
  // Needs a thread of its own because process() blocks the test thread until the cancel is seen.
  // With the single worker busy, a queued task can only be the request's image.
  std::thread canceller([&] {
    while (cache_->stats().queued_tasks == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancelled = true;
    while (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release.set_value();
  });
  const std::vector<ChatMessage> messages = {
      message(ChatRole::User, {media_part(ChatContentKind::Image, bytes("image.png"))})};
  try {
    processor().process(messages, render_options(), control, 4096);
    ADD_FAILURE() << "no error";
  } catch (const RequestError& error) {
    EXPECT_EQ(error.kind(), RequestErrorKind::Cancelled);
    EXPECT_STREQ(error.what(), "inference request was cancelled during preparation");
  }
  // The thread uses release, cancelled and seen by reference, so it must end before they go out of
  // scope.
  canceller.join();
  // Waiting here also makes sure the blocker has finished, so the in-flight and gate checks below
  // do not count it.
  EXPECT_EQ(error_of([&] {
              MediaWaitStatistics stats;
              blocker.wait({}, stats);
            }),
            "blocker done");
  // The request's own preparation ended with it and was not retained.
  EXPECT_EQ(cache_->stats().in_flight, 0u);
  EXPECT_EQ(cache_->gate().in_use(), 0u);
  // Sends the same image through the same cache again. A miss shows that no result was left
  // behind, and the call completing shows that the worker is usable after a cancelled request.
  const ProcessedInput again = processor().process(messages, render_options(), {}, 4096);
  EXPECT_EQ(again.statistics.cache_misses, 1u);
}

// The frontend's multimodal path: a Vision-enabled frontend prepares and
// counts prompts with media and maps processor errors to request errors.
TEST_F(PromptProcessor, FrontendPreparesMedia) {
  // Works on a copy, so the added preprocessor settings do not reach the documents shared by the
  // suite.
  testing::ResourceDocuments docs = *docs_;
  docs.preprocessor_config_json = R"({"patch_size": 16, "temporal_patch_size": 2, "merge_size": 2,
      "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
      "size": {"shortest_edge": 3136, "longest_edge": 1003520}})";
  docs.video_preprocessor_config_json = docs.preprocessor_config_json;
  const FrontendResources resources = docs.parsed();
  FrontendOptions options = testing::text_options(256);
  options.vision_enabled = true;
  // 256 * 12288 is 3145728 bytes, or 3 MiB.
  options.media_live_bytes = 256 * 12288;
  options.media_cache_bytes = 8 * kMiB;
  options.media_preprocess_threads = 2;
  const Frontend frontend(resources, options);

  // Puts the text first and appends the image to the same message. back() is that message, as
  // text_input is given just one.
  auto input_with = [&](std::vector<std::uint8_t> media_bytes, std::string text) {
    PromptInput input = testing::text_input({testing::text_message(ChatRole::User, std::move(text))});
    PromptPart part;
    part.kind = PromptPartKind::Media;
    part.media.kind = MediaKind::Image;
    part.media.bytes = std::move(media_bytes);
    input.messages.back().content.push_back(std::move(part));
    return input;
  };
  const FrontendPrompt prompt = frontend.prepare(input_with(bytes("image.png"), "What is this?"), {});
  const FrontendPromptSummary summary = prompt.summary();
  EXPECT_TRUE(summary.has_media);
  EXPECT_EQ(prompt.impl().items.size(), 1u);
  EXPECT_EQ(prompt.impl().payloads.size(), 1u);
  EXPECT_EQ(prompt.preparation_stats().media_items, 1u);
  // Counts a freshly built input with the same image and text. The miss counter checked next stays
  // at 1, so counting added no preparation of its own.
  EXPECT_EQ(frontend.count_tokens(input_with(bytes("image.png"), "What is this?"), {}), summary.prompt_tokens);
  EXPECT_EQ(frontend.media_cache_stats().misses, 1u);

  struct Case {
    PromptInput input;
    RequestErrorKind kind;
  };
  std::string long_text;
  // Three hundred words go past the 256 given to text_options, so this text is too long even
  // before the image is counted.
  for (int i = 0; i < 300; ++i) long_text += "word ";
  std::vector<Case> cases;
  cases.push_back({input_with({1, 2, 3, 4}, "broken"), RequestErrorKind::InvalidMedia});
  cases.push_back({input_with(bytes("image.png"), long_text), RequestErrorKind::ContextLength});
  // Each input is moved into prepare and cannot be used again; the expected kind is a separate
  // field and stays valid for the check in the handler.
  for (Case& c : cases) {
    try {
      (void)frontend.prepare(std::move(c.input), {});
      ADD_FAILURE() << "no error";
    } catch (const RequestError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
    }
  }
}

}  // namespace prompt_processor_test
}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
