// The text forward over a prompt with an image and a short video, prepared by
// the frontend from real media: the chunks end where the next item starts,
// each item's tokens take the encoder's rows and every token rotates at its
// three MRoPE positions. The continuation is checked against the numpy text
// reference given the same encoder rows and positions: every logit within
// the reference's tolerance, the engine's greedy token at every decisive
// step. The same reference reading the prompt as plain text (token
// embeddings, one position on every axis) lies more than twice that
// tolerance away, so the comparison sees the scatter and the positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "models/qwen3_5/frontend/frontend.h"
#include "models/qwen3_5/frontend/media_cache_records.h"
#include "reference_oracle.h"
#include "support/temp_dir.h"
#include "tiny_forward.h"
#include "vision_fixture.h"

namespace drelix::models::qwen3_5::execution::testing {
namespace {

constexpr std::int32_t kChunk = 16;
constexpr std::int32_t kSteps = 12;

std::vector<std::uint8_t> make_media(const std::filesystem::path& path, const std::string& ffmpeg_args) {
  const std::string command = "ffmpeg -v error -y " + ffmpeg_args + " '" + path.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PromptPart text_part(const std::string& text) {
  PromptPart part;
  part.text = text;
  return part;
}

PromptPart media_part(MediaKind kind, std::vector<std::uint8_t> bytes) {
  PromptPart part;
  part.kind = PromptPartKind::Media;
  part.media.kind = kind;
  part.media.bytes = std::move(bytes);
  part.media.source = "inline-bytes";
  return part;
}

PreparedPromptContents media_prompt(const VisionFixture& v) {
  drelix::testing::TempDir dir;
  PromptMessage user;
  user.role = ChatRole::User;
  user.content.push_back(text_part("Describe the clip"));
  user.content.push_back(media_part(
      MediaKind::Video, make_media(dir.path() / "video.mp4",
                                   "-f lavfi -i testsrc=size=64x48:rate=4:duration=2 -c:v mpeg4 -q:v 2")));
  user.content.push_back(text_part("and then the picture"));
  user.content.push_back(
      media_part(MediaKind::Image,
                 make_media(dir.path() / "image.png", "-f lavfi -i testsrc=size=100x60:rate=1 -frames:v 1")));
  user.content.push_back(text_part("in a few words."));
  PromptInput input;
  input.messages.push_back(std::move(user));
  FrontendOptions options;
  options.vision_enabled = true;
  options.max_context = 4096;
  options.media_cache_bytes = 64ull << 20;
  options.media_live_bytes = 64ull << 20;
  const Frontend frontend(v.frontend_resources(), options);
  return frontend.prepare(std::move(input), {}).release();
}

std::int32_t best_of(const std::vector<float>& logits, std::int32_t rows) {
  return static_cast<std::int32_t>(std::max_element(logits.begin(), logits.begin() + rows) - logits.begin());
}

double worst_distance(const std::vector<float>& engine, const nlohmann::json& step, std::int32_t domain) {
  const std::vector<float> expected = step.at("logits").get<std::vector<float>>();
  double worst = 0.0;
  for (std::int32_t r = 0; r < domain; ++r)
    worst = std::max(worst, std::fabs(static_cast<double>(engine[r]) - expected[r]));
  return worst;
}

TEST(MultimodalPrefill, ContinuationMatchesTheTextReferenceGivenTheEncoderRows) {
  VisionFixture v(64);
  PreparedPromptContents prompt = media_prompt(v);
  ASSERT_EQ(prompt.items.size(), 2u);
  ASSERT_NE(prompt.position_delta, 0);
  const auto n = static_cast<std::uint32_t>(prompt.ids.size());

  // The encoder rows the prefill will scatter, read through a session of
  // their own (the encoder is deterministic), with their prompt positions.
  nlohmann::json media;
  media["rope_positions"] = prompt.positions;
  media["rope_delta"] = prompt.position_delta;
  media["positions"] = nlohmann::json::array();
  media["embeddings"] = nlohmann::json::array();
  {
    auto session = make_vision_prefill_plan(v.inputs(prompt, 0, true));
    for (std::uint32_t a = 0; a < n;) {
      const VisionChunk chunk = session->next_chunk(a, n - a);
      if (chunk.item != nullptr) {
        const std::vector<float> rows = v.read(chunk.output);
        const std::size_t hidden = static_cast<std::size_t>(chunk.output.ne[0]);
        for (std::size_t i = 0; i < chunk.item->scatter_indices.size(); ++i) {
          media["positions"].push_back(chunk.item->scatter_indices[i]);
          media["embeddings"].push_back(
              std::vector<float>(rows.begin() + i * hidden, rows.begin() + (i + 1) * hidden));
        }
      }
      a += chunk.length;
    }
  }
  ASSERT_EQ(media["positions"].size(), prompt.statistics.vision_tokens);

  TinyOptions options;
  options.model = "tiny-vision";
  options.format = QType::BF16;
  TinyForward f(options);
  const std::int32_t domain = f.public_tokens();
  auto session = make_vision_prefill_plan(v.inputs(prompt, 0, true));
  std::vector<std::uint32_t> passes;
  f.zero_slot(0);
  for (std::uint32_t t = 0; t < n;) {
    auto context = f.context(0, kChunk, t, 0, 0);
    const PrefillChunkResult r = context->prefill_multimodal_window(
        prompt.ids, prompt.positions, prompt.position_delta, t, n - t, *session, true);
    EXPECT_EQ(r.sampled, t + r.processed_tokens == n);
    passes.push_back(static_cast<std::uint32_t>(r.processed_tokens));
    t += static_cast<std::uint32_t>(r.processed_tokens);
  }
  EXPECT_EQ(session->encode_count(), 2u);
  // A pass holds at most one item: it ends before the next item's marker.
  std::uint64_t end = 0;
  for (const std::uint32_t length : passes) {
    int items = 0;
    for (const frontend::VisionItem& item : prompt.items) {
      const std::uint64_t first = item.token_spans.front().first_token;
      const std::uint64_t last = item.token_spans.back().first_token + item.token_spans.back().token_count;
      items += first < end + length && last > end;
    }
    EXPECT_LE(items, 1) << "the pass at " << end;
    end += length;
  }
  EXPECT_GT(passes.size(), 3u);
  EXPECT_EQ(TinyForward::read_i32(f.io().step.rope_position)[0],
            static_cast<std::int32_t>(n) + prompt.position_delta);

  std::vector<std::vector<float>> logits{TinyForward::read_bf16(f.io().step.logits)};
  std::vector<std::int32_t> greedy{TinyForward::read_i32(f.io().step.token)[0]};
  EXPECT_EQ(greedy[0], best_of(logits[0], domain));
  for (std::int32_t s = 1; s < kSteps; ++s) {
    logits.push_back(decode_step(f, {0}, {greedy.back()}, {static_cast<std::int32_t>(n) + s - 1}, {0}, {0},
                                 prompt.position_delta));
    greedy.push_back(best_of(logits.back(), domain));
  }

  drelix::testing::ReferenceRequest request;
  request.artifact = v.artifact();
  request.tokens.assign(prompt.ids.begin(), prompt.ids.end());
  request.chunk = kChunk;
  request.forced.assign(greedy.begin(), greedy.end() - 1);
  request.full_logits = true;
  request.media = media;
  const nlohmann::json reference = drelix::testing::run_reference_forward(request);
  const double tolerance = reference.at("tolerance").get<double>();
  ASSERT_TRUE(std::isfinite(tolerance) && tolerance > 0.0);
  ASSERT_EQ(reference.at("steps").size(), static_cast<std::size_t>(kSteps));
  std::int32_t decisive = 0;
  for (std::int32_t s = 0; s < kSteps; ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    const nlohmann::json& step = reference.at("steps")[s];
    EXPECT_LE(worst_distance(logits[s], step, domain), tolerance);
    if (step.at("decisive").get<bool>()) {
      ++decisive;
      EXPECT_EQ(greedy[s], step.at("greedy").get<std::int32_t>());
    }
  }
  EXPECT_GE(decisive, 4);

  // Without the media description the reference reads the prompt as text.
  request.media = nullptr;
  const nlohmann::json text = drelix::testing::run_reference_forward(request);
  double text_distance = 0.0;
  for (std::int32_t s = 0; s < kSteps; ++s)
    text_distance = std::max(text_distance, worst_distance(logits[s], text.at("steps")[s], domain));
  EXPECT_GT(text_distance, 2 * tolerance);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution::testing
