// The encoder's output against the independent numpy encoder
// (tests/models/qwen3_5/reference/vision_forward.py) within its derived
// tolerance, and the control plan's bilinear taps bit for bit against it.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "models/qwen3_5/frontend/media_cache_records.h"
#include "vision_fixture.h"

namespace drelix::models::qwen3_5::execution::testing {
namespace {

TEST(VisionEncoder, MatchesTheReferenceEncoderAndSeparatesFaults) {
  VisionFixture f(8);
  // An image of 4 x 6 patches and a two-slice video of 4 x 4, with a 10 x 6
  // image first that the plan leaves out (a reused prefix).
  PreparedPromptContents prompt =
      VisionFixture::prompt(40, {{1, 1, 10, 6, {1}}, {1, 1, 4, 6, {18}}, {2, 2, 4, 4, {26, 31}}}, 3);
  VisionSessionInputs inputs = f.inputs(prompt, 1, true);
  const std::shared_ptr<const VisionControlPlan> plan = inputs.control;
  auto session = make_vision_prefill_plan(std::move(inputs));

  std::vector<std::vector<float>> outputs;
  std::uint32_t a = 17;
  while (a < 40) {
    const VisionChunk chunk = session->next_chunk(a, 40 - a);
    if (chunk.item != nullptr) outputs.push_back(f.read(chunk.output));
    a += chunk.length;
  }
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(session->encode_count(), 2u);
  EXPECT_EQ(f.high_water, vision_output_handoff_bytes(256, 8));

  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const frontend::VisionItem& item = prompt.items[i + 1];
    const nlohmann::json reference = run_reference(f, item, *prompt.payloads[i + 1]);
    ASSERT_EQ(reference.at("tokens").get<std::uint64_t>(), item.patch_count / 4);
    const double tolerance = reference.at("tolerance").get<double>();
    EXPECT_LE(distance(outputs[i], reference), tolerance);

    const VisionItemControl& control = plan->items[i];
    const auto indices = reference.at("position_indices").get<std::vector<std::int32_t>>();
    const auto weights = reference.at("position_weights").get<std::vector<std::uint32_t>>();
    EXPECT_EQ(control.position_indices, indices);
    ASSERT_EQ(control.position_weights.size(), weights.size());
    for (std::size_t k = 0; k < weights.size(); ++k)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(control.position_weights[k]), weights[k]) << k;
  }

  // The tolerance is tight enough to refuse an encoder that attends across
  // the video's slices, skips the position grid or the rotary embedding.
  const frontend::VisionItem& video = prompt.items[2];
  for (const char* fault : {"segments", "position-embedding", "rotary"}) {
    SCOPED_TRACE(fault);
    const nlohmann::json wrong = run_reference(f, video, *prompt.payloads[2], fault);
    EXPECT_GT(distance(outputs[1], wrong), wrong.at("tolerance").get<double>());
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution::testing
