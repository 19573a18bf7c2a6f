/*
 * Checks how device memory for a sequence is planned: the curve of KV page counts, the plans taken
 * from it, the graph allowance and the workspace bytes of the different steps. Model bundles a
 * configuration, shaped weights and options, and its planner() builds a new planner from their
 * current state. Turning a page count into a plan uses that planner up. The workspace tests go
 * from options through make_planning_inputs to compute_workspace_dimensions instead, and compare
 * the result with sums built from the operations' own workspace functions.
 */
#include "models/qwen3_5/program/sequence_planner.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "models/qwen3_5/execution/ffn.h"
#include "models/qwen3_5/execution/projection_dispatch.h"
#include "models/qwen3_5/execution/text_context.h"
#include "ops/context_kv_materialize/context_kv_materialize.h"
#include "ops/gdn_gating_proj/gdn_norm_gating_proj.h"
#include "ops/linear/linear.h"
#include "ops/linear_add/linear_add.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net.h"
#include "ops/sampling/sample.h"
#include "ops/softmax_attention/causal_attention.h"
#include "planner_configs.h"
#include "support/error_message.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace sequence_planner_test {

constexpr std::uint32_t kPublicTokens = 500;

// A plan points back at loaded and the planner is given a pointer to weights, so a Model has to
// stay alive and in place while they are in use.
struct Model {
  LoadedModel loaded;
  ModelWeights weights;
  EngineOptions options = testing::valid_options();

  explicit Model(ModelConfig config) {
    loaded.config = std::move(config);
    loaded.frontend.public_token_count = kPublicTokens;
    weights = testing::shape_weights(loaded);
    // With graphs off the graph allowance is zero, so device_bytes can be checked below as
    // workspace plus persistent bytes with no third term.
    options.cuda_graph = false;
  }
  std::unique_ptr<SequencePlannerImpl> planner() {
    // Derived again on each call, so an edit to options reaches the loaded side as well. A test
    // that wants the two to disagree has to call create itself.
    loaded.options = testing::loaded_for(options);
    return SequencePlannerImpl::create(loaded, 120, options, kPublicTokens, &weights);
  }
};

using test_errors::message_of;

TEST(SequencePlannerTest, CapacityCurveFigures) {
  struct Row {
    std::uint32_t max_context, lanes, min_pages, max_pages;
  };
  // The figures fit pages of 64 tokens: the maximum is the pages of one full context times the
  // lanes, and the minimum is the larger of one context and one page per lane. For 100 tokens and
  // 4 lanes a context needs 2 pages, so the minimum is max(2, 4) = 4 and the maximum is 2 * 4 = 8.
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
    // When both ends meet, as with 64 tokens on 8 lanes (8 to 8 pages), the curve is a single
    // point and its stride is zero.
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
    // Copied by value because the temporary planner that owns the curve is destroyed at the end of
    // this statement.
    const SequenceCapacityCurve curve = model.planner()->curve;
    for (const std::uint32_t pages : {curve.min_pages, curve.min_pages + 7, curve.max_pages}) {
      // Planning takes ownership of the planner, so each page count needs a new one.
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
    // The upper end is inclusive: max_pages itself was planned in the loop above, and one page
    // more is refused.
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { SequencePlannerImpl::plan(model.planner(), curve.max_pages + 1); }),
              "Main KV page count is outside the target capacity curve");
  }
}

TEST(SequencePlannerTest, FacadeIsConsumedOnce) {
  Model model(testing::tiny_model());
  SequencePlanner planner(model.planner());
  // Both figures are read before planning, because plan() empties the facade and its curve then
  // reads as zeros.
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
  // These options do not select the Automatic capacity mode, and one page above the minimum is
  // already refused. The retry with a valid count fails too, since the first call gave the planner
  // up.
  EXPECT_THROW(failing.plan(min_pages + 1), std::invalid_argument);
  EXPECT_EQ(message_of<std::logic_error>([&] { failing.plan(min_pages); }), "sequence planner is empty");
}

TEST(SequencePlannerTest, CreationRunsTheConfigurationCheckFirst) {
  Model model(testing::tiny_model());
  model.options.prefill_chunk = 100;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { model.planner(); }),
            "prefill_chunk must be a nonzero multiple of 128");
  model.options.prefill_chunk = 128;
  // loaded.options still holds what the failed planner() call stored before create threw. Calling
  // create directly keeps the mismatch made here, whereas planner() would overwrite it from
  // options.
  model.loaded.options.vision = 1;
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              SequencePlannerImpl::create(model.loaded, 120, model.options, kPublicTokens, &model.weights);
            }),
            "loaded components do not match the requested execution options");
}

