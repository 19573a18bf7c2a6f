#include "models/qwen3_5/program/sequence_planner.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ops/context_kv_materialize/context_kv_materialize.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net.h"
#include "planner_configs.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPublicTokens = 500;

struct Model {
  LoadedModel loaded;
  EngineOptions options = testing::valid_options();

  explicit Model(ModelConfig config) {
    loaded.config = std::move(config);
    options.cuda_graph = false;
  }
  std::unique_ptr<SequencePlannerImpl> planner() {
    loaded.options = testing::loaded_for(options);
    return SequencePlannerImpl::create(loaded, 120, options, kPublicTokens);
  }
};

template <typename Exception, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST(SequencePlannerTest, CapacityCurveFigures) {
  struct Row {
    std::uint32_t max_context, lanes, min_pages, max_pages;
  };
  const Row rows[] = {{4096, 8, 64, 512}, {100, 4, 4, 8}, {4096, 1, 64, 64}, {64, 8, 8, 8}};
  for (const Row& row : rows) {
    Model model(testing::tiny_model());
    model.options.max_context = row.max_context;
    model.options.max_concurrency = row.lanes;
    model.options.kv_capacity = {KvCapacityMode::Automatic, 0, 0};
    const auto planner = model.planner();
    const SequenceCapacityCurve& curve = planner->curve;
    EXPECT_EQ(curve.page_tokens, 64u);
    EXPECT_EQ(curve.min_pages, row.min_pages) << row.max_context;
    EXPECT_EQ(curve.max_pages, row.max_pages) << row.max_context;
    EXPECT_EQ(curve.bytes_at_min, planner->min_plan->device_bytes);
    EXPECT_EQ(planner->min_plan->main_kv_pages, row.min_pages);
    if (row.min_pages == row.max_pages) {
      EXPECT_EQ(curve.bytes_per_page, 0u);
    } else {
      EXPECT_GT(curve.bytes_per_page, 0u);
    }
  }
}

TEST(SequencePlannerTest, PlansFollowTheAffineCurve) {
  for (ModelConfig config : {testing::tiny_model(), testing::real_geometry_model()}) {
    Model model(std::move(config));
    model.options.max_concurrency = 4;
    model.options.kv_capacity = {KvCapacityMode::Automatic, 0, 0};
    const SequenceCapacityCurve curve = model.planner()->curve;
    for (const std::uint32_t pages : {curve.min_pages, curve.min_pages + 7, curve.max_pages}) {
      const auto plan = SequencePlannerImpl::plan(model.planner(), pages);
      EXPECT_EQ(plan->device_bytes, curve.bytes_at_min + curve.bytes_per_page * (pages - curve.min_pages));
      EXPECT_EQ(plan->kv_capacity_tokens, pages * 64);
      EXPECT_EQ(plan->main_kv_pages, pages);
      EXPECT_EQ(plan->model, &model.loaded);
      EXPECT_EQ(plan->device_bytes, plan->workspace.workspace_bytes + plan->persistent.persistent_bytes);
    }
    // The per-page stride is the bytes of one page of every KV plane.
    const auto at_min = SequencePlannerImpl::plan(model.planner(), curve.min_pages);
    const auto at_next = SequencePlannerImpl::plan(model.planner(), curve.min_pages + 1);
    EXPECT_EQ(at_next->persistent.kv_bytes - at_min->persistent.kv_bytes, curve.bytes_per_page);
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { SequencePlannerImpl::plan(model.planner(), curve.max_pages + 1); }),
              "Main KV page count is outside the target capacity curve");
  }
}

TEST(SequencePlannerTest, FacadeIsConsumedOnce) {
  Model model(testing::tiny_model());
  SequencePlanner planner(model.planner());
  const std::uint32_t min_pages = planner.capacity_curve().min_pages;
  const std::uint64_t bytes = planner.capacity_curve().bytes_at_min;
  SequencePlan plan = planner.plan(min_pages);
  EXPECT_EQ(plan.device_bytes(), bytes);
  EXPECT_EQ(plan.kv_capacity_tokens(), min_pages * 64);
  EXPECT_EQ(planner.capacity_curve().min_pages, 0u);
  EXPECT_EQ(message_of<std::logic_error>([&] { planner.plan(min_pages); }), "sequence planner is empty");
  const SequencePlan empty;
  EXPECT_EQ(empty.device_bytes(), 0u);
  EXPECT_EQ(empty.kv_capacity_tokens(), 0u);
  EXPECT_EQ(message_of<std::invalid_argument>([] { SequencePlannerImpl::plan(nullptr, 1); }),
            "Qwen3.5 sequence planner is empty");

  // A planner that fails to plan is consumed as well.
  SequencePlanner failing(model.planner());
  EXPECT_THROW(failing.plan(min_pages + 1), std::invalid_argument);
  EXPECT_EQ(message_of<std::logic_error>([&] { failing.plan(min_pages); }), "sequence planner is empty");
}

