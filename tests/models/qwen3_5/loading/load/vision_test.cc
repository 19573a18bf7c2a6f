// Vision-encoder declarations and binding over a hand-made artifact.
#include <gtest/gtest.h>

#include "artifact/artifact_error.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "synthetic_artifact.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace vision_test {

using testing::SyntheticArtifact;

constexpr std::uint64_t kHw = 8, kIw = 16, kP = 24, kG = 4, kM = 32, kH = 16;

// These values must agree with catalogue(), whose shapes are compared with the declared ones. The
// text hidden size is set too because the last merger projection, vision/merger/fc2, has kH output
// rows.
ModelConfig vision_model() {
  ModelConfig config;
  config.text.hidden_size = kH;
  config.vision = VisionConfig{1, kHw, kIw, 2, 2, 2, 2, kG, 2};
  return config;
}

// An entry with an empty input is one that is not a projection: fill() records no use for it, and
// the first test expects none after loading.
struct Param {
  std::string name;
  std::vector<std::uint64_t> shape;
  bool fixed;
  std::string input;
};

// The catalogue in declaration order.
std::vector<Param> catalogue() {
  // Tests compare entries by index, so this order is part of the expectation and a new parameter
  // has to go in at its declared position.
  const std::string q = "vision/layers/0/";
  return {{"vision/patch_embedding", {kHw, kP}, false, "vision/patch_input"},
          {"vision/patch_embedding_bias", {kHw}, true, ""},
          {"vision/position_embedding", {kG, kHw}, true, ""},
          {q + "norm1_weight", {kHw}, true, ""},
          {q + "norm1_bias", {kHw}, true, ""},
          {q + "norm2_weight", {kHw}, true, ""},
          {q + "norm2_bias", {kHw}, true, ""},
          {q + "attention/query", {kHw, kHw}, false, q + "attention_input"},
          {q + "attention/key", {kHw, kHw}, false, q + "attention_input"},
          {q + "attention/value", {kHw, kHw}, false, q + "attention_input"},
          {q + "attention/query_bias", {kHw}, true, ""},
          {q + "attention/key_bias", {kHw}, true, ""},
          {q + "attention/value_bias", {kHw}, true, ""},
          {q + "attention/output", {kHw, kHw}, false, q + "attention_output"},
          {q + "attention/output_bias", {kHw}, true, ""},
          {q + "mlp/fc1", {kIw, kHw}, false, q + "mlp_input"},
          {q + "mlp/fc1_bias", {kIw}, true, ""},
          {q + "mlp/fc2", {kHw, kIw}, false, q + "mlp_activation"},
          {q + "mlp/fc2_bias", {kHw}, true, ""},
          {"vision/merger/norm_weight", {kHw}, true, ""},
          {"vision/merger/norm_bias", {kHw}, true, ""},
          {"vision/merger/fc1", {kM, kM}, false, "vision/merger/input"},
          {"vision/merger/fc1_bias", {kM}, true, ""},
          {"vision/merger/fc2", {kH, kM}, false, "vision/merger/activation"},
          {"vision/merger/fc2_bias", {kH}, true, ""}};
}

// Every parameter in BF16. With `stacked`, query/key/value share one parent
// and so do their biases.
void fill(SyntheticArtifact& a, bool stacked) {
  const std::string q = "vision/layers/0/attention/";
  for (const Param& p : catalogue()) {
    // The prefix match also catches the names ending in _bias, so six parameters are left for the
    // shared parents.
    const bool bank = stacked && (p.name.starts_with(q + "query") || p.name.starts_with(q + "key") ||
                                  p.name.starts_with(q + "value"));
    // A banked parameter still gets its own tensor in the artifact, but unbound; its name is bound
    // below to a slice of the shared parent instead. Its use is recorded in either case.
    a.tensor(p.name, QType::BF16, p.shape, {}, bank ? "" : p.name);
    if (!p.input.empty()) a.writer().add_use(p.name, p.input, "A16Only");
  }
  if (!stacked) return;
  a.tensor("qkv", QType::BF16, {3 * kHw, kHw});
  a.tensor("qkv_bias", QType::BF16, {3 * kHw});
  const char* names[] = {"query", "key", "value"};
  for (std::uint64_t i = 0; i < 3; ++i) {
    // Ranges count elements. For key, i is 1, so the weight covers 64 to 128 of the 24 by 8 parent
    // and the bias covers 8 to 16 of its 24 values.
    a.writer().bind_parts(q + names[i], {{"qkv", i * kHw * kHw, (i + 1) * kHw * kHw}});
    a.writer().bind_parts(q + names[i] + "_bias", {{"qkv_bias", i * kHw, (i + 1) * kHw}});
  }
}

