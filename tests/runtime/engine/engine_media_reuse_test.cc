// Prefix reuse of a prompt with an image on the tiny-vision model: a second
// turn that extends the first (its prompt, answer and new text) resumes from
// the first turn's retained state, so the image it already holds is not
// encoded again, and its tokens equal those of an engine without a context
// cache. Also the memory high-water marks an image raises, and their restart,
// and greedy decoding with the MTP head and the block drafters on media
// prompts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/engine/engine.h"
#include "runtime/engine/prepared_prompt.h"
#include "support/temp_dir.h"
#include "support/test_model_cache.h"
#include "user_prompt.h"

namespace drelix {
namespace {
namespace engine_media_reuse_test {

namespace f = models::qwen3_5::frontend;

// A 24-bit BMP of a colour gradient; `seed` changes its blue channel.
std::vector<std::uint8_t> gradient_bmp(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  const std::uint32_t row = (width * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + row * height;
  std::vector<std::uint8_t> b(size, 0);
  const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put(2, size, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, width, 4);
  put(22, height, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, row * height, 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = 54 + y * row + x * 3;
      b[at] = static_cast<std::uint8_t>(x * 255 / width);
      b[at + 1] = static_cast<std::uint8_t>(y * 255 / height);
      b[at + 2] = static_cast<std::uint8_t>((x * y + seed * 97) % 256);
    }
  return b;
}

EngineOptions engine_options(bool cache) {
  tools::TestModelOptions model;
  model.model = "tiny-vision";
  EngineOptions options;
  options.artifact_path = testing::cached_test_model(model);
  options.max_context = 512;
  options.kv_capacity.tokens = 512;
  options.cuda_graph = false;
  options.prefill_chunk = 128;
  options.vision = true;
  options.context_cache.enabled = cache;
  return options;
}

// The contents of a user message with text, a media item and text.
f::FrontendPrompt::Impl media_prompt(Engine& engine, MediaKind kind, std::vector<std::uint8_t> bytes) {
  PromptMessage user;
  user.role = ChatRole::User;
  PromptPart before;
  before.text = "What is in";
  user.content.push_back(std::move(before));
  PromptPart image;
  image.kind = PromptPartKind::Media;
  image.media.kind = kind;
  image.media.bytes = std::move(bytes);
  image.media.source = "inline-bytes";
  user.content.push_back(std::move(image));
  PromptPart after;
  after.text = "this picture?";
  user.content.push_back(std::move(after));
  PromptInput input;
  input.messages.push_back(std::move(user));
  return engine.prepare(std::move(input), {}).release()->prompt.release();
}

f::FrontendPrompt::Impl image_prompt(Engine& engine, std::uint32_t seed = 0) {
  return media_prompt(engine, MediaKind::Image, gradient_bmp(64, 48, seed));
}

// A clip at 4 frames per second (by default two seconds of 64x48), written
// by the ffmpeg tool.
f::FrontendPrompt::Impl video_prompt(Engine& engine, const std::string& size = "64x48", int seconds = 2) {
  const testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "clip.mp4";
  const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + size +
                              ":rate=4:duration=" + std::to_string(seconds) + " -c:v mpeg4 -q:v 2 '" +
                              path.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(path, std::ios::binary);
  return media_prompt(engine, MediaKind::Video,
                      {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

// `base`, then text tokens, then optionally `tail` (another prompt's tokens
// and media items), each continuing at the positions reached before it.
f::FrontendPrompt::Impl extended(const f::FrontendPrompt::Impl& base, const std::vector<TokenId>& more,
                                 const f::FrontendPrompt::Impl* tail = nullptr) {
  f::FrontendPrompt::Impl p = base;
  const std::size_t n = base.ids.size(), m = n + more.size(), t = tail ? tail->ids.size() : 0;
  p.ids.insert(p.ids.end(), more.begin(), more.end());
  p.token_kinds.resize(m, 0);
  p.positions.clear();
  const std::int32_t shift = static_cast<std::int32_t>(m) + base.position_delta;
  for (std::size_t plane = 0; plane < 3; ++plane) {
    p.positions.insert(p.positions.end(), base.positions.begin() + plane * n,
                       base.positions.begin() + (plane + 1) * n);
    for (std::size_t i = n; i < m; ++i)
      p.positions.push_back(static_cast<std::int32_t>(i) + base.position_delta);
    for (std::size_t i = 0; i < t; ++i) p.positions.push_back(tail->positions[plane * t + i] + shift);
  }
  if (tail == nullptr) return p;
  p.ids.insert(p.ids.end(), tail->ids.begin(), tail->ids.end());
  p.token_kinds.insert(p.token_kinds.end(), tail->token_kinds.begin(), tail->token_kinds.end());
  p.position_delta += tail->position_delta;
  std::uint64_t patches = 0;
  for (const f::VisionItem& item : base.items) patches += item.patch_count;
  for (f::VisionItem item : tail->items) {
    item.patch_offset += patches;
    for (auto& span : item.token_spans) span.first_token += m;
    p.items.push_back(std::move(item));
  }
  p.payloads.insert(p.payloads.end(), tail->payloads.begin(), tail->payloads.end());
  p.statistics.raw_patches += tail->statistics.raw_patches;
  p.statistics.vision_tokens += tail->statistics.vision_tokens;
  return p;
}

GenerationResult run(Engine& engine, const f::FrontendPrompt::Impl& prompt, std::uint32_t tokens) {
  RequestOptions request;
  request.max_new_tokens = tokens;
  request.default_stops = false;
  request.sampling.temperature = 0.0f;
  return engine
      .submit(make_prepared_prompt(f::FrontendPrompt(std::make_unique<f::FrontendPrompt::Impl>(prompt))),
              request, OutputConsumerMode::Buffered, {})
      .wait(nullptr);
}

struct Turn {
  GenerationResult reuse, plain;
};

Turn both(Engine& reuse, Engine& plain, const f::FrontendPrompt::Impl& prompt, std::uint32_t tokens) {
  Turn t{run(reuse, prompt, tokens), run(plain, prompt, tokens)};
  EXPECT_EQ(t.reuse.token_ids.size(), tokens);
  EXPECT_EQ(t.reuse.token_ids, t.plain.token_ids);
  EXPECT_GT(t.plain.vision_seconds, 0.0);
  return t;
}

// Turn 2 adds text, turn 3 text and a second image: each resumes after
// everything the previous turn ran (all but its last sampled token), so only
// the new image is encoded.
TEST(EngineMediaReuse, FollowUpTurnsReuseTheirImagesWithoutEncodingThemAgain) {
  Engine reuse(engine_options(true));
  Engine plain(engine_options(false));
  const f::FrontendPrompt::Impl first = image_prompt(reuse);
  ASSERT_EQ(first.items.size(), 1u);
  const Turn t1 = both(reuse, plain, first, 4);
  EXPECT_EQ(t1.reuse.reused_prompt_tokens, 0u);
  EXPECT_GT(t1.reuse.vision_seconds, 0.0);

  // Prepared again, as a client's next turn is: the image comes from the
  // media cache.
  std::vector<TokenId> more = t1.reuse.token_ids;
  for (TokenId t : {11, 42, 97, 23, 64}) more.push_back(t);
  const f::FrontendPrompt::Impl second = extended(image_prompt(reuse), more);
  const Turn t2 = both(reuse, plain, second, 6);
  EXPECT_EQ(t2.reuse.reused_prompt_tokens, first.ids.size() + 3);
  EXPECT_EQ(t2.reuse.prefix_reuse_path, 1);
  EXPECT_EQ(t2.reuse.vision_seconds, 0.0);

  std::vector<TokenId> again = t2.reuse.token_ids;
  again.push_back(19);
  const f::FrontendPrompt::Impl other = image_prompt(reuse, 1);
  const f::FrontendPrompt::Impl third = extended(second, again, &other);
  ASSERT_EQ(third.items.size(), 2u);
  const Turn t3 = both(reuse, plain, third, 4);
  EXPECT_EQ(t3.reuse.reused_prompt_tokens, second.ids.size() + 5);
  EXPECT_EQ(t3.reuse.prefix_reuse_path, 1);
  EXPECT_GT(t3.reuse.vision_seconds, 0.0);
}

// The same tokens around a different picture are a different prefix: the
// retained state of the first picture is not taken over.
TEST(EngineMediaReuse, DifferentImageAtTheSamePlaceIsNotReused) {
  Engine reuse(engine_options(true));
  Engine plain(engine_options(false));
  const f::FrontendPrompt::Impl first = image_prompt(reuse);
  const Turn t1 = both(reuse, plain, first, 4);
  std::vector<TokenId> more = t1.reuse.token_ids;
  more.push_back(11);
  const f::FrontendPrompt::Impl changed = extended(image_prompt(reuse, 2), more);
  ASSERT_EQ(changed.ids, extended(first, more).ids);
  const Turn t2 = both(reuse, plain, changed, 4);
  EXPECT_EQ(t2.reuse.reused_prompt_tokens, 0u);
  EXPECT_EQ(t2.reuse.prefix_reuse_path, 0);
  EXPECT_GT(t2.reuse.vision_seconds, 0.0);
}

// An image raises the vision handoff peak and the workspace peak; restarting
// the marks (as the command-line program does after start-up) brings them
// back to what is in use now.
// What a drafter whose every draft is `draft` (or, without one, its round's
// anchor, the last token) proposes and gets accepted over the target's
// greedy `tokens`, the first of them sampled at the prompt's end: each round
// drafts min(window, tokens left - 1) and accepts the drafts up to the
// first token that differs.
struct Acceptance {
  std::uint64_t drafted = 0, accepted = 0;
};
Acceptance constant_draft_acceptance(const std::vector<TokenId>& tokens, std::optional<TokenId> draft,
                                     std::uint32_t window) {
  Acceptance a;
  for (std::size_t g = 1; g < tokens.size();) {
    const std::size_t extent = std::min<std::size_t>(window, tokens.size() - g - 1);
    const TokenId proposed = draft.value_or(tokens[g - 1]);
    std::size_t k = 0;
    while (k < extent && tokens[g + k] == proposed) ++k;
    a.drafted += extent;
    a.accepted += k;
    g += k + 1;
  }
  return a;
}

// The MTP head on a prompt with an image (its prefill pairs each image
// position with the next token's encoder row or embedding): greedy tokens
// equal those without speculation, with drafts proposed and accepted.
TEST(EngineMediaSpeculative, MtpOnAnImagePromptGetsThePlainGreedyTokens) {
  tools::TestModelOptions model;
  model.model = "tiny-vision-mtp-echo";
  EngineOptions plain_options = engine_options(false);
  plain_options.artifact_path = testing::cached_test_model(model);
  EngineOptions mtp_options = plain_options;
  mtp_options.speculative_backend = 1;
  mtp_options.draft_tokens = 3;
  Engine plain(std::move(plain_options));
  Engine mtp(std::move(mtp_options));
  const f::FrontendPrompt::Impl prompt = image_prompt(plain);
  const GenerationResult a = run(plain, prompt, 16);
  const GenerationResult b = run(mtp, prompt, 16);
  ASSERT_EQ(a.token_ids.size(), 16u);
  EXPECT_EQ(b.token_ids, a.token_ids);
  EXPECT_TRUE(b.speculative.present);
  EXPECT_GT(b.speculative.drafted_tokens, 0u);
  // The echoing head's drafts repeat the target's last token: exactly those
  // an echo gets accepted from the target's own tokens.
  const Acceptance expected = constant_draft_acceptance(b.token_ids, std::nullopt, 3);
  EXPECT_EQ(b.speculative.drafted_tokens, expected.drafted);
  EXPECT_EQ(b.speculative.accepted_tokens, expected.accepted);
}

// The block drafters on prompts with an image and with a video: their
// prefill feeds the draft context the target features of the vision
// tokens too. Greedy tokens equal those without speculation, also for a
// follow-up turn that resumes from the image turn's retained state, and a
// text request after them is still served (a failed media prefill would
// have failed the engine). The random drafts of the tiny models are not
// accepted here; the equality is that of the target's verification.
TEST(EngineMediaSpeculative, DFlashOnImageAndVideoPromptsGetsThePlainGreedyTokens) {
  for (const auto& [name, backend] : {std::pair{"tiny-vision-dflash", std::uint8_t{2}},
                                      std::pair{"tiny-vision-dflash2", std::uint8_t{3}}}) {
    SCOPED_TRACE(name);
    tools::TestModelOptions model;
    model.model = name;
    EngineOptions plain_options = engine_options(false);
    plain_options.artifact_path = testing::cached_test_model(model);
    EngineOptions drafted_options = plain_options;
    drafted_options.speculative_backend = backend;
    drafted_options.draft_tokens = 4;
    drafted_options.context_cache.enabled = true;
    Engine plain(std::move(plain_options));
    Engine drafted(std::move(drafted_options));
    const f::FrontendPrompt::Impl image = image_prompt(plain);
    const f::FrontendPrompt::Impl video = video_prompt(plain);
    ASSERT_EQ(video.items.size(), 1u);
    ASSERT_GT(video.items[0].grid_t, 1);
    std::uint64_t drafted_tokens = 0;
    std::vector<TokenId> answer;
    for (const f::FrontendPrompt::Impl* prompt : {&image, &video}) {
      const GenerationResult a = run(plain, *prompt, 12);
      const GenerationResult b = run(drafted, *prompt, 12);
      ASSERT_EQ(a.token_ids.size(), 12u);
      EXPECT_EQ(b.token_ids, a.token_ids);
      EXPECT_GT(b.vision_seconds, 0.0);
      EXPECT_TRUE(b.speculative.present);
      EXPECT_EQ(b.speculative.backend, backend);
      drafted_tokens += b.speculative.drafted_tokens;
      if (answer.empty()) answer = b.token_ids;
    }
    EXPECT_GT(drafted_tokens, 0u);
    // A follow-up turn resumes after the image turn: its draft context
    // comes from the retained state, not from a new prefill of the image.
    for (TokenId t : {11, 42, 97}) answer.push_back(t);
    const f::FrontendPrompt::Impl second = extended(image, answer);
    const GenerationResult a = run(plain, second, 8);
    const GenerationResult b = run(drafted, second, 8);
    EXPECT_EQ(b.reused_prompt_tokens, image.ids.size() + 11);
    EXPECT_EQ(b.vision_seconds, 0.0);
    EXPECT_EQ(b.token_ids, a.token_ids);
    const f::FrontendPrompt::Impl text =
        plain.prepare(testing::user_says("Hello!"), {}).release()->prompt.release();
    EXPECT_EQ(run(drafted, text, 6).token_ids, run(plain, text, 6).token_ids);
  }
}

// The probing draft heads draft the probe token once a row they attend to
// is an encoder row (their mark: the MTP head's input rows, the block
// drafters' target features) and something else otherwise: fed the
// encoder's rows at the vision positions of an image prompt and of a video
// prompt whose tokens run on past a prefill chunk, their drafts and
// accepted drafts are exactly the probe token's over the target's own
// tokens.
TEST(EngineMediaSpeculative, ProbingDraftsOnImageAndVideoPromptsAcceptWhatTheTargetsTokensPredict) {
  struct Case {
    const char* model;
    std::uint8_t backend;
    std::uint32_t window;
  };
  for (const Case& c : {Case{"tiny-vision-mtp-probe", 1, 3}, Case{"tiny-vision-dflash-probe", 2, 4},
                        Case{"tiny-vision-dflash2-probe", 3, 4}}) {
    SCOPED_TRACE(c.model);
    tools::TestModelOptions model;
    model.model = c.model;
    EngineOptions plain_options = engine_options(false);
    plain_options.artifact_path = testing::cached_test_model(model);
    EngineOptions drafted_options = plain_options;
    drafted_options.speculative_backend = c.backend;
    drafted_options.draft_tokens = c.window;
    Engine plain(std::move(plain_options));
    Engine drafted(std::move(drafted_options));
    const f::FrontendPrompt::Impl video = video_prompt(plain, "128x128", 12);
    ASSERT_EQ(video.items.size(), 1u);
    const auto& spans = video.items[0].token_spans;
    ASSERT_GT(spans.back().first_token + spans.back().token_count - spans.front().first_token, 128u);
    std::uint64_t accepted = 0;
    for (const f::FrontendPrompt::Impl& prompt : {image_prompt(plain), video}) {
      const GenerationResult a = run(plain, prompt, 18);
      const GenerationResult b = run(drafted, prompt, 18);
      ASSERT_EQ(b.token_ids.size(), 18u);
      EXPECT_EQ(b.token_ids, a.token_ids);
      const Acceptance expected = constant_draft_acceptance(b.token_ids, tools::kTestModelProbeToken, c.window);
      EXPECT_EQ(b.speculative.drafted_tokens, expected.drafted);
      EXPECT_EQ(b.speculative.accepted_tokens, expected.accepted);
      accepted += b.speculative.accepted_tokens;
    }
    EXPECT_GT(accepted, 0u);
  }
}

TEST(EngineMemoryPeaks, ImagesRaiseThePeaksAndARestartLeavesThemOut) {
  Engine engine(engine_options(false));
  engine.refresh_memory_peaks();
  const EngineStatistics rested = engine.statistics();
  ASSERT_TRUE(rested.vision_workspace.has_value());
  EXPECT_EQ(rested.workspace.peak_used_bytes, rested.workspace.used_bytes);
  EXPECT_EQ(rested.sequence.peak_used_bytes, rested.sequence.used_bytes);
  EXPECT_EQ(rested.vision_workspace->handoff_peak_bytes, 0u);
  EXPECT_EQ(rested.vision_workspace->handoff_active_bytes, 0u);

  ASSERT_GT(run(engine, image_prompt(engine), 3).vision_seconds, 0.0);
  const EngineStatistics after = engine.statistics();
  const VisionWorkspaceStatistics& vision = *after.vision_workspace;
  EXPECT_GT(vision.handoff_peak_bytes, 0u);
  EXPECT_LE(vision.handoff_peak_bytes, vision.handoff_capacity_bytes);
  EXPECT_EQ(vision.handoff_active_bytes, 0u);  // the request has ended
  EXPECT_GT(after.workspace.peak_used_bytes, rested.workspace.peak_used_bytes);

  engine.refresh_memory_peaks();
  const EngineStatistics again = engine.statistics();
  EXPECT_EQ(again.vision_workspace->handoff_peak_bytes, 0u);
  EXPECT_EQ(again.workspace.peak_used_bytes, again.workspace.used_bytes);
  EXPECT_EQ(again.sequence.peak_used_bytes, again.sequence.used_bytes);
}

}  // namespace engine_media_reuse_test
}  // namespace
}  // namespace drelix
