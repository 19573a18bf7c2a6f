/*
 * Checks compute_persistent_layout by comparing shapes, byte totals and region offsets for small
 * configurations whose sizes can be worked out by hand. Each test edits a Fixture, whose inputs()
 * turns the model config and engine options into PlanningInputs, and hands the result on with a
 * page count. The purpose, the speculative backend and the draft's layer kinds decide which
 * optional regions exist. Two further tests check that every added page costs the same and that
 * bad inputs are refused with an exact message.
 */
#include "models/qwen3_5/program/persistent_layout.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "planner_configs.h"
#include "support/error_message.h"

namespace drelix::models::qwen3_5 {
namespace {

// inputs() reads config and options anew on each call, so edits must come before it, and a test
// may change the options and plan again with the same Fixture.
struct Fixture {
  ModelConfig config = testing::tiny_model();
  EngineOptions options = testing::valid_options();

  PlanningInputs inputs() const { return make_planning_inputs(config, options, 500); }
};

using test_errors::message_of;

TEST(PersistentLayoutTest, OrdinaryAndScoringRegions) {
  Fixture f;
  f.options.max_concurrency = 3;
  const PersistentLayout ordinary = compute_persistent_layout(f.inputs(), 200);
  EXPECT_FALSE(ordinary.backend_kv);
  EXPECT_FALSE(ordinary.gdn_replay);
  EXPECT_FALSE(ordinary.dflash);
  EXPECT_FALSE(ordinary.causal_score_hidden_staging);
  ASSERT_TRUE(ordinary.sampling_token_counts && ordinary.sampling_config);
  // The 500 is the last argument Fixture gives to make_planning_inputs, while the logits below
  // take 512 rows from the text vocab_size. Distinct values show which source each tensor uses.
  EXPECT_EQ(ordinary.sampling_token_counts->ne[0], 500);
  EXPECT_EQ(ordinary.sampling_token_counts->ne[1], 3);
  EXPECT_EQ(ordinary.sampling_config->ne[0], 10);
  EXPECT_EQ(ordinary.step_prefill_hidden.ne[0], 256);
  EXPECT_EQ(ordinary.step_prefill_hidden.ne[1], 1024);
  EXPECT_EQ(ordinary.main_kv.pool.physical_pages, 200u);
  EXPECT_EQ(ordinary.kv_bytes, ordinary.main_kv.pool.device_bytes());
  EXPECT_EQ(ordinary.persistent_bytes % 256, 0u);
  EXPECT_GT(ordinary.persistent_bytes, ordinary.kv_bytes);
  // StateImage slots: lanes + Device state slots, right after the KV planes.
  const StateImageDeviceLayout& state = ordinary.state_image;
  EXPECT_EQ(state.linear_state.spec.slot_count, 3 + 2);
  EXPECT_EQ(state.linear_state.spec.layers, 3u);
  // Twice the key width (2 heads x 64) plus the value width (4 heads x 64) gives 512.
  EXPECT_EQ(state.linear_state.spec.conv_channels, 2 * 2 * 64 + 4 * 64);
  EXPECT_EQ(state.linear_state.spec.conv_width, 3);
  EXPECT_EQ(state.continuation_hidden.ne[0], 256);
  EXPECT_FALSE(state.has_dflash);
  EXPECT_GT(state.linear_state.conv[0].offset, ordinary.main_kv.tables.region.offset);
  EXPECT_LT(state.continuation_hidden.offset, ordinary.step_prefill_hidden.offset);

  ASSERT_TRUE(ordinary.round_state.complete && ordinary.round_state.ordinary);
  EXPECT_EQ(ordinary.round_state.ordinary->logits.ne[0], 512);  // vocabulary rows
  EXPECT_EQ(ordinary.round_state.ordinary->logits.ne[1], 3);
  EXPECT_LT(ordinary.round_state.step.text_kv_row.offset, ordinary.step_prefill_hidden.offset);

  // The same Fixture is planned again for scoring: the hidden staging buffer appears, and the
  // sampling tensors and the ordinary round buffers must be gone.
  f.options.purpose = EnginePurpose::CausalScoring;
  f.options.max_concurrency = 1;  // as the engine options normalise it
  const PersistentLayout scoring = compute_persistent_layout(f.inputs(), 200);
  ASSERT_TRUE(scoring.causal_score_hidden_staging);
  EXPECT_EQ(scoring.causal_score_hidden_staging->ne[1], 1024);
  EXPECT_FALSE(scoring.sampling_token_counts);
  EXPECT_FALSE(scoring.sampling_config);
  EXPECT_FALSE(scoring.round_state.ordinary);
  EXPECT_FALSE(scoring.round_state.step.token);
}

TEST(PersistentLayoutTest, BackendPagesOfMtp) {
  struct Row {
    std::uint32_t draft_tokens, extra_pages;
  };
  // With 4 lanes, a one-token window needs no extra backend pages, while windows of 2 and 5 both
  // need 4, which is one per lane. For Row{5, 4} the backend pool therefore has 104 pages against
  // 100 in the main pool.
  for (const Row row : {Row{1, 0}, Row{2, 4}, Row{5, 4}}) {
    Fixture f;
    f.options.max_concurrency = 4;
    f.options.speculative_backend = 1;
    f.options.draft_tokens = row.draft_tokens;
    const PersistentLayout layout = compute_persistent_layout(f.inputs(), 100);
    ASSERT_TRUE(layout.backend_kv);
    EXPECT_EQ(layout.backend_kv->pool.physical_pages, 100 + row.extra_pages) << row.draft_tokens;
    ASSERT_TRUE(layout.gdn_replay);
    // The replay holds one position more than the draft window, so 5 draft tokens give a width of
    // 6.
    EXPECT_EQ(layout.gdn_replay->geometry.width, static_cast<std::int32_t>(row.draft_tokens + 1));
    EXPECT_EQ(layout.gdn_replay->geometry.layer_count, 3);
    ASSERT_TRUE(layout.round_state.mtp_decode);  // completed after the plan's own buffers
    EXPECT_GT(layout.round_state.mtp_decode->ingress.offset, layout.step_prefill_hidden.offset);
    EXPECT_LT(layout.round_state.mtp_decode->ingress.offset, layout.sampling_token_counts->offset);
    EXPECT_EQ(layout.kv_bytes, layout.main_kv.pool.device_bytes() + layout.backend_kv->pool.device_bytes());
  }
}

TEST(PersistentLayoutTest, DFlashPart) {
  for (const bool linear_only : {false, true}) {
    Fixture f;
    f.config.draft = testing::masked_draft(false);
    f.config.draft->sliding_window = 300;
    // The default draft has kinds {0, 1}, so one layer uses the ring and one the full paged KV.
    // With {1, 1} both use the ring, and the full KV must not be allocated.
    if (linear_only) f.config.draft->layer_types = {1, 1};
    f.options.max_concurrency = 2;
    f.options.speculative_backend = 2;
    f.options.draft_tokens = 7;
    const PersistentLayout layout = compute_persistent_layout(f.inputs(), 128);
    ASSERT_TRUE(layout.dflash);
    const DFlashPersistentPart& part = *layout.dflash;
    const StateImageGeometry& rings = layout.state_image.host_layout.geometry;
    EXPECT_TRUE(rings.has_dflash);
    EXPECT_EQ(rings.dflash_layers, linear_only ? 2u : 1u);
    EXPECT_EQ(rings.dflash_capacity, 300u);
    ASSERT_TRUE(layout.state_image.dflash_local.has_value());
    // The window of 300 is padded to 384, which is 3 x 128, while dflash_capacity keeps the
    // unpadded 300.
    EXPECT_EQ(layout.state_image.dflash_local->geometry.padded_capacity, 384);
    EXPECT_EQ(part.full_kv.has_value(), !linear_only);
    EXPECT_EQ(part.full_attention_layers, linear_only ? 0u : 1u);
    const std::int32_t width = 2 * 256;  // two target layers x hidden
    EXPECT_EQ(part.prefill_target_features.ne[0], width);
    EXPECT_EQ(part.prefill_target_features.ne[1], 1024);
    EXPECT_EQ(part.prefill_target_positions.ne[0], 1024);
    EXPECT_EQ(part.prefill_target_positions.ne[1], 1);
    EXPECT_EQ(part.pending_target_features.ne[0], width);
    // Seven draft tokens plus one make 8 positions, and the next dimension holds the 2 lanes.
    EXPECT_EQ(part.pending_target_features.ne[1], 8);
    EXPECT_EQ(part.pending_target_features.ne[2], 2);
    if (!linear_only) {
      EXPECT_EQ(part.full_kv->planes.physical_pages, 128u);
      // The draft's head dimension of 128 applies here, not the 256 of the text model's attention.
      EXPECT_EQ(part.storage, resolve_paged_kv_geometry(0, 128));
      EXPECT_EQ(layout.kv_bytes, layout.main_kv.pool.device_bytes() + part.full_kv->planes.device_bytes());
    }
  }
  Fixture f;
  f.config.draft = testing::masked_draft(false);
  f.config.draft->head_dim = 0;
  f.options.speculative_backend = 2;
  f.options.draft_tokens = 1;
  // The StateImage slots, planned before the DFlash part, refuse the draft first.
  EXPECT_EQ(message_of<std::invalid_argument>([&] { compute_persistent_layout(f.inputs(), 64); }),
            "StateImage host DFlash geometry is invalid");
}

// Equal steps from 64 to 65 and from 65 to 66 pages mean the total grows linearly, with no
// alignment jump in between. The MTP backend is on, so a page is added to both pools.
TEST(PersistentLayoutTest, EachPageAddsTheSameBytes) {
  for (const std::uint8_t kv_dtype : {0, 1, 2, 3, 4}) {
    Fixture f;
    f.config = testing::real_geometry_model();
    f.options.kv_dtype = kv_dtype;
    f.options.speculative_backend = 1;
    f.options.draft_tokens = 3;
    const PlanningInputs in = f.inputs();
    const std::uint64_t a = compute_persistent_layout(in, 64).persistent_bytes;
    const std::uint64_t b = compute_persistent_layout(in, 65).persistent_bytes;
    const std::uint64_t c = compute_persistent_layout(in, 66).persistent_bytes;
    EXPECT_GT(b, a);
    EXPECT_EQ(c - b, b - a) << int{kv_dtype};
  }
}

TEST(PersistentLayoutTest, Refusals) {
  struct Row {
    const char* name;
    // A plain function pointer takes only lambdas without captures. The change is made to finished
    // PlanningInputs, after make_planning_inputs has run.
    void (*change)(PlanningInputs&);
    std::uint32_t pages;
    const char* message;
  };
  // The slot limit applies to the sum: 0x7FFFFFFF device slots alone fit int32, but the single
  // lane brings them to 2^31.
  const Row rows[] = {
      {"slots not normalised", [](PlanningInputs& in) { in.context_cache.device_state_slots.reset(); }, 64,
       "Qwen3.5 context cache options are not normalized"},
      {"slots above int32", [](PlanningInputs& in) { in.context_cache.device_state_slots = 0x7FFFFFFFu; }, 64,
       "Qwen3.5 StateImage slot count exceeds int32"},
      {"no context", [](PlanningInputs& in) { in.max_context = 0; }, 64,
       "Paged KV capacity must be positive"},
      {"no pages", [](PlanningInputs&) {}, 0, "MTP Paged KV physical pages exceed int32"},
      {"backend pages above int32",
       [](PlanningInputs& in) {
         // The page count is already the int32 maximum, and a window of 5 adds one page for the
         // single lane, so only the backend pool goes over.
         in.speculative_backend = 1;
         in.draft_tokens = 5;
       },
       0x7FFFFFFFu, "MTP Paged KV physical pages exceed int32"},
  };
  for (const Row& row : rows) {
    Fixture f;
    PlanningInputs in = f.inputs();
    row.change(in);
    // Stays empty when nothing is thrown, which then fails the comparison below, since no row
    // expects an empty message.
    std::string message;
    try {
      compute_persistent_layout(in, row.pages);
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, row.message) << row.name;
  }
  Fixture f;
  // 2^31 is the first value that no longer fits a signed 32-bit tensor dimension.
  f.config.text.hidden_size = 0x80000000u;
  EXPECT_EQ(message_of<std::overflow_error>([&] { compute_persistent_layout(f.inputs(), 64); }),
            "model dimension exceeds the Tensor integer domain");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