TEST(SequencePlannerTest, PageCountBoundsAndGraphAllowance) {
  Model model(testing::tiny_model());
  const PlanningInputs inputs = make_planning_inputs(model.loaded.config, model.options, kPublicTokens);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { build_sequence_plan(inputs, model.weights, 0); }),
            "Main KV physical page count must be positive");
  // A page holds 64 tokens, so 2^25 pages make 2^31 tokens, one more than int32 can hold. One page
  // fewer gives 2^31 - 64 = 0x7FFFFFC0, which is accepted.
  EXPECT_EQ(message_of<std::overflow_error>([&] { build_sequence_plan(inputs, model.weights, 1u << 25); }),
            "resolved Paged KV capacity exceeds int32");
  EXPECT_EQ(build_sequence_plan(inputs, model.weights, (1u << 25) - 1).kv_capacity_tokens, 0x7FFFFFC0u);

  PlanningInputs graphs = inputs;
  graphs.cuda_graphs = 1;
  graphs.lanes = 8;
  // Eight lanes at 12 MiB make the 96 MiB; with graphs off the same page count reserves nothing.
  EXPECT_EQ(build_sequence_plan(graphs, model.weights, 64).graph_allowance, 96 * kMiB);
  EXPECT_EQ(build_sequence_plan(inputs, model.weights, 64).graph_allowance, 0u);

  // Speculative backends reserve per graph class of their segment lists.
  struct SpeculativeRow {
    std::uint8_t backend;
    std::uint32_t max_context, draft_tokens, lanes;
    std::uint64_t expected;
  };
  // The sum over the classes is multiplied by the lanes. In the first two rows the leading factor
  // is the lane count, 3 * 12 = 36 MiB and 2 * 82 = 164 MiB; in the third, with one lane, it is
  // the class count.
  const SpeculativeRow rows[] = {
      {1, 4096, 5, 3, 3 * 12 * kMiB},  // every span clipped to 4096: small
      {1, 8192, 2, 2, 2 * 82 * kMiB},  // one class, its largest span is large
      {2, 4096, 7, 1, 3 * 64 * kMiB},  // classes 0, 1 and 3, all spans small
      {3, 40000, 4, 1, 3 * 64 * kMiB + 3 * 96 * kMiB},
  };
  for (const SpeculativeRow& row : rows) {
    PlanningInputs speculative = graphs;
    speculative.speculative_backend = row.backend;
    speculative.max_context = row.max_context;
    speculative.draft_tokens = row.draft_tokens;
    speculative.lanes = row.lanes;
    EXPECT_EQ(sequence_graph_allowance(speculative), row.expected) << int(row.backend);
  }
}

TEST(SequencePlannerTest, SegmentGraphAllowance) {
  struct Row {
    const char* name;
    std::vector<GraphSegment> segments;
    std::uint32_t max_context;
    std::uint64_t extension, expected;
  };
  const std::uint64_t small = 12 * kMiB, large = 82 * kMiB;
  // A class is charged once, at the price of its widest span, and the extension counts towards
  // that span: 4086 + 10 = 4096 is still small, 4087 + 10 = 4097 is large. In the last row class 0
  // pays 82 MiB, not 12 + 82, and class 2 adds 12, giving 94 MiB; the absent class 1 costs
  // nothing.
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
  // One class at the largest 64-bit price would still fit. The second makes the sum overflow,
  // which must surface as an overflow_error with the caller's label as its text.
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

  const WorkspaceDimensions ordinary = compute_workspace_dimensions(inputs, model.weights);
  EXPECT_GT(ordinary.prefill, 0u);
  EXPECT_GT(ordinary.ordinary_decode, 0u);
  EXPECT_EQ(ordinary.mtp_prefill + ordinary.mtp_decode + ordinary.dflash_context + ordinary.dflash_decode,
            0u);
  EXPECT_EQ(ordinary.causal_scoring, 0u);
  // The purposes share one workspace, so its size is the largest of them and not their total.
  EXPECT_EQ(ordinary.workspace_bytes, std::max(ordinary.prefill, ordinary.ordinary_decode));

  // Scoring takes the place of ordinary decoding, whose figure drops to zero. The logits of a
  // 512-token chunk set the lower bound: 512 * 1024 * 2 = 1,048,576 bytes. Comparing with
  // ordinary.prefill + 1 is a less-or-equal test, so an unchanged prefill also passes.
  PlanningInputs scoring = inputs;
  scoring.causal_scoring = 1;
  const WorkspaceDimensions scored = compute_workspace_dimensions(scoring, model.weights);
  EXPECT_EQ(scored.ordinary_decode, 0u);
  EXPECT_GE(scored.causal_scoring, 512u * 1024 * 2);  // the logits alone
  EXPECT_LT(scored.prefill, ordinary.prefill + 1);    // no sampling workspace

  // The unary plus turns the lambdas into function pointers, which gives the list one element
  // type. The values are a zero chunk, a chunk one past the int32 maximum and a draft count at
  // that maximum. They are written after make_planning_inputs, which would have clamped the chunk
  // to the context.
  for (auto change : {+[](PlanningInputs& in) { in.prefill_chunk = 0; },
                      +[](PlanningInputs& in) { in.prefill_chunk = 0x80000000u; },
                      +[](PlanningInputs& in) { in.draft_tokens = 0x7FFFFFFFu; }}) {
    PlanningInputs bad = inputs;
    change(bad);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { compute_workspace_dimensions(bad, model.weights); }),
              "sequence workspace dimensions are invalid");
  }
}