TEST(SequencePlannerTest, CreationRunsTheConfigurationCheckFirst) {
  Model model(testing::tiny_model());
  model.options.prefill_chunk = 100;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { model.planner(); }),
            "prefill_chunk must be a nonzero multiple of 128");
  model.options.prefill_chunk = 128;
  model.loaded.options.vision = 1;
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { SequencePlannerImpl::create(model.loaded, 120, model.options, kPublicTokens); }),
            "loaded components do not match the requested execution options");
}

TEST(SequencePlannerTest, PageCountBoundsAndGraphAllowance) {
  Model model(testing::tiny_model());
  const PlanningInputs inputs = make_planning_inputs(model.loaded.config, model.options, kPublicTokens);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { build_sequence_plan(inputs, 0); }),
            "Main KV physical page count must be positive");
  EXPECT_EQ(message_of<std::overflow_error>([&] { build_sequence_plan(inputs, 1u << 25); }),
            "resolved Paged KV capacity exceeds int32");
  EXPECT_EQ(build_sequence_plan(inputs, (1u << 25) - 1).kv_capacity_tokens, 0x7FFFFFC0u);

  PlanningInputs graphs = inputs;
  graphs.cuda_graphs = 1;
  graphs.lanes = 8;
  EXPECT_EQ(build_sequence_plan(graphs, 64).graph_allowance, 96 * kMiB);
  EXPECT_EQ(build_sequence_plan(inputs, 64).graph_allowance, 0u);
}

TEST(SequencePlannerTest, SegmentGraphAllowance) {
  struct Row {
    const char* name;
    std::vector<GraphSegment> segments;
    std::uint32_t max_context;
    std::uint64_t extension, expected;
  };
  const std::uint64_t small = 12 * kMiB, large = 82 * kMiB;
  const Row rows[] = {
      {"none", {}, 4096, 10, 0},
      {"clipped to a small context", {{0, 4096, 0}, {4096, 8192, 1}}, 4096, 10, 2 * small},
      {"span 4096 is small", {{0, 4086, 0}}, 65536, 10, small},
      {"span 4097 is large", {{0, 4087, 0}}, 65536, 10, large},
      {"largest per class", {{0, 100, 0}, {100, 9000, 0}, {0, 50, 2}}, 65536, 0, large + small},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(segment_graph_allowance(row.segments, row.max_context, row.extension, small, large,
                                      "MTP graph allowance"),
              row.expected)
        << row.name;
  }
  const std::vector<GraphSegment> two_classes = {{0, 1, 0}, {0, 1, 1}};
  EXPECT_EQ(message_of<std::overflow_error>([&] {
              segment_graph_allowance(two_classes, 64, 0, ~std::uint64_t{0}, 0, "DFlash graph allowance");
            }),
            "DFlash graph allowance");
}

TEST(SequencePlannerTest, WorkspaceDimensionsPerPurpose) {
  Model model(testing::tiny_model());
  model.options.max_context = 512;
  model.options.kv_capacity.tokens = 512;
  model.options.prefill_chunk = 1024;
  PlanningInputs inputs = make_planning_inputs(model.loaded.config, model.options, kPublicTokens);
  EXPECT_EQ(inputs.prefill_chunk, 512u);  // the chunk never exceeds the context

  const WorkspaceDimensions ordinary = compute_workspace_dimensions(inputs);
  EXPECT_GT(ordinary.prefill, 0u);
  EXPECT_GT(ordinary.ordinary_decode, 0u);
  EXPECT_EQ(ordinary.mtp_prefill + ordinary.mtp_decode + ordinary.dflash_context + ordinary.dflash_decode,
            0u);
  EXPECT_EQ(ordinary.causal_scoring, 0u);
  EXPECT_EQ(ordinary.workspace_bytes, std::max(ordinary.prefill, ordinary.ordinary_decode));

  PlanningInputs scoring = inputs;
  scoring.causal_scoring = 1;
  const WorkspaceDimensions scored = compute_workspace_dimensions(scoring);
  EXPECT_EQ(scored.ordinary_decode, 0u);
  EXPECT_GE(scored.causal_scoring, 512u * 1024 * 2);  // the logits alone
  EXPECT_LT(scored.prefill, ordinary.prefill + 1);    // no sampling workspace

  for (auto change : {+[](PlanningInputs& in) { in.prefill_chunk = 0; },
                      +[](PlanningInputs& in) { in.prefill_chunk = 0x80000000u; },
                      +[](PlanningInputs& in) { in.draft_tokens = 0x7FFFFFFFu; }}) {
    PlanningInputs bad = inputs;
    change(bad);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { compute_workspace_dimensions(bad); }),
              "sequence workspace dimensions are invalid");
  }
}

