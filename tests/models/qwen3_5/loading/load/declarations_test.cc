/*
 * Checks which parameters a model declares when it is loaded, with their shapes, formats, Uses and
 * order. Golden text serves twice: it is parsed to build a synthetic artifact holding those
 * tensors, and its canonical form is compared with a rendering of what the declaration functions
 * registered. Text parameters are declared first because the MTP and DFlash declarations take the
 * text result as input. Further tests alter the artifact or the configuration and compare the
 * exact error message, covering fixed formats, activation divisors, expert counts and proposal
 * token IDs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "artifact/artifact_error.h"
#include "artifact/format_names.h"
#include "models/qwen3_5/loading/draft_declarations.h"
#include "synthetic_artifact.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::SyntheticArtifact;

// One line per declaration: name, shape, format ("any" or the fixed format),
// then the Use inputs.
struct Line {
  // The name is used both for the stored tensor and for its binding.
  std::string name;
  std::vector<std::uint64_t> shape;
  std::string format;
  std::vector<std::string> inputs;
};

// Turns a row such as "text/output_head 32,16 any text/final_hidden" into shape {32, 16}, format
// "any" and one input. Row order is kept, because the catalogue tests compare order as well.
std::vector<Line> parse_golden(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string row;
  while (std::getline(in, row)) {
    std::istringstream fields(row);
    Line line;
    std::string shape;
    // Skips rows with fewer than three fields, such as the empty first line that each raw string
    // literal starts with.
    if (!(fields >> line.name >> shape >> line.format)) continue;
    std::istringstream extents(shape);
    for (std::string extent; std::getline(extents, extent, ',');) line.shape.push_back(std::stoull(extent));
    for (std::string input; fields >> input;) line.inputs.push_back(input);
    lines.push_back(std::move(line));
  }
  return lines;
}

// Inverse of parse_golden with fixed spacing: one space between fields, commas inside the shape
// and a newline at the end. Both sides of a catalogue comparison pass through it.
std::string render(const Line& line) {
  std::string out = line.name + " ";
  for (std::size_t i = 0; i < line.shape.size(); ++i) out += (i ? "," : "") + std::to_string(line.shape[i]);
  out += " " + line.format;
  for (const std::string& input : line.inputs) out += " " + input;
  return out + "\n";
}

// "Any" parameters are stored as INT32, which no declaration fixes, so a
// declaration that fixed the format of one would fail to bind; fixed ones are
// stored in their format.
QType stored_format(const std::string& format) {
  if (format == "bf16") return QType::BF16;
  if (format == "fp32") return QType::FP32;
  return QType::INT32;
}

void fill(SyntheticArtifact& a, const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    // The empty braces pass no values, since the catalogue tests look only at names, shapes,
    // formats and Uses.
    a.tensor(line.name, stored_format(line.format), line.shape, {}, line.name);
    for (const std::string& input : line.inputs) a.writer().add_use(line.name, input, "AllowA8");
  }
}

// Renders the declarations in the order they were registered. The format column is read back from
// the stored tensor, not from the declaration, so equal text alone does not prove that a format is
// fixed; FixedFormatsAreEnforced covers that side.
std::string declared(const artifact::ArtifactReader& reader, const std::vector<ParameterDeclaration>& list) {
  std::string out;
  for (const ParameterDeclaration& d : list) {
    const auto& tensor = std::get<artifact::ArtifactTensor>(
        reader.directory().objects.at(d.binding.parts[0].object_index).item);
    // Undoes stored_format: only "any" rows are stored as INT32, so "int32" maps back to "any".
    Line line{d.binding.name, d.binding.logical_shape, tensor.format == "int32" ? "any" : tensor.format, {}};
    for (const UseSpec& use : d.uses) line.inputs.push_back(use.input);
    out += render(line);
  }
  return out;
}

// Small sizes whose products can be found in the golden shapes. Two heads of size 8 give 16 query
// rows, and one key/value head gives 8 key rows. The dense model has a gdn layer followed by an
// attention layer; the MoE model has a single attention layer.
TextConfig text_config(bool moe) {
  TextConfig t;
  t.variant = moe ? ModelVariant::kMoe : ModelVariant::kDense;
  t.hidden_size = 16;
  t.vocab_size = 32;
  t.layer_types = moe ? std::vector<std::int32_t>{kFullAttention} : std::vector<std::int32_t>{1, 0};
  // Derived from the list so that the layer count and the layer types cannot disagree.
  t.num_hidden_layers = static_cast<std::uint32_t>(t.layer_types.size());
  t.attention = AttentionConfig{2, 1, 8};
  if (!moe) t.gdn = GdnConfig{1, 4, 2, 4, 2};
  if (moe) {
    // Two experts give the router its 2 rows; 8 and 4 are the row counts of the expert and shared
    // gates.
    t.ffn = MoeFfn{2, 1, 8, 4};
  } else {
    t.ffn = DenseFfn{24};
  }
  return t;
}

// Draft head to go with the dense text model. Its two target layers, 0 and 1, are the two that
// model has, and their features side by side make the feature_projection input 2 * 16 = 32 wide.
DraftConfig draft_config(bool dflash2) {
  DraftConfig d;
  d.num_attention_heads = 2;
  d.num_key_value_heads = 1;
  d.head_dim = 8;
  d.intermediate_size = 12;
  d.num_hidden_layers = 1;
  d.layer_types = {kDraftFullAttention};
  d.target_layer_ids = {0, 1};
  // Only the dflash2 variant sets this, which makes the rows of kDFlash2Tail part of the
  // catalogue.
  if (dflash2) d.dflash2 = DFlash2Config{2, 8, 4, 4};
  return d;
}

// Rows stand in declaration order, so moving one breaks the comparison. Matrix shapes give output
// size before input size: mlp/up is 24,16 and mlp/down 16,24. HEAD marks where a draft head adds a
// second Use to the output head; tests without one remove it together with its leading space.
const char* const kDenseText = R"(
text/token_embedding 32,16 any
text/output_head 32,16 any text/final_hidden HEAD
text/final_norm 16 bf16
text/layers/0/input_norm 16 bf16
text/layers/0/post_attention_norm 16 bf16
text/layers/0/gdn/query 4,16 any text/layers/0/mixer_input
text/layers/0/gdn/key 4,16 any text/layers/0/mixer_input
text/layers/0/gdn/value 8,16 any text/layers/0/mixer_input
text/layers/0/gdn/z 8,16 any text/layers/0/mixer_input
text/layers/0/gdn/a_projection 2,16 any text/layers/0/mixer_input
text/layers/0/gdn/b_projection 2,16 any text/layers/0/mixer_input
text/layers/0/gdn/a_log 2 fp32
text/layers/0/gdn/dt_bias 2 fp32
text/layers/0/gdn/convolution 2,16 bf16
text/layers/0/gdn/norm 4 bf16
text/layers/0/gdn/output 16,8 any text/layers/0/gdn/gated_output
text/layers/0/mlp/gate 24,16 any text/layers/0/ffn_input
text/layers/0/mlp/up 24,16 any text/layers/0/ffn_input
text/layers/0/mlp/down 16,24 any text/layers/0/mlp/product
text/layers/1/input_norm 16 bf16
text/layers/1/post_attention_norm 16 bf16
text/layers/1/attention/query 16,16 any text/layers/1/mixer_input
text/layers/1/attention/key 8,16 any text/layers/1/mixer_input
text/layers/1/attention/gate 16,16 any text/layers/1/mixer_input
text/layers/1/attention/value 8,16 any text/layers/1/mixer_input
text/layers/1/attention/query_norm 8 bf16
text/layers/1/attention/key_norm 8 bf16
text/layers/1/attention/output 16,16 any text/layers/1/attention/gated_output
text/layers/1/mlp/gate 24,16 any text/layers/1/ffn_input
text/layers/1/mlp/up 24,16 any text/layers/1/ffn_input
text/layers/1/mlp/down 16,24 any text/layers/1/mlp/product
)";

// There are no mtp rows for an output head or token embedding because MTP shares the text ones.
// That is why text/output_head is read through two inputs here.
const char* const kMoeWithMtp = R"(
text/token_embedding 32,16 any
text/output_head 32,16 any text/final_hidden mtp/final_hidden
text/final_norm 16 bf16
text/layers/0/input_norm 16 bf16
text/layers/0/post_attention_norm 16 bf16
text/layers/0/attention/query 16,16 any text/layers/0/mixer_input
text/layers/0/attention/key 8,16 any text/layers/0/mixer_input
text/layers/0/attention/gate 16,16 any text/layers/0/mixer_input
text/layers/0/attention/value 8,16 any text/layers/0/mixer_input
text/layers/0/attention/query_norm 8 bf16
text/layers/0/attention/key_norm 8 bf16
text/layers/0/attention/output 16,16 any text/layers/0/attention/gated_output
text/layers/0/moe/router 2,16 any text/layers/0/ffn_input
text/layers/0/moe/shared_score 1,16 any text/layers/0/ffn_input
text/layers/0/moe/experts/0/gate 8,16 any text/layers/0/ffn_input
text/layers/0/moe/experts/0/up 8,16 any text/layers/0/ffn_input
text/layers/0/moe/experts/0/down 16,8 any text/layers/0/moe/experts/0/product
text/layers/0/moe/experts/1/gate 8,16 any text/layers/0/ffn_input
text/layers/0/moe/experts/1/up 8,16 any text/layers/0/ffn_input
text/layers/0/moe/experts/1/down 16,8 any text/layers/0/moe/experts/1/product
text/layers/0/moe/shared/gate 4,16 any text/layers/0/ffn_input
text/layers/0/moe/shared/up 4,16 any text/layers/0/ffn_input
text/layers/0/moe/shared/down 16,4 any text/layers/0/moe/shared/product
mtp/input_projection 16,32 any mtp/stem_input
mtp/embedding_norm 16 bf16
mtp/hidden_norm 16 bf16
mtp/final_norm 16 bf16
mtp/layers/0/input_norm 16 bf16
mtp/layers/0/post_attention_norm 16 bf16
mtp/layers/0/attention/query 16,16 any mtp/layers/0/mixer_input
mtp/layers/0/attention/key 8,16 any mtp/layers/0/mixer_input
mtp/layers/0/attention/gate 16,16 any mtp/layers/0/mixer_input
mtp/layers/0/attention/value 8,16 any mtp/layers/0/mixer_input
mtp/layers/0/attention/query_norm 8 bf16
mtp/layers/0/attention/key_norm 8 bf16
mtp/layers/0/attention/output 16,16 any mtp/layers/0/attention/gated_output
mtp/layers/0/moe/router 2,16 any mtp/layers/0/ffn_input
mtp/layers/0/moe/shared_score 1,16 any mtp/layers/0/ffn_input
mtp/layers/0/moe/experts/0/gate 8,16 any mtp/layers/0/ffn_input
mtp/layers/0/moe/experts/0/up 8,16 any mtp/layers/0/ffn_input
mtp/layers/0/moe/experts/0/down 16,8 any mtp/layers/0/moe/experts/0/product
mtp/layers/0/moe/experts/1/gate 8,16 any mtp/layers/0/ffn_input
mtp/layers/0/moe/experts/1/up 8,16 any mtp/layers/0/ffn_input
mtp/layers/0/moe/experts/1/down 16,8 any mtp/layers/0/moe/experts/1/product
mtp/layers/0/moe/shared/gate 4,16 any mtp/layers/0/ffn_input
mtp/layers/0/moe/shared/up 4,16 any mtp/layers/0/ffn_input
mtp/layers/0/moe/shared/down 16,4 any mtp/layers/0/moe/shared/product
)";

// The DFlash head: D is "dflash" or "dflash2".
const char* const kDraftHead = R"(
D/feature_projection 16,32 any D/target_features
D/context_norm 16 bf16
D/final_norm 16 bf16
D/layers/0/input_norm 16 bf16
D/layers/0/post_attention_norm 16 bf16
D/layers/0/attention/query 16,16 any D/layers/0/query_projection_input
D/layers/0/attention/key 8,16 any D/layers/0/query_projection_input
D/layers/0/attention/value 8,16 any D/layers/0/query_projection_input
D/layers/0/attention/context_key 8,16 any D/context_input
D/layers/0/attention/context_value 8,16 any D/context_input
D/layers/0/attention/query_norm 8 bf16
D/layers/0/attention/key_norm 8 bf16
D/layers/0/attention/output 16,16 any D/layers/0/attention_output
D/layers/0/mlp/gate 12,16 any D/layers/0/mlp_input
D/layers/0/mlp/up 12,16 any D/layers/0/mlp_input
D/layers/0/mlp/down 16,12 any D/layers/0/mlp_product
)";

// Appended after the common head for dflash2 only, so the prefix is written out instead of using
// the D placeholder. The codebooks have 32 rows, matching vocab_size.
const char* const kDFlash2Tail = R"(
dflash2/layers/0/attention_conv/base_kernel 2,2,16 bf16
dflash2/layers/0/attention_conv/kernel_projection 8,16 any dflash2/layers/0/attention_conv_input
dflash2/layers/0/mlp_conv/base_kernel 2,2,16 bf16
dflash2/layers/0/mlp_conv/kernel_projection 8,16 any dflash2/layers/0/mlp_conv_input
dflash2/candidate_selector/hidden_projection 4,16 any dflash2/final_hidden
dflash2/candidate_selector/predecessor_codebook 32,4 any
dflash2/candidate_selector/successor_codebook 32,4 any
)";

// The search resumes after the inserted text, so a replacement that contains the search string is
// not expanded again. The search string must not be empty, as that would match at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Keeps the rendered list next to the returned declaration structs, so a test can check both the
// catalogue and the indices that point into it. The optionals stay empty when the configuration
// has no such component.
struct Declared {
  std::string list;
  TextDeclarations text;
  std::optional<MtpDeclarations> mtp;
  std::optional<DFlashDeclarations> draft;
};

// Runs a whole declaration pass against an artifact built from the golden text. Errors are not
// caught here, so callers expecting one wrap the call in failure().
Declared declare_all(const std::string& golden, const ModelConfig& config, LoadOptions options) {
  const std::vector<Line> lines = parse_golden(golden);
  SyntheticArtifact a;
  fill(a, lines);
  auto reader = a.open();
  artifact::LoadSession session(*reader);
  ParameterDeclarationSet set(session);
  Declared out;
  out.text = declare_text_parameters(set, config, options);
  // Receives the text declarations so that it can refer to the embedding and output head already
  // declared there.
  if (config.mtp) out.mtp = declare_mtp_parameters(set, config, out.text);
  if (config.draft) {
    out.draft = declare_dflash_parameters(set, *config.draft, config, out.text,
                                          draft_component_name(options.speculative_backend));
  }
  // Rendered while the reader is still open, because the format column comes from its directory.
  out.list = declared(*reader, set.declarations());
  return out;
}

// Sends the golden text through the parser and renderer, so blank lines and spacing cannot cause a
// mismatch and the strings can be compared whole.
std::string canonical(const std::string& golden) {
  std::string out;
  for (const Line& line : parse_golden(golden)) out += render(line);
  return out;
}

TEST(ParameterDeclarations, DenseCatalogueIsGolden) {
  const std::string golden = replace_all(kDenseText, " HEAD", "");
  ModelConfig config{text_config(false), {}, false, {}};
  const Declared d = declare_all(golden, config, {});
  EXPECT_EQ(d.list, canonical(golden));
  ASSERT_EQ(d.text.layers.size(), 2u);
  // Layer types {1, 0} select variant alternative 1, the gdn mixer, for layer 0 and alternative 0,
  // attention, for layer 1.
  EXPECT_EQ(d.text.layers[0].mixer.index(), 1u);
  EXPECT_EQ(d.text.layers[1].mixer.index(), 0u);
  // Indices follow declaration order: the token embedding is 0 and the output head 1.
  EXPECT_EQ(d.text.output_head, 1u);
}

TEST(ParameterDeclarations, MoeWithMtpCatalogueIsGolden) {
  ModelConfig config{text_config(true), {}, true, {}};
  const Declared d = declare_all(kMoeWithMtp, config, LoadOptions{0, 0, 1, 0});
  EXPECT_EQ(d.list, canonical(kMoeWithMtp));
  EXPECT_EQ(std::get<1>(d.text.layers[0].ffn).experts.size(), 2u);
  ASSERT_TRUE(d.mtp);
  // Equal indices show that MTP reuses the text parameters; declaring them again would be refused
  // as a duplicate.
  EXPECT_EQ(d.mtp->output_head, d.text.output_head);
  EXPECT_EQ(d.mtp->token_embedding, d.text.token_embedding);
  EXPECT_EQ(d.mtp->layer.mixer.index(), 0u);
}

TEST(ParameterDeclarations, DFlashCataloguesAreGolden) {
  for (const bool dflash2 : {false, true}) {
    const std::string d = dflash2 ? "dflash2" : "dflash";
    SCOPED_TRACE(d);
    // For dflash, the HEAD mark becomes "dflash/final_hidden" and "D/final_norm" becomes
    // "dflash/final_norm". The draft rows follow the text rows because they are declared later.
    const std::string golden = replace_all(kDenseText, "HEAD", d + "/final_hidden") +
                               replace_all(kDraftHead, "D/", d + "/") + (dflash2 ? kDFlash2Tail : "");
    ModelConfig config{text_config(false), {}, false, draft_config(dflash2)};
    const Declared out =
        declare_all(golden, config, LoadOptions{0, 0, static_cast<std::uint8_t>(dflash2 ? 3 : 2), 0});
    EXPECT_EQ(out.list, canonical(golden));
    ASSERT_TRUE(out.draft);
    // The selector and the convolutions must be present for dflash2 and absent for dflash, whose
    // golden text has no rows for them.
    EXPECT_EQ(out.draft->selector.has_value(), dflash2);
    EXPECT_EQ(out.draft->layers[0].attention_conv.has_value(), dflash2);
  }
}

// Returns the error text so that a test can compare it exactly. Only ArtifactError is caught;
// another exception type escapes and fails the test. A call that does not throw gives
// "<accepted>", which differs from the expected messages.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const artifact::ArtifactError& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(ParameterDeclarations, FixedFormatsAreEnforced) {
  const std::string golden = replace_all(kDenseText, " HEAD", "");
  ModelConfig config{text_config(false), {}, false, {}};
  // The names cover both fixed formats, with fp32 represented by gdn/a_log, and both mixer types.
  for (const char* name : {"text/final_norm", "text/layers/0/gdn/a_log", "text/layers/0/gdn/convolution",
                           "text/layers/1/attention/key_norm"}) {
    std::vector<Line> lines = parse_golden(golden);
    for (Line& line : lines) {
      // Relabelling as "any" makes fill() store this one tensor as INT32 while its name, shape and
      // Uses stay valid, so only the format can cause the refusal.
      if (line.name == name) line.format = "any";
    }
    std::string edited;
    for (const Line& line : lines) edited += render(line);
    EXPECT_EQ(failure([&] { declare_all(edited, config, {}); }),
              std::string(name) + ": representation does not match its mathematical value type");
  }
}

// Uses with policies and auxiliaries, one parameter "w" read through "in".
TEST(ParameterDeclarations, UsesCarryPoliciesAndDivisors) {
  // Each row gives the Use's policy, the role name of its auxiliary, the divisor stored in tensor
  // "d" and the expected outcome. Rejection covers zero, negative, infinite and NaN divisors, an
  // unknown role and a Use without a policy.
  struct Case {
    std::optional<std::string> policy;
    std::string role;
    float divisor;
    const char* message;  // null: accepted
  } cases[] = {
      {"AllowA4", "activation_input_divisor", 2.5f, nullptr},
      {"AllowA4", "activation_input_divisor", 1e-40f, nullptr},  // subnormal
      {"AllowA4", "activation_input_divisor", 0.0f, "w@in: activation divisor must be positive finite FP32"},
      {"AllowA4", "activation_input_divisor", -1.0f, "w@in: activation divisor must be positive finite FP32"},
      {"AllowA4", "activation_input_divisor", INFINITY,
       "w@in: activation divisor must be positive finite FP32"},
      {"AllowA4", "activation_input_divisor", NAN, "w@in: activation divisor must be positive finite FP32"},
      {"AllowA4", "activation_divisor", 2.0f, "w@in: unknown auxiliary activation_divisor"},
      {std::nullopt, "", 0.0f, "w@in: missing activation policy"},
  };
  for (const Case& c : cases) {
    SyntheticArtifact a;
    a.tensor("w", QType::BF16, {2, 4}, {}, "w");
    a.tensor("d", QType::FP32, {1}, {c.divisor});
    std::optional<nlohmann::json> aux;
    // Builds {"activation_input_divisor": {"object": "d"}}, which links the role to the tensor
    // holding the divisor. An empty role leaves the Use without auxiliaries.
    if (!c.role.empty()) aux = nlohmann::json{{c.role, {{"object", "d"}}}};
    a.writer().add_use("w", "in", c.policy, aux);
    // Present in the artifact but not requested by the declare() calls below, so looking it up
    // later must fail.
    a.writer().add_use("w", "unused", "A16Only");
    auto reader = a.open();
    artifact::LoadSession session(*reader);
    ParameterDeclarationSet set(session);
    if (c.message) {
      EXPECT_EQ(failure([&] { set.declare("w", {2, 4}, {"in"}, std::nullopt); }), c.message);
      continue;
    }
    const ParameterIndex w = set.declare("w", {2, 4}, {"in"}, std::nullopt);
    const UseSpec& use = set.declarations()[w].uses.at(0);
    EXPECT_EQ(use.policy, ActivationPolicy::AllowA4);
    // Compared exactly: the subnormal 1e-40 must arrive unchanged and not be flushed to zero.
    EXPECT_EQ(use.activation_divisor, c.divisor);
    EXPECT_EQ(set.find_use(w, "in").use, 0u);
    EXPECT_EQ(failure([&] { set.find_use(w, "unused"); }), "w: unresolved Use unused");
    // The shape {9} is wrong as well, so the duplicate message shows that the name is checked
    // before the shape.
    EXPECT_EQ(failure([&] { set.declare("w", {9}, {}, std::nullopt); }),
              "w: duplicate model parameter declaration");
    // The refused duplicate must not have added an entry.
    EXPECT_EQ(set.declarations().size(), 1u);
    // Index 7 lies beyond the single declaration. This is an out_of_range error and not an
    // ArtifactError, so failure() would not catch it.
    EXPECT_THROW(set.find_use(7, "in"), std::out_of_range);
  }
}

TEST(ParameterDeclarations, HostileExpertCountIsRefusedByCoverage) {
  std::string golden = kMoeWithMtp;
  // Cuts the text before the first MTP row. The remaining mention of MTP, the second input of the
  // output head, is removed in the call below.
  golden = golden.substr(0, golden.find("mtp/input_projection"));
  TextConfig text = text_config(true);
  // The artifact's router still has 2 rows, so a configured count of 4294967295 cannot match it.
  std::get<MoeFfn>(text.ffn).num_experts = 0xFFFFFFFFu;
  ModelConfig config{text, {}, false, {}};
  // The router's coverage refuses the count before any list is sized by it.
  EXPECT_EQ(failure([&] { declare_all(replace_all(golden, " mtp/final_hidden", ""), config, {}); }),
            "text/layers/0/moe/router: logical shape differs from Binding coverage");
}

}  // namespace
}  // namespace drelix::models::qwen3_5

namespace drelix::models::qwen3_5 {
namespace {

// Checks a proposal head with fewer rows than the vocabulary, where token_ids gives the public
// token of each row. IDs must be unique and lie from 0 up to public_tokens - 1. That limit is
// separate from vocab_size: ID 5 is refused with 5 public tokens although the vocabulary has 32.
TEST(ParameterDeclarations, IndexedProposalHeadReadsUniquePublicTokenIds) {
  struct Case {
    std::vector<std::int32_t> ids;
    std::uint32_t public_tokens;
    const char* message;  // null: accepted
  } cases[] = {
      {{4, 0, 2}, 5, nullptr},
      {{0, 1, 2, 3, 4}, 5, nullptr},  // rows equal to the public domain
      {{0, 5, 1}, 5, "proposal token IDs must be unique and in the public domain"},
      {{1, -1, 2}, 5, "proposal token IDs must be unique and in the public domain"},
      {{1, 1, 2}, 5, "proposal token IDs must be unique and in the public domain"},
      {{0, 1, 2}, 2, "proposal rows exceed the output domain"},
  };
  // The draft configuration is plain dflash, matching the "dflash/final_hidden" input that the
  // head is read through.
  ModelConfig config{text_config(false), {}, false, draft_config(false)};
  for (const Case& c : cases) {
    SyntheticArtifact a;
    const std::uint64_t rows = c.ids.size();
    // One row per listed ID and 16 columns, the hidden size of the text model.
    a.tensor("proposal/head", QType::BF16, {rows, 16}, {}, "proposal/head");
    a.writer().add_use("proposal/head", "dflash/final_hidden", "A16Only");
    a.int32("proposal/token_ids", c.ids, "proposal/token_ids");
    auto reader = a.open();
    artifact::LoadSession session(*reader);
    ParameterDeclarationSet set(session);
    const artifact::Proposal proposal{artifact::ProposalDomain::kIndexed, rows};
    if (c.message) {
      // In the last case ID 2 is also outside a domain of 2, so the expected row count message
      // shows that 3 rows against 2 tokens is checked before the IDs.
      EXPECT_EQ(failure([&] {
                  declare_proposal_head(set, proposal, config, LoadOptions{0, 0, 2, 1}, c.public_tokens);
                }),
                c.message);
      continue;
    }
    const ProposalHeadDeclarations p =
        declare_proposal_head(set, proposal, config, LoadOptions{0, 0, 2, 1}, c.public_tokens);
    EXPECT_EQ(p.rows, rows);
    // The IDs keep their stored order, such as 4, 0, 2, because position i names the token of head
    // row i; sorting them would break that link.
    EXPECT_EQ(p.token_id_values, c.ids);
    ASSERT_TRUE(p.token_ids);
    EXPECT_EQ(set.declarations()[*p.token_ids].binding.name, "proposal/token_ids");
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