// Rounds up to a multiple of 256: 0 stays 0, 1 and 256 give 256, and 257 gives 512.
std::uint64_t up(std::uint64_t bytes) { return (bytes + 255) / 256 * 256; }

TEST(SequencePlannerTest, WorkspaceFiguresOfOneAttentionLayer) {
  // One full-attention layer of the real geometry (H 2048, 16 query heads
  // over 2 KV heads of 256, BF16 weights), a 256-token domain, K 128, one
  // lane. Every region is a multiple of 256 bytes; each operation's
  // workspace sits at its place in its scope.
  ModelConfig config = testing::real_geometry_model();
  testing::set_layer_types(config.text, {kFullAttention});
  EngineOptions options = testing::valid_options();
  options.prefill_chunk = 128;
  const PlanningInputs inputs = make_planning_inputs(config, options, 256);
  LoadedModel model;
  model.config = config;
  model.frontend.public_token_count = 256;
  const ModelWeights weights = testing::shape_weights(model);
  const WorkspaceDimensions dims = compute_workspace_dimensions(inputs, weights);

  const AttentionMixerWeights& mixer = std::get<AttentionMixerWeights>(weights.layers[0].mixer);
  const Weight& output = mixer.output.weight;
  const Weight& head = weights.output_head.weight;
  const ops::AttentionHeadGeometry heads{256, 16, 2};
  // At 2 bytes a value, 4096 is the hidden width of 2048, 8192 the query width of 16 * 256 and
  // 1024 the KV width of 2 * 256. A column takes 22,528 bytes in the first group and 17,408 in the
  // second, both multiples of 256, so they need no rounding.
  const auto column = [](std::uint64_t t) {  // R1 and R2 per column
    return std::pair<std::uint64_t, std::uint64_t>{t * (4096 + 2 * 8192 + 2 * 1024),
                                                   t * (8192 + 1024 + 8192)};
  };
  // Gives the largest offset reached by a forward of lo to hi columns. Regions are sized at hi,
  // and an operation's workspace starts after the regions alive at that moment: the projection
  // runs before the second group exists, attention and output after both, the FFN beside one
  // hidden state, and the logits from the start.
  const auto forward_peak = [&](std::int32_t lo, std::int32_t hi) {
    const auto [r1, r2] = column(hi);
    const std::uint64_t projection =
        execution::attention_projection_workspace(mixer.input_projection, lo, hi);
    const std::uint64_t attention =
        ops::causal_softmax_attention_workspace(heads, 0, {1, inputs.max_context}, 1, lo, hi);
    const std::uint64_t out = ops::linear_add_workspace(output.qtype, output.rows, output.k,
                                                        ops::ActivationPolicy::A16Only, lo, hi);
    const std::uint64_t ffn = execution::ffn_workspace(weights.layers[0].ffn, lo, hi);
    const std::uint64_t logits =
        ops::linear_workspace(head.qtype, head.rows, head.k, ops::ActivationPolicy::A16Only, lo, hi);
    return std::max({r1 + up(projection), r1 + r2 + up(attention), r1 + r2 + up(out),
                     static_cast<std::uint64_t>(hi) * 4096 + up(ffn), up(logits)});
  };
  // Decode: the hidden column, the forward, then the sampling workspace; and
  // never below what the model execution's decode step carves.
  const ops::CausalAttentionExecutionEnvelope all{1, inputs.max_context};
  // Sampling reuses the space the forward has released, hence the inner maximum. For the prompt
  // chunk below, the fixed part is 512 + 512 + 524,288 = 525,312 bytes, and sampling is still
  // sized for a single row.
  EXPECT_EQ(dims.ordinary_decode,
            std::max(4096 + std::max(forward_peak(1, 1), up(ops::sampling_workspace(256, 1, 1))),
                     execution::ordinary_decode_workspace(weights, 0, 1, all)));
  // Prefill: ids, positions and hidden state of 128 tokens, then the same;
  // never below the model execution's prompt-chunk step.
  EXPECT_EQ(dims.prefill, std::max(512 + 512 + 128 * 4096 +
                                       std::max(forward_peak(1, 128), up(ops::sampling_workspace(256, 1, 1))),
                                   execution::text_prefill_workspace(weights, 0, 128, all)));
  EXPECT_EQ(dims.workspace_bytes, std::max(dims.prefill, dims.ordinary_decode));

  // The MTP prompt chunk keeps the chunk's token ids after the text forward
  // and adds the MTP layer over the chunk.
  model.config.mtp = true;
  PlanningInputs mtp = inputs;
  mtp.speculative_backend = 1;
  mtp.draft_tokens = 2;
  // The weights are shaped again because the configuration now has an MTP layer, which the earlier
  // ones were made without.
  const WorkspaceDimensions mtp_dims = compute_workspace_dimensions(mtp, testing::shape_weights(model));
  EXPECT_GE(mtp_dims.mtp_prefill, dims.prefill);
  EXPECT_GT(mtp_dims.mtp_decode, 0u);
  EXPECT_GE(mtp_dims.ordinary_decode, dims.ordinary_decode);
  EXPECT_EQ(mtp_dims.dflash_context + mtp_dims.dflash_decode, 0u);
}

