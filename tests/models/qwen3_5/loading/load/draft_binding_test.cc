// DFlash2 draft-head binding over a hand-made artifact (structural admission:
// the shapes are small).
#include <gtest/gtest.h>

#include "models/qwen3_5/loading/model_weights.h"
#include "synthetic_artifact.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::SyntheticArtifact;

// Members are destroyed in reverse order of declaration, so the model is released before the
// reader from which it was filled.
struct DraftModel {
  std::unique_ptr<artifact::ArtifactReader> reader;
  LoadedModel model;
};

// Every shape here has to agree with the config that load() sets: width 16, 32 vocabulary rows, an
// intermediate size of 12 and one layer. If one side changes alone, the declarations no longer fit
// the directory.
void write_draft(SyntheticArtifact& a) {
  auto& w = a.writer();
  const auto matrix = [&](const std::string& name, std::vector<std::uint64_t> shape,
                          const std::string& input) {
    // The last argument also binds the whole tensor under its own name. An empty input leaves the
    // parameter without a Use, as for the norms, the base kernels and the codebooks.
    a.tensor(name, QType::BF16, shape, {}, name);
    if (!input.empty()) w.add_use(name, input, "AllowA8");
  };
  const std::string p = "dflash2/layers/0/";
  matrix("text/output_head", {32, 16}, "dflash2/final_hidden");
  matrix("dflash2/feature_projection", {16, 32}, "dflash2/target_features");
  matrix("dflash2/context_norm", {16}, "");
  matrix("dflash2/final_norm", {16}, "");
  matrix(p + "input_norm", {16}, "");
  matrix(p + "post_attention_norm", {16}, "");
  a.tensor("qkv", QType::BF16, {32, 16});
  // With 2 heads, 1 key/value head and head_dim 8, the query takes 2 * 8 = 16 rows and key and
  // value 8 each, which fills the 32 rows of qkv.
  const std::pair<const char*, std::uint64_t> rows[] = {{"query", 16}, {"key", 8}, {"value", 8}};
  std::uint64_t at = 0;
  for (const auto& [name, n] : rows) {
    // Part bounds count elements, not rows, hence the factor of 16 columns: query is [0, 256), key
    // [256, 384) and value [384, 512).
    w.bind_parts(p + "attention/" + name, {{"qkv", at * 16, (at + n) * 16}});
    w.add_use(p + "attention/" + name, p + "query_projection_input", "AllowA8");
    at += n;
  }
  matrix(p + "attention/context_key", {8, 16}, "dflash2/context_input");
  matrix(p + "attention/context_value", {8, 16}, "dflash2/context_input");
  matrix(p + "attention/query_norm", {8}, "");
  matrix(p + "attention/key_norm", {8}, "");
  matrix(p + "attention/output", {16, 16}, p + "attention_output");
  a.tensor("gate_up", QType::BF16, {24, 16});
  // Gate and up share one parent of 24 rows: gate covers elements 0 to 192 and up covers 192 to
  // 384.
  w.bind_parts(p + "mlp/gate", {{"gate_up", 0, 12 * 16}});
  w.bind_parts(p + "mlp/up", {{"gate_up", 12 * 16, 24 * 16}});
  w.add_use(p + "mlp/gate", p + "mlp_input", "AllowA8");
  w.add_use(p + "mlp/up", p + "mlp_input", "AllowA8");
  matrix(p + "mlp/down", {16, 12}, p + "mlp_product");
  for (const std::string conv : {"attention_conv", "mlp_conv"}) {
    matrix(p + conv + "/base_kernel", {2, 2, 16}, "");
    matrix(p + conv + "/kernel_projection", {8, 16}, p + conv + "_input");
  }
  matrix("dflash2/candidate_selector/hidden_projection", {4, 16}, "dflash2/final_hidden");
  matrix("dflash2/candidate_selector/predecessor_codebook", {32, 4}, "");
  matrix("dflash2/candidate_selector/successor_codebook", {32, 4}, "");
}