TEST(SequencePlannerTest, WorkspaceFiguresOfOneAttentionLayer) {
  // One full-attention layer (H 256, 2 query heads over 1 KV head of 256),
  // a 256-token domain (no sampling workspace), K 128, one lane.
  ModelConfig config = testing::tiny_model();
  config.text.layer_types = {kFullAttention};
  EngineOptions options = testing::valid_options();
  options.prefill_chunk = 128;
  const PlanningInputs inputs = make_planning_inputs(config, options, 256);
  const WorkspaceDimensions dims = compute_workspace_dimensions(inputs);
  // Per token: the mixer's [H] and seven projections of 512/512/256/256/512/256/512 values.
  const std::uint64_t mixer_per_token = 2 * (256 + 512 + 512 + 256 + 256 + 512 + 256 + 512);
  EXPECT_EQ(dims.ordinary_decode, 512 + mixer_per_token);
  EXPECT_EQ(dims.prefill, 512 + 512 + 2 * 256 * 128 + 128 * mixer_per_token);
  EXPECT_EQ(dims.workspace_bytes, dims.prefill);

  // The MTP prompt chunk keeps the chunk's token ids after the text forward,
  // whose layer scopes have rewound: they stay under the layers' peak.
  PlanningInputs mtp = inputs;
  mtp.speculative_backend = 1;
  mtp.draft_tokens = 2;
  const WorkspaceDimensions mtp_dims = compute_workspace_dimensions(mtp);
  EXPECT_EQ(mtp_dims.mtp_prefill, dims.prefill);
  EXPECT_GT(mtp_dims.mtp_decode, 0u);
  EXPECT_EQ(mtp_dims.dflash_context + mtp_dims.dflash_decode, 0u);

  // Each GDN layer's prefill scope holds more than its decode scope.
  config.text.layer_types = {kLinearAttention};
  const WorkspaceDimensions gdn = compute_workspace_dimensions(make_planning_inputs(config, options, 256));
  // Decode: one token, so every region takes at least 256 bytes.
  const std::uint64_t value = 2 * 4 * 64, key = 2 * 2 * 64, conv = 2 * (2 * 2 * 64 + 4 * 64);
  EXPECT_EQ(gdn.ordinary_decode, 512 + 512 + 256 + 256 + value + 256 + 256 + value + value + value);
  // Prefill: the recurrence workspace shares its scope's end with the last region.
  const std::uint64_t before_recurrence =
      512 + 512 + 2 * 256 * 128 + 128 * (512 + 2 * 4 * 4 + value + key + key + value + conv + value);
  const std::uint64_t recurrence = ops::gated_delta_net_workspace(2, 4, 1, 128);
  EXPECT_GT(recurrence, 128 * value);
  EXPECT_EQ(gdn.prefill, before_recurrence + std::max(recurrence, 128 * value));
}

TEST(SequencePlannerTest, MaskedDraftContextFigures) {
  // Prompt-chunk context of one row, K 128, draft KV width 2 x 128.
  struct Row {
    const char* name;
    std::uint8_t backend;
    std::optional<std::uint32_t> sliding_window;
    std::uint64_t expected;
  };
  const std::uint64_t column = 2 * 256;  // one BF16 column of width 256
  const Row rows[] = {
      {"dflash: two hidden copies, then three KV regions in scratch", 2, std::nullopt, 128 * column * 5},
      {"dflash2: 64 kept rows and the materialisation workspace", 3, 64u,
       2 * 64 * column + ops::context_kv_materialize_workspace(1, 64, 64)},
      {"dflash2 without a window keeps nothing", 3, std::nullopt, 0},
  };
  for (const Row& row : rows) {
    ModelConfig config = testing::tiny_model();
    config.draft = testing::masked_draft(row.backend == 3);
    config.draft->sliding_window = row.sliding_window;
    EngineOptions options = testing::valid_options();
    options.prefill_chunk = 128;
    options.speculative_backend = row.backend;
    options.draft_tokens = 3;
    // The sparse acceptance of DFlash2 exists for the real vocabulary only.
    const PlanningInputs inputs = make_planning_inputs(config, options, row.backend == 3 ? 248077 : 500);
    const WorkspaceDimensions dims = compute_workspace_dimensions(inputs);
    EXPECT_EQ(dims.dflash_context, row.expected) << row.name;
    EXPECT_GT(dims.dflash_decode, 0u) << row.name;
    EXPECT_EQ(dims.mtp_prefill + dims.mtp_decode, 0u) << row.name;
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
