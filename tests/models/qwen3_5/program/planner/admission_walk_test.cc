// The admission walk: under the cuda backend's exact shape admission, every
// geometry and format combination the backend admits is planned at every
// token count its Program can issue, so every operation of every step is
// asked, through its own sizer, whether a route exists for it: prompt
// chunks of 1 to the largest chunk, decode rounds of 1 to 8 lanes, the
// verification and proposal widths of every draft window times the lane
// counts, and the vision encoder's patch counts. Admission and planning
// only: no kernel runs. The weights are formed by the loader's native-form
// builders from shaped parent objects (admitted_models.h). Also: a model an
// operation refuses is refused when its plan is sized, with the operation's
// message, and geometry B's two-parent gating when its weights are built.
//
// The native forms the combinations take (the input projections as the
// loader admits them; the walk's models use every cell but the refused):
// clang-format off
// | projection      | geometry | one parent                             | two parents                        |
// |-----------------|----------|----------------------------------------|------------------------------------|
// | attention input | A        | NVFP4, FP8 or BF16 [14336, 5120]       | Q4 [7168, 5120] + Q5 [7168, 5120]  |
// | attention input | B        | Q8 [9216, 2048]                        | refused                            |
// | GDN input       | A        | NVFP4 or FP8 [16384, 5120]             | Q4 [4096, 5120] + Q5 [12288, 5120] |
// | GDN input       | B        | Q8 [12288, 2048]                       | refused                            |
// | GDN gating      | A        | BF16 [96, 5120]                        | BF16 [48, 5120] + BF16 [48, 5120]  |
// | GDN gating      | B        | BF16 [64, 2048]                        | refused                            |
// | routed experts  | B        | Q4 gate/up with Q5 or Q6 down; Q8 both |                                    |
// clang-format on
//
// The combinations walked (admitted_models(), in order):
// - the four A text formats (NVFP4; FP8; Q4/Q5 paired inputs; BF16
//   attention input) and A NVFP4 with the two-parent gating;
// - B Q8 dense; B sparse MoE with each routed bank pair (Q4/Q5, Q4/Q6,
//   Q8/Q8);
// - each KV element type (BF16, INT8, FP8, NVFP4, K8V4) at A NVFP4 and B Q8
//   (BF16 elsewhere), and at the MTP heads of A NVFP4 and B sparse MoE;
// - a Q8 MTP head on each of the four A text formats (dense: with the
//   separate query, key, gate and value projections) and on B sparse MoE
//   (its own experts); the reduced Q4 proposal head (--lm-head-draft) of
//   131072 rows on A NVFP4 with MTP and on B sparse MoE with MTP;
// - DFlash at B Q8; DFlash2 at A NVFP4 with NVFP4 and with Q8 layers;
// - the vision encoder at B Q8 and A NVFP4;
// - the causal-scoring plan at A NVFP4, A Q4/Q5 and B sparse MoE.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "admitted_models.h"
#include "core/arena.h"
#include "core/shape_admission.h"
#include "device/runtime.h"
#include "models/qwen3_5/execution/vision_workspace_plan.h"
#include "models/qwen3_5/program/sequence_workspace.h"
#include "ops/attn_input_proj/attn_input_proj.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv.h"
#include "ops/linear/linear_test_support.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::AdmittedModel;

// The largest prompt chunk walked one token count at a time: eight times
// the default chunk (1024), past the last band edge of every route below
// 8192 tokens (the largest is 2112); longer chunks are walked at the edges
// below (the largest band edge of any table is 131072).
constexpr std::uint32_t kWalkedChunk = 8192;
constexpr std::uint32_t kChunkEdges[] = {16384, 32768, 32769, 65536, 131072, 131073, 262144};

struct ExactAdmission {
  ExactAdmission() { set_kernel_shape_admission(ShapeAdmission::Exact); }
  ~ExactAdmission() { set_kernel_shape_admission(ShapeAdmission::Structural); }
  ExactAdmission(const ExactAdmission&) = delete;
  ExactAdmission& operator=(const ExactAdmission&) = delete;
};

