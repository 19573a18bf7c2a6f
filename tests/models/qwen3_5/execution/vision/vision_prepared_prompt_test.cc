// A prompt prepared by the frontend from real media (an image and a short
// video made with the ffmpeg tool) validates, plans and encodes as the
// reference encoder does: the contract between media preparation (patch
// order, spans, kinds, totals) and the encoder.
#include <gtest/gtest.h>

#include <string>

#include "models/qwen3_5/frontend/media_cache_records.h"
#include "vision_fixture.h"

namespace drelix::models::qwen3_5::execution::testing {
namespace {

TEST(VisionPreparedPrompt, FrontendMediaValidatesAndEncodesLikeTheReference) {
  VisionFixture f(64);
  PreparedPromptContents prompt = media_prompt(f);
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
