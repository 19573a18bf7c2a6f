// A prompt prepared by the frontend from real media (an image and a short
// video made with the ffmpeg tool) validates, plans and encodes as the
// reference encoder does: the contract between media preparation (patch
// order, spans, kinds, totals) and the encoder.
#include <gtest/gtest.h>

#include <string>

#include "models/qwen3_5/frontend/frontend.h"
#include "models/qwen3_5/frontend/media_cache_records.h"
#include "support/temp_dir.h"
#include "vision_fixture.h"

namespace drelix::models::qwen3_5::execution::testing {
namespace {

PromptPart media(MediaKind kind, std::vector<std::uint8_t> bytes) {
  PromptPart part;
  part.kind = PromptPartKind::Media;
  part.media.kind = kind;
  part.media.bytes = std::move(bytes);
  part.media.source = "inline-bytes";
  return part;
}

TEST(VisionPreparedPrompt, FrontendMediaValidatesAndEncodesLikeTheReference) {
  drelix::testing::TempDir dir;
  PromptMessage user;
  user.role = ChatRole::User;
  PromptPart text;
  text.text = "Compare";
  user.content.push_back(std::move(text));
  user.content.push_back(
      media(MediaKind::Video, make_media(dir.path() / "video.mp4",
                                         "-f lavfi -i testsrc=size=64x48:rate=4:duration=2 "
                                         "-c:v mpeg4 -q:v 2")));
  user.content.push_back(
      media(MediaKind::Image,
            make_media(dir.path() / "image.png", "-f lavfi -i testsrc=size=100x60:rate=1 -frames:v 1")));
  PromptInput input;
  input.messages.push_back(std::move(user));

  VisionFixture f(64);
  FrontendOptions options;
  options.vision_enabled = true;
  options.max_context = 4096;
  options.media_cache_bytes = 64ull << 20;
  options.media_live_bytes = 64ull << 20;
  const Frontend frontend(f.frontend_resources(), options);
  PreparedPromptContents prompt = frontend.prepare(std::move(input), {}).release();
  ASSERT_EQ(prompt.items.size(), 2u);
  EXPECT_EQ(prompt.items[0].kind, 2);
  EXPECT_GT(prompt.items[0].grid_t, 1);

  VisionSessionInputs in = f.inputs(prompt, 0, true);
  ASSERT_EQ(in.control->items.size(), 2u);
  ASSERT_LE(in.request_extent, 64u);
  auto session = make_vision_prefill_plan(in);
  const auto n = static_cast<std::uint32_t>(prompt.ids.size());
  std::vector<std::vector<float>> outputs;
  for (std::uint32_t a = 0; a < n;) {
    const VisionChunk chunk = session->next_chunk(a, n - a);
    if (chunk.item != nullptr) outputs.push_back(f.read(chunk.output));
    a += chunk.length;
  }
  ASSERT_EQ(outputs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json reference = run_reference(f, prompt.items[i], *prompt.payloads[i]);
    EXPECT_LE(distance(outputs[i], reference), reference.at("tolerance").get<double>());
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution::testing