PlanningInputs inputs_of(const AdmittedModel& m, std::uint32_t lanes, std::uint32_t chunk,
                         std::uint32_t draft) {
  EngineOptions options = testing::valid_options();
  options.max_context = 262144;
  options.kv_capacity = {KvCapacityMode::Explicit, 262144, 0};
  options.max_concurrency = lanes;
  options.prefill_chunk = chunk;
  options.speculative_backend = m.speculative_backend;
  options.draft_tokens = draft;
  options.vision = false;  // the encoder is walked on its own below
  options.kv_dtype = m.kv_dtype;
  options.lm_head_draft = m.proposal_head;
  if (m.scoring) options.purpose = EnginePurpose::CausalScoring;
  PlanningInputs in = make_planning_inputs(m.loaded->config, options, m.loaded->frontend.public_token_count);
  in.model = m.loaded.get();
  return in;
}

// Sizes one plan; a refusal fails the walk with the combination, the
// counts and the operation's message.
bool sizes(const AdmittedModel& m, const PlanningInputs& in) {
  try {
    compute_workspace_dimensions(in, m.weights);
    return true;
  } catch (const std::exception& e) {
    ADD_FAILURE() << m.name << ": lanes " << in.lanes << ", chunk " << in.prefill_chunk << ", drafts "
                  << in.draft_tokens << ": " << e.what();
    return false;
  }
}

// The draft layer's operations that have no sizer (the fused QKV
// projection) or whose sizer does not see the weight (DFlash2: the grouped
// convolution's prepare and its adds after the attention and the MLP):
// their entries, at every window of 2 to 16 tokens and 1 to 8 lanes, over
// weights of the layer's formats at fake device addresses, with the work
// captured and never run.
bool walk_draft_entries(const AdmittedModel& m) {
  const DraftLayerWeights& layer = m.weights.draft->layers.front();
  const auto weight = [](const NativeProjectionWeight& w) {
    return linear_test::fake_weight(w.weight.qtype, w.weight.rows, w.weight.k);
  };
  const bool dflash2 = m.speculative_backend == 3;
  const std::int32_t h = static_cast<std::int32_t>(m.loaded->config.text.hidden_size);
  const linear_test::FakeWeight qkv = weight(layer.qkv), output = weight(layer.output),
                                down = weight(layer.mlp.down),
                                kernel =
                                    weight(dflash2 ? layer.attention_conv->kernel_projection : layer.qkv);
  DeviceArena arena(std::max(ops::dynamic_grouped_conv_prepare_workspace(2, 16, 1, 8),
                             ops::linear_dynamic_grouped_conv_add_workspace(4096, 2, 16, 1, 8)));
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  // Disjoint fake device ranges of 256 MiB.
  const auto at = [](int i) { return 0x400000000000ull + static_cast<std::uint64_t>(i) * 0x10000000ull; };
  bool complete = true;
  for (std::int32_t w = 2; w <= 16 && complete; ++w) {
    for (std::int32_t b = 1; b <= 8 && complete; ++b) {
      const std::int32_t t = w * b;
      const Tensor residual(at(0), DType::BF16, {5120, w, b}), prepared(at(1), DType::BF16, {5120, w, b});
      const Tensor base(at(2), DType::BF16, {5120, 2, 2}), delta(at(3), DType::BF16, {320, 2, w, b});
      const Tensor norm(at(4), DType::BF16, {5120});
      try {
        linear_test::captured_work(stream, [&] {
          ops::attn_input_proj(Tensor(at(1), DType::BF16, {h, t}), qkv.weight,
                               Tensor(at(5), DType::BF16, {4096, t}), Tensor(at(6), DType::BF16, {1024, t}),
                               Tensor(at(7), DType::BF16, {1024, t}), stream);
          if (!dflash2) return;
          ops::dynamic_grouped_conv_prepare(residual, norm, 1e-6f, base, kernel.weight, prepared, delta,
                                            arena, stream);
          ops::linear_dynamic_grouped_conv_add(Tensor(at(8), DType::BF16, {4096, w, b}), output.weight, base,
                                               delta, residual, arena, stream);
          ops::linear_dynamic_grouped_conv_add(Tensor(at(9), DType::BF16, {17408, w, b}), down.weight, base,
                                               delta, residual, arena, stream);
        });
      } catch (const std::exception& e) {
        ADD_FAILURE() << m.name << ": draft layer at W " << w << ", B " << b << ": " << e.what();
        complete = false;
      }
    }
  }
  cudaStreamDestroy(stream);
  return complete;
}