// Runs the load by hand instead of through plan_model_load, so that an artifact holding little
// more than the draft head is enough. The config is filled first because the declarations are
// derived from it.
void load(DraftModel& out, const CudaDevice& device) {
  SyntheticArtifact a;
  write_draft(a);
  out.reader = a.open();
  ModelConfig& config = out.model.config;
  config.text.hidden_size = 16;
  config.text.vocab_size = 32;
  DraftConfig draft;
  draft.num_attention_heads = 2;
  draft.num_key_value_heads = 1;
  draft.head_dim = 8;
  draft.intermediate_size = 12;
  draft.num_hidden_layers = 1;
  draft.target_layer_ids = {0, 1};
  draft.dflash2 = DFlash2Config{2, 8, 4, 4};
  config.draft = draft;
  out.model.options = LoadOptions{0, 0, 3, 0};

  artifact::LoadSession session(*out.reader);
  ParameterDeclarationSet set(session);
  TextDeclarations text;
  // The draft declarations receive the output head through text, so it must be declared before
  // them.
  text.output_head = set.declare("text/output_head", {32, 16}, {"dflash2/final_hidden"}, std::nullopt);
  DFlashDeclarations declarations = declare_dflash_parameters(set, draft, config, text, "dflash2");
  declarations.final_hidden_use = set.find_use(declarations.output_head, "dflash2/final_hidden");
  out.model.draft = std::move(declarations);
  // The declarations are kept aside until the upload is done, because a parameter can only be
  // materialized over objects that exist.
  std::vector<ParameterDeclaration> list = set.take_declarations();
  artifact::MaterializationPlan plan = session.plan_placement();
  MaterializedWeights weights = upload_weights(*out.reader, plan, device, nullptr);
  out.model.objects = std::move(weights.objects);
  out.model.arena = std::move(weights.arena);
  // Uses the vector that the model now owns; weights.objects has been moved from by this point.
  out.model.parameters = materialize_parameters(list, out.model.objects);
}

// Throws on an unknown name, so a misspelt test case cannot end in editing the wrong parameter.
ParameterIndex index_of(const LoadedModel& model, const std::string& name) {
  for (ParameterIndex i = 0; i < model.parameters.size(); ++i) {
    if (model.parameters[i].name == name) return i;
  }
  throw std::logic_error("no parameter " + name);
}

TEST(DraftWeights, Dflash2HeadBindsWithItsConvolutionsAndSelector) {
  CudaDevice device(0);
  DraftModel d;
  load(d, device);
  const DraftWeights w = bind_draft(BindingContext{&d.model}, *d.model.draft);
  ASSERT_EQ(w.layers.size(), 1u);
  // The three parts bind as one stacked projection: 16 + 8 + 8 rows.
  EXPECT_EQ(w.layers[0].qkv.weight.rows, 32);
  EXPECT_EQ(w.layers[0].qkv.policy, ActivationPolicy::AllowA8);
  EXPECT_EQ(w.layers[0].mlp.gate_up.weight.rows, 24);
  ASSERT_TRUE(w.layers[0].attention_conv && w.layers[0].mlp_conv);
  // The tensor lists its extents in reverse: the shape {2, 2, 16} gives ne[0] = 16 and ne[2] = 2.
  EXPECT_EQ(w.layers[0].mlp_conv->base_kernel.ne[0], 16);
  EXPECT_EQ(w.layers[0].mlp_conv->base_kernel.ne[2], 2);
  ASSERT_TRUE(w.selector);
  // The codebook was written without a Use, and its policy is then A16Only.
  EXPECT_EQ(w.selector->successor_codebook.policy, ActivationPolicy::A16Only);
  EXPECT_EQ(w.output_head.weight.rows, 32);
}

TEST(DraftWeights, FailuresCarryTheLayerAndCodebookPrefixes) {
  CudaDevice device(0);
  struct Case {
    const char* parameter;
    std::vector<std::uint64_t> shape;
    // The shapes break one rule each: five dimensions although the count is still 8, 32 * 5 = 160
    // elements over a coverage of 128, and an extent one past the largest signed 32-bit value.
    const char* message;
  } cases[] = {
      {"dflash2/layers/0/attention/key_norm",
       {1, 1, 1, 1, 8},
       "dflash2/layers/0: dflash2/layers/0/attention/key_norm: direct parameter exceeds Tensor rank"},
      {"dflash2/candidate_selector/predecessor_codebook",
       {32, 5},
       "dflash2/candidate_selector/predecessor_codebook: projection regions do not cover its logical matrix"},
      {"dflash2/final_norm", {2147483648ull}, "dflash2/final_norm: direct parameter exceeds Tensor extent"},
  };
  for (const Case& c : cases) {
    DraftModel d;
    // The model is loaded again for each case, since the edit below would otherwise carry over
    // into the next one.
    load(d, device);
    // The shape is changed only after loading, so the load's own checks have passed and the
    // refusal has to come from bind_draft.
    d.model.parameters[index_of(d.model, c.parameter)].view.shape = c.shape;
    try {
      bind_draft(BindingContext{&d.model}, *d.model.draft);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
