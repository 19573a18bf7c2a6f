// Sparse-MoE binding of one text block over a hand-made artifact with two
// experts (structural admission: the shapes are small).
#include <gtest/gtest.h>

#include "models/qwen3_5/loading/model_weights.h"
#include "synthetic_artifact.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace moe_binding_test {

using testing::SyntheticArtifact;

// The three widths differ so that a bank with swapped rows and columns cannot match by chance:
// hidden size 16, expert width 8, shared-expert width 4.
constexpr std::uint64_t kH = 16, kIm = 8, kIs = 4;

// The stacked parents carry short ids of their own, while parameters are reached through bound
// names under text/layers/0/. Row order within each parent matters, because binding asks for each
// bank as one contiguous region.
void write_block(SyntheticArtifact& a) {
  auto& w = a.writer();
  const std::string p = "text/layers/0/", m = p + "moe/", in = p + "ffn_input";
  // Creates one parent whose row count is the sum of its members, then binds each member to the
  // next slice and records its activation input. Ranges count elements, not bytes: in qkgv the key
  // follows 16 query rows of 16 columns, so it covers elements 256 to 384.
  const auto stacked = [&](const std::string& id, std::uint64_t columns,
                           const std::vector<std::tuple<std::string, std::uint64_t, std::string>>& members) {
    std::uint64_t rows = 0;
    for (const auto& member : members) rows += std::get<1>(member);
    a.tensor(id, QType::BF16, {rows, columns});
    std::uint64_t at = 0;
    for (const auto& [name, n, input] : members) {
      w.bind_parts(name, {{id, at * columns, (at + n) * columns}});
      w.add_use(name, input, "AllowA4");
      at += n;
    }
  };
  const auto direct = [&](const std::string& name, std::uint64_t n) {
    a.tensor(name, QType::BF16, {n}, {}, name);
  };
  direct(p + "input_norm", kH);
  direct(p + "post_attention_norm", kH);
  // Gives 16 + 8 + 16 + 8 = 48 rows, the count behind the prefetch size checked below: 48 * 2 * 16
  // = 1536 bytes.
  stacked("qkgv", kH,
          {{p + "attention/query", 16, p + "mixer_input"},
           {p + "attention/key", 8, p + "mixer_input"},
           {p + "attention/gate", 16, p + "mixer_input"},
           {p + "attention/value", 8, p + "mixer_input"}});
  direct(p + "attention/query_norm", 8);
  direct(p + "attention/key_norm", 8);
  stacked("output", 16, {{p + "attention/output", kH, p + "attention/gated_output"}});
  stacked("router", kH, {{m + "router", 2, in}, {m + "shared_score", 1, in}});
  // Gate and up of one expert sit next to each other before the next expert starts, giving 4 * 8 =
  // 32 rows. The down projections need a parent of their own because they have 8 columns instead
  // of 16.
  stacked("experts", kH,
          {{m + "experts/0/gate", kIm, in},
           {m + "experts/0/up", kIm, in},
           {m + "experts/1/gate", kIm, in},
           {m + "experts/1/up", kIm, in}});
  stacked("downs", kIm,
          {{m + "experts/0/down", kH, m + "experts/0/product"},
           {m + "experts/1/down", kH, m + "experts/1/product"}});
  stacked("shared", kH, {{m + "shared/gate", kIs, in}, {m + "shared/up", kIs, in}});
  stacked("shared_down", kIs, {{m + "shared/down", kH, m + "shared/product"}});
}

struct Block {
  std::unique_ptr<artifact::ArtifactReader> reader;
  LoadedModel model;
  TextBlockDeclarations declarations;
};

// Runs the whole loading path up to, but not including, binding, so a test can expect a failure
// from binding alone.
void load(Block& out, std::uint32_t experts_per_token, const CudaDevice& device) {
  SyntheticArtifact a;
  write_block(a);
  out.reader = a.open();
  TextConfig& text = out.model.config.text;
  text.variant = ModelVariant::kMoe;
  text.hidden_size = kH;
  // Must agree with write_block: 2 * 8 = 16 query rows and 1 * 8 = 8 key rows.
  text.attention = AttentionConfig{2, 1, 8};
  text.ffn = MoeFfn{2, experts_per_token, kIm, kIs};
  artifact::LoadSession session(*out.reader);
  ParameterDeclarationSet set(session);
  out.declarations = declare_text_block(set, text, "text/layers/0/", kFullAttention);
  std::vector<ParameterDeclaration> list = set.take_declarations();
  artifact::MaterializationPlan plan = session.plan_placement();
  MaterializedWeights weights = upload_weights(*out.reader, plan, device, nullptr);
  // The objects have to be in the model before the next step, which resolves the declarations
  // against out.model.objects.
  out.model.objects = std::move(weights.objects);
  out.model.arena = std::move(weights.arena);
  out.model.parameters = materialize_parameters(list, out.model.objects);
}

TEST(SparseMoeBinding, ExpertsStackIntoTheFiveBanks) {
  CudaDevice device(0);
  Block b;
  // Eight per token is accepted although the artifact holds two experts.
  load(b, 8, device);
  const TextLayerWeights layer = bind_text_layer(BindingContext{&b.model}, b.declarations);
  const auto& moe = std::get<ops::SparseMoeWeights>(layer.ffn);
  // Two router rows plus the one shared_score row.
  EXPECT_EQ(moe.router_shared_gate.rows, 3);
  EXPECT_EQ(moe.routed_gate_up.rows, 4 * static_cast<std::int32_t>(kIm));
  EXPECT_EQ(moe.routed_down.rows, 2 * static_cast<std::int32_t>(kH));
  EXPECT_EQ(moe.shared_gate_up.rows, 2 * static_cast<std::int32_t>(kIs));
  EXPECT_EQ(moe.shared_down.k, static_cast<std::int32_t>(kIs));
  // The prefetch window of a BF16 projection: rows x 2K bytes.
  EXPECT_EQ(layer.prefetch.bytes, 48u * 2 * kH);
}

TEST(SparseMoeBinding, OnlyTopEightRoutingIsImplemented) {
  CudaDevice device(0);
  Block b;
  // Loading with 6 must succeed, as it stands outside the try block; the value is refused at
  // binding.
  load(b, 6, device);
  try {
    // with_prefix puts the layer path and a colon in front of the message, which is why the
    // expected text starts with it.
    with_prefix("text/layers/0", [&] { return bind_text_layer(BindingContext{&b.model}, b.declarations); });
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "text/layers/0: SparseMoe implements top-8 routing");
  }
}

}  // namespace moe_binding_test
}  // namespace
}  // namespace drelix::models::qwen3_5