TEST(SequencePlannerTest, WorkspaceOfOneGdnLayerHoldsEachOperation) {
  // One GDN layer of the real geometry with Q8 projections: every operation
  // of the prefill scope fits beside the regions carved before it.
  ModelConfig config = testing::real_geometry_model();
  testing::set_layer_types(config.text, {kLinearAttention});
  EngineOptions options = testing::valid_options();
  options.prefill_chunk = 128;
  LoadedModel model;
  model.config = config;
  model.frontend.public_token_count = 256;
  // Q8 is needed for this layer to be planned at all: the next test shows BF16 input projections
  // being refused.
  const ModelWeights weights = testing::shape_weights(model, QType::Q8_G32_FP16);
  const WorkspaceDimensions dims =
      compute_workspace_dimensions(make_planning_inputs(config, options, 256), weights);
  const GdnMixerWeights& mixer = std::get<GdnMixerWeights>(weights.layers[0].mixer);
  const std::uint64_t inputs = 512 + 512 + 128 * 4096;
  // [H], two FP32 [32] planes, then value, key, key, value widths of 4096,
  // 2048, 2048 and 4096 per column.
  const std::uint64_t gating_regions = 128 * (4096 + 2 * 128);
  // Two bytes a value over 128 columns: 256 * 12,288 = 3,145,728 bytes, and the convolution region
  // after it takes another 2,097,152.
  const std::uint64_t projections = 128 * 2 * (4096 + 2048 + 2048 + 4096);
  const std::uint64_t conv = 128 * 2 * 8192;
  // Each later prefill check keeps the earlier regions and adds those carved since. The last one
  // puts a further 128 * 2 * 4096 = 1,048,576 bytes ahead of the delta net's workspace.
  EXPECT_GE(dims.prefill, inputs + gating_regions + ops::gdn_gating_workspace(32, 2048, 1, 128));
  EXPECT_GE(dims.prefill, inputs + gating_regions + projections + conv +
                              execution::gdn_projection_workspace(mixer.input_projection, 1, 128));
  EXPECT_GE(dims.prefill, inputs + gating_regions + projections + conv + 128 * 2 * 4096 +
                              ops::gated_delta_net_workspace(16, 32, 1, 128));
  EXPECT_GE(dims.ordinary_decode, 4096 + execution::gdn_conv_snapshot_workspace(mixer.input_projection,
                                                                                {16, 128, 32, 128}, 1, 1, 1));
}