struct Bound {
  std::unique_ptr<artifact::ArtifactReader> reader;
  LoadedModel model;
};

// Takes the artifact from the caller, so its scratch directory lives on while the reader in out is
// in use. Binding is left to the tests.
void load(SyntheticArtifact& a, Bound& out, const CudaDevice& device) {
  out.reader = a.open();
  artifact::LoadSession session(*out.reader);
  ParameterDeclarationSet set(session);
  // The configuration comes first because the declarations on the next line are derived from it.
  out.model.config = vision_model();
  out.model.vision = declare_vision_parameters(set, *out.model.config.vision, out.model.config);
  std::vector<ParameterDeclaration> declarations = set.take_declarations();
  artifact::MaterializationPlan plan = session.plan_placement();
  MaterializedWeights weights = upload_weights(*out.reader, plan, device, nullptr);
  // materialize_parameters works on out.model.objects, so the uploaded objects must be moved in
  // before it runs.
  out.model.objects = std::move(weights.objects);
  out.model.arena = std::move(weights.arena);
  out.model.parameters = materialize_parameters(declarations, out.model.objects);
}

TEST(VisionWeights, CatalogueIsDeclaredInOrderAndBinds) {
  SyntheticArtifact a;
  fill(a, true);
  CudaDevice device(0);
  Bound bound;
  load(a, bound, device);
  const std::vector<Param> expected = catalogue();
  // An ASSERT, since the loop below indexes both lists and must not run when their lengths differ.
  ASSERT_EQ(bound.model.parameters.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(bound.model.parameters[i].name, expected[i].name);
    EXPECT_EQ(bound.model.parameters[i].view.shape, expected[i].shape) << expected[i].name;
    EXPECT_EQ(bound.model.parameters[i].uses.size(), expected[i].input.empty() ? 0u : 1u) << expected[i].name;
  }
  const VisionWeights w = bind_vision(BindingContext{&bound.model}, *bound.model.vision);
  ASSERT_EQ(w.layers.size(), 1u);
  // Query, key and value bind as one weight of 3 * 8 = 24 rows, and their biases as one vector of
  // 24 values.
  EXPECT_EQ(w.layers[0].qkv.weight.rows, 3 * kHw);
  EXPECT_EQ(w.layers[0].qkv_bias.ne[0], 3 * kHw);
  EXPECT_EQ(w.merger_fc2.weight.rows, kH);
}

TEST(VisionWeights, SeparateBiasesAreRefusedUnderTheVisionPrefixes) {
  SyntheticArtifact a;
  // Without stacking, query, key and value and their biases each have a parent of their own.
  // Loading accepts this; only binding needs the biases side by side.
  fill(a, false);
  CudaDevice device(0);
  Bound bound;
  load(a, bound, device);
  try {
    // The call adds the outer "vision: " and binding itself adds the layer path, so the expected
    // text checks that nested prefixes appear from the outside in.
    with_prefix("vision", [&] { return bind_vision(BindingContext{&bound.model}, *bound.model.vision); });
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "vision: vision/layers/0: Vision QKV bias: this fixed call requires a contiguous bias bank");
  }
}

}  // namespace vision_test
}  // namespace
}  // namespace drelix::models::qwen3_5
