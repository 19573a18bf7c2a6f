// The media branch of the staged prefill step: passes end where the next
// item starts, each item is encoded once by the lane's vision session, the
// pixel payloads are dropped after the pass that encoded them, and the
// request's timing splits the encoder's seconds from the text prefill's.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "models/qwen3_5/frontend/media_cache_records.h"
#include "models/qwen3_5/program/decode/round_fixture.h"
#include "models/qwen3_5/program/prefill/staged_prefill_step.h"
#include "vision_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using execution::testing::VisionFixture;

struct StagedVisionPrefill : ::testing::Test {
  void SetUp() override { host::reset_controls(); }
  void TearDown() override { host::reset_controls(); }

  // A 100-token prompt with an image at [18, 24) and a two-slice video at
  // [26, 30) and [31, 35), each after a marker token, staged in lane 0.
  StagedPrefill& stage(bool session) {
    f.prefilling(0, 0, 100, 16);
    StagedPrefill& staged = *f.storage.lane(0).staged;
    PreparedPromptContents media =
        VisionFixture::prompt(100, {{1, 1, 4, 6, {18}}, {2, 2, 4, 4, {26, 31}}}, 5);
    media.ids = staged.prompt.ids;
    media.positions = staged.prompt.positions;
    staged.prompt = std::move(media);
    if (session) staged.vision = execution::make_vision_prefill_plan(v.inputs(staged.prompt, 0, true));
    f.env.vision_workspace = &v.workspace();
    return staged;
  }

  // The fake model, ending each pass where the session caps it.
  PrefillPass pass() {
    return [this](const PrefillPassRequest& r) {
      PrefillPassRequest capped = r;
      if (r.vision != nullptr) {
        const execution::VisionChunk chunk = r.vision->next_chunk(r.cursor, r.count);
        passes.push_back({r.cursor, chunk.length, chunk.item != nullptr});
        capped.count = chunk.length;
        capped.final = r.final && chunk.length == r.count;
      }
      v.device().synchronize();
      return f.prefill_pass()(capped);
    };
  }

  struct Pass {
    std::uint32_t cursor, length;
    bool item;
    bool operator==(const Pass&) const = default;
  };
  testing::RoundFixture f;
  VisionFixture v{8};
  std::vector<Pass> passes;
};

TEST_F(StagedVisionPrefill, PassesEndAtItemStartsAndEachItemIsEncodedOnce) {
  StagedPrefill& staged = stage(true);
  execution::VisionSession& session = *staged.vision;
  const PrefillStepResult first = staged_prefill_step(f.env, f.prefill_io, 0, pass(), nullptr);
  EXPECT_EQ(first.advanced, 64u);
  EXPECT_FALSE(first.sampled);
  // [0, 25) ends before the video's marker; [25, 64) holds the video.
  EXPECT_EQ(passes, (std::vector<Pass>{{0, 25, true}, {25, 39, true}}));
  EXPECT_EQ(session.encode_count(), 2u);
  EXPECT_EQ(staged.prompt.payloads[0], nullptr);
  EXPECT_EQ(staged.prompt.payloads[1], nullptr);

  const PrefillStepResult second = staged_prefill_step(f.env, f.prefill_io, 0, pass(), nullptr);
  EXPECT_TRUE(second.sampled);
  EXPECT_EQ(passes.back(), (Pass{64, 36, false}));
  const LaneStatistics& stats = f.storage.lane(0).statistics;
  EXPECT_GE(stats.vision_seconds, 0.0);
  EXPECT_EQ(stats.text_prefill_seconds, std::max(stats.prefill_seconds - stats.vision_seconds, 0.0));
  EXPECT_FALSE(f.storage.lane(0).staged.has_value());
}

TEST_F(StagedVisionPrefill, ASessionNeedsTheVisionWorkspace) {
  stage(true);
  f.env.vision_workspace = nullptr;
  try {
    staged_prefill_step(f.env, f.prefill_io, 0, pass(), nullptr);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "active Vision prefill lost its workspace plan");
  }
  EXPECT_EQ(f.pass_calls, 0);
}

TEST_F(StagedVisionPrefill, MediaInsideTheReusedPrefixTakesTextPasses) {
  stage(false);
  f.storage.active_sequence(0).rope_delta = -7;
  std::vector<std::int32_t> deltas;
  const PrefillPass text = pass();
  const PrefillStepResult step = staged_prefill_step(
      f.env, f.prefill_io, 0,
      [&](const PrefillPassRequest& r) {
        deltas.push_back(r.rope_delta);
        return text(r);
      },
      nullptr);
  EXPECT_EQ(step.advanced, 64u);
  EXPECT_EQ(f.pass_calls, 1);
  EXPECT_TRUE(passes.empty());
  // The text after the items rotates at the prompt's delta.
  EXPECT_EQ(deltas, std::vector<std::int32_t>{-7});
}

}  // namespace
}  // namespace drelix::models::qwen3_5