TEST(SequencePlannerTest, AnOperationThatRefusesTheModelRefusesThePlan) {
  // BF16 GDN input projections have no fused operation: no step could run
  // them, so the plan is refused with the operation's message.
  ModelConfig config = testing::real_geometry_model();
  testing::set_layer_types(config.text, {kLinearAttention});
  EngineOptions options = testing::valid_options();
  LoadedModel model;
  model.config = config;
  model.frontend.public_token_count = 256;
  ModelWeights weights = testing::shape_weights(model);
  // Replaces this one weight and leaves the rest as shaped. Its 12,288 rows are the widths 4096 +
  // 2048 + 2048 + 4096 of the previous test joined in one projection.
  std::get<GdnMixerWeights>(weights.layers[0].mixer).input_projection = testing::shape_weight(12288, 2048);
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { compute_workspace_dimensions(make_planning_inputs(config, options, 256), weights); }),
            "gdn_input_proj workspace: unsupported parent profile");
}

TEST(SequencePlannerTest, MaskedDraftContextFigures) {
  // Prompt-chunk context of one row, K 128, the draft attention's heads (32
  // query and 8 KV heads of 128: KV width 1024).
  struct Row {
    const char* name;
    std::uint8_t backend;
    std::optional<std::uint32_t> sliding_window;
    std::uint64_t expected;
  };
  const std::uint64_t column = 2 * 256;  // one BF16 column of width 256
  // The feature projection maps the two target layers' features (512) to H.
  const auto features = [](std::int32_t t) {
    return up(ops::linear_workspace(QType::BF16, 256, 512, ops::ActivationPolicy::A16Only, t, t));
  };
  // The feature projection and the step after it use the same scratch space, so the larger one
  // counts. For dflash the hidden copies take 2 * 128 * 512 = 131,072 bytes. A KV column of 1024
  // values is as wide as four hidden columns, so three regions take 3 * 128 * 2048 = 786,432
  // bytes.
  const Row rows[] = {
      {"dflash: two hidden copies, the feature projection, then three KV regions in scratch", 2, 2048u,
       2 * 128 * column + std::max(features(128), 3 * 128 * 4 * column)},
      {"dflash2: the window's kept rows (all 128), the feature projection and the materialisation workspace",
       3, 2048u,
       2 * 128 * column + std::max(features(128), up(ops::context_kv_materialize_workspace(1, 128, 128)))},
  };
  for (const Row& row : rows) {
    ModelConfig config = testing::tiny_model();
    config.draft = testing::masked_draft(row.backend == 3);
    config.draft->sliding_window = row.sliding_window;
    config.draft->num_attention_heads = 32;
    config.draft->num_key_value_heads = 8;
    EngineOptions options = testing::valid_options();
    options.prefill_chunk = 128;
    options.speculative_backend = row.backend;
    options.draft_tokens = 3;
    // The sparse acceptance of DFlash2 exists for the real vocabulary only.
    const PlanningInputs inputs = make_planning_inputs(config, options, row.backend == 3 ? 248077 : 500);
    LoadedModel model;
    model.config = config;
    // Taken from the inputs because the token domain differs between the rows, and the weights
    // must be shaped for the same one.
    model.frontend.public_token_count = inputs.public_token_count;
    const WorkspaceDimensions dims = compute_workspace_dimensions(inputs, testing::shape_weights(model));
    EXPECT_EQ(dims.dflash_context, row.expected) << row.name;
    EXPECT_GT(dims.dflash_decode, 0u) << row.name;
    EXPECT_EQ(dims.mtp_prefill + dims.mtp_decode, 0u) << row.name;
  }
  // A DFlash2 draft without a window keeps no context rows, but its sliding
  // layers have no attention: the plan is refused.
  ModelConfig config = testing::tiny_model();
  config.draft = testing::masked_draft(true);
  // An absent window gets the message that lists the supported sizes; the rows above pass with
  // 2048, which is one of the two.
  config.draft->sliding_window.reset();
  config.draft->num_attention_heads = 32;
  config.draft->num_key_value_heads = 8;
  EngineOptions options = testing::valid_options();
  options.speculative_backend = 3;
  options.draft_tokens = 3;
  LoadedModel model;
  model.config = config;
  model.frontend.public_token_count = 248077;
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              compute_workspace_dimensions(make_planning_inputs(config, options, 248077),
                                           testing::shape_weights(model));
            }),
            "sliding_window_attention workspace: supported windows are 2048 and 4096");
}

}  // namespace sequence_planner_test
}  // namespace
}  // namespace drelix::models::qwen3_5