// Every count of one combination; false at its first refusal.
bool walk(const AdmittedModel& m) {
  // Decode and speculative rounds: 1 to 8 lanes (each plan sizes every
  // batch size up to its lanes) at every draft window.
  // A scoring plan issues prompt chunks alone.
  const std::uint32_t first_draft = m.speculative_backend == 0 ? 0 : 1;
  for (std::uint32_t d = first_draft; d <= m.max_draft_tokens && !m.scoring; ++d) {
    if (!sizes(m, inputs_of(m, 8, 1, d))) return false;
  }
  // Prompt chunks (each plan sizes the chunks of 1 to its length), one lane.
  for (std::uint32_t k = 2; k <= kWalkedChunk; ++k) {
    if (!sizes(m, inputs_of(m, 1, k, first_draft))) return false;
  }
  for (const std::uint32_t k : kChunkEdges) {
    if (!sizes(m, inputs_of(m, 1, k, first_draft))) return false;
  }
  if (m.speculative_backend >= 2 && !walk_draft_entries(m)) return false;
  if (m.vision) {
    // Every item of 1 to 16384 merged tokens (4 patches each).
    const VisionConfig& config = *m.loaded->config.vision;
    for (std::uint64_t v = 1; v <= kVisionPlanTokens; ++v) {
      try {
        execution::plan_vision_workspace(config, *m.weights.vision, 4 * v, v, 256);
      } catch (const std::exception& e) {
        ADD_FAILURE() << m.name << ": vision item of " << v << " tokens: " << e.what();
        return false;
      }
    }
  }
  return true;
}

TEST(AdmissionWalk, EveryAdmittedCombinationHasARouteAtEveryCount) {
  const ExactAdmission exact;
  for (const AdmittedModel& m : testing::admitted_models()) {
    const auto start = std::chrono::steady_clock::now();
    const bool complete = walk(m);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-34s %s in %.2f s\n", m.name.c_str(), complete ? "walked" : "refused", seconds);
  }
}

// The models an operation refuses start no engine: the plan's sizing
// raises the operation's own refusal.
TEST(AdmissionWalk, AModelAnOperationRefusesIsRefusedWhenItsPlanIsSized) {
  const ExactAdmission exact;
  struct Case {
    const char* name;
    void (*change)(AdmittedModel&);
    const char* message;
  } cases[] = {
      {"geometry A NVFP4 with a Q4 dense down projection",
       [](AdmittedModel& m) {
         for (TextLayerWeights& layer : m.weights.layers)
           std::get<DenseFfnWeights>(layer.ffn).down = testing::shaped(testing::kQ4, 5120, 17408);
       },
       "q4 linear_add: unsupported shape or token extent"},
      {"a Q8 DFlash2 candidate selector",
       [](AdmittedModel& m) { testing::add_draft(m, true, testing::kNvfp4, testing::kQ8); },
       "q8 linear: unsupported shape"},
      // A dense model's MTP head projects its keys and values apart, with
      // Q8 pair weights of 1024 rows: geometry B's are 512.
      {"a Q8 MTP head on dense geometry B",
       [](AdmittedModel& m) {
         m = testing::admitted("B Q8", testing::kBQ8, false);
         testing::add_mtp(m);
       },
       "linear_pair: invalid first weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmittedModel m = testing::admitted("A NVFP4", testing::kANvfp4, true);
    c.change(m);
    try {
      compute_workspace_dimensions(inputs_of(m, 1, 1024, m.speculative_backend == 0 ? 0 : 4), m.weights);
      ADD_FAILURE() << "sized";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Geometry B's GDN gating has one form, a combined parent: the weights of
// a model that splits it are refused when they are built.
TEST(AdmissionWalk, GeometryBRefusesTwoParentGatingWhenItsWeightsAreBuilt) {
  const ExactAdmission exact;
  try {
    testing::admitted("B Q8 with two-parent gating", testing::kBQ8, false, false, {}, true);
    ADD_FAILURE() << "built";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "GDN control: this geometry requires a combined parent");
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
