/*
 * Binds the weights of a small generated model and checks both the refusals and the bound result.
 * Each test writes the model into a temporary directory and loads it on device 0 before calling
 * bind_model_weights. The first test edits the LoadedModel between those two steps, so its errors
 * come from binding and not from reading the artifact. The second leaves the model alone and
 * compares bound addresses and sizes with the parameters they came from.
 */
#include <gtest/gtest.h>

#include <functional>

#include "load_support.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "support/temp_dir.h"
#include "test_models/test_model.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace weight_binding_test {

// Linear search that returns the first match. A name that is not found throws std::logic_error,
// which the test's handler for std::invalid_argument does not catch, so a mistyped name cannot
// pass for a binding refusal.
ParameterIndex index_of(const LoadedModel& model, const std::string& name) {
  for (ParameterIndex i = 0; i < model.parameters.size(); ++i) {
    if (model.parameters[i].name == name) return i;
  }
  throw std::logic_error("no parameter " + name);
}

// Each case breaks a freshly loaded tiny model and names the message binding
// reports, with its prefixes nested as written.
TEST(WeightBinding, FailuresCarryTheirLayerAndParameterPrefixes) {
  drelix::testing::TempDir dir;
  const auto path = dir.path() / "tiny.drelix";
  tools::write_test_model(path, {});
  CudaDevice device(0);
  using Edit = std::function<void(LoadedModel&)>;
  // Builds an edit that replaces the logical shape and leaves the regions and the uploaded bytes
  // as they were. Name and shape are captured by value because the edit runs after this call has
  // returned.
  const auto shape = [](const std::string& name, std::vector<std::uint64_t> s) -> Edit {
    return [=](LoadedModel& m) { m.parameters[index_of(m, name)].view.shape = s; };
  };
  struct Case {
    Edit edit;
    const char* message;
  } cases[] = {
      {shape("text/layers/3/input_norm", {1, 1, 1, 1, 256}),
       "text/layers/3: text/layers/3/input_norm: direct parameter exceeds Tensor rank"},
      {shape("text/final_norm", {2147483648ull}), "text/final_norm: direct parameter exceeds Tensor extent"},
      {shape("text/layers/2/mlp/gate", {256, 512}),
       "text/layers/2: text/layers/2/mlp/gate: SwiGLU gate and up geometry differs"},
      // With both the FFN and the mixer broken, the FFN is reported.
      {[&](LoadedModel& m) {
         // Each shape(...) call returns an edit, which is applied to m at once, so both faults are
         // present before binding starts.
         shape("text/layers/1/mlp/gate", {256, 512})(m);
         shape("text/layers/1/gdn/a_projection", {2, 512})(m);
       },
       "text/layers/1: text/layers/1/mlp/gate: SwiGLU gate and up geometry differs"},
      {shape("text/layers/1/gdn/a_projection", {2, 512}),
       "text/layers/1: GDN control: unsupported A/B geometry"},
      {shape("text/output_head", {512, 257}),
       "text/output_head: projection regions do not cover its logical matrix"},
      {[](LoadedModel& m) {
         // The address belongs to the parent object behind the region, which is reached as const,
         // hence the cast. This refusal carries no layer or parameter prefix.
         const auto& region = m.parameters[index_of(m, "text/token_embedding")].view.regions[0];
         const_cast<ResidentWeightObject*>(region.parent)->device_address = 0;
       },
       "native Weight requires a resident logical matrix"},
      {[](LoadedModel& m) { m.parameters[index_of(m, "text/layers/0/gdn/output")].uses.clear(); },
       "text/layers/0: weight input requires an explicit mathematical use"},
  };
  for (const Case& c : cases) {
    // Edits damage the model in memory, so each case loads it again from the same file.
    auto loaded = testing::load_model(path, device);
    c.edit(*loaded.model);
    try {
      bind_model_weights(*loaded.model);
      ADD_FAILURE() << "bound: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(WeightBinding, BlockIOfTheDeclarationsIsLayerI) {
  drelix::testing::TempDir dir;
  const auto path = dir.path() / "tiny.drelix";
  tools::TestModelOptions options;
  options.matrix_format = QType::Q8_G32_FP16;
  tools::write_test_model(path, options);
  CudaDevice device(0);
  auto loaded = testing::load_model(path, device);
  const LoadedModel& model = *loaded.model;
  const ModelWeights weights = bind_model_weights(model);
  ASSERT_EQ(weights.layers.size(), model.text.layers.size());
  for (std::size_t i = 0; i < weights.layers.size(); ++i) {
    // input_norm is an index into model.parameters, not a weight. Comparing device addresses shows
    // that entry i was bound from layer i's own declaration and not from a neighbour's.
    const ParameterIndex norm = model.text.layers[i].input_norm;
    EXPECT_EQ(weights.layers[i].input_norm.data,
              model.parameters[norm].view.regions[0].parent->device_address)
        << i;
  }
  // A quantised projection's window is rows times the parent's code-plane row bytes.
  const auto& gdn = std::get<GdnMixerWeights>(weights.layers[0].mixer);
  const Weight& projection = std::get<NativeProjectionWeight>(gdn.input_projection).weight;
  const auto& parent = model.parameters[std::get<1>(model.text.layers[0].mixer).query].view.regions[0].parent;
  // Rows are widened to 64 bits before the multiplication so that the product is not computed in a
  // narrower type.
  EXPECT_EQ(weights.layers[0].prefetch.bytes,
            std::uint64_t(projection.rows) * parent->encoding.low_row_bytes);
  EXPECT_EQ(std::get<DenseFfnWeights>(weights.layers[0].ffn).gate_up.weight.rows, 1024);
}

}  // namespace weight_binding_test
}  // namespace
}  // namespace drelix::models::qwen3_5
