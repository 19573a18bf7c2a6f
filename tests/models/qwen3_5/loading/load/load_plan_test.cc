/*
 * Checks how a model load is planned, using artifacts written to a temporary directory: which
 * proposal heads a selection accepts, and which message a refusal carries. plan_failure turns the
 * outcome of planning into a string, so refusals and successes are compared in the same way. One
 * test goes on to a full load, because it compares the identity digest of an artifact with that of
 * a copy whose objects write_reversed stored in the opposite order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "artifact/artifact_error.h"
#include "artifact_writer/artifact_writer.h"
#include "artifact/format_names.h"
#include "artifact_writer/tensor_encoders.h"
#include "load_support.h"
#include "models/qwen3_5/loading/model_identity.h"
#include "support/temp_dir.h"
#include "test_models/test_model.h"

namespace drelix::models::qwen3_5 {
namespace {

// Returns the message of the ArtifactError, or "<planned>" on success. The file is opened outside
// the try block, so an artifact that cannot be opened ends the test with an exception instead of
// passing for a planning failure.
std::string plan_failure(const std::filesystem::path& path, LoadOptions options) {
  auto reader = artifact::open_artifact(path);
  try {
    plan_model_load(*reader, options, testing::load_test_frontend);
  } catch (const artifact::ArtifactError& e) {
    return e.what();
  }
  return "<planned>";
}

// Writes the artifact again with its objects in reverse order (same
// encodings, bindings and uses).
void write_reversed(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto reader = artifact::open_artifact(from);
  const artifact::Directory& d = reader->directory();
  tools::ArtifactWriter w;
  // The decrement sits in the condition because h is unsigned: three objects give 2, 1, 0, and an
  // empty directory skips the body.
  for (std::uint64_t h = d.objects.size(); h-- > 0;) {
    const artifact::ArtifactObject& object = d.objects[h];
    std::vector<std::byte> bytes = reader->read_object(h);
    if (const auto* tensor = std::get_if<artifact::ArtifactTensor>(&object.item)) {
      w.add_tensor(object.id, artifact::parse_qtype(tensor->format),
                   artifact::parse_weight_layout(tensor->layout), tensor->shape, std::move(bytes));
    } else {
      // The length is passed explicitly, so a resource that contains zero bytes is copied whole.
      w.add_resource(object.id, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  for (const auto& [id, component] : d.components) {
    std::map<std::string, std::string> resources;
    // A handle is a position in the source directory, which the reversal changes. Resources and
    // parts are therefore carried over by object id.
    for (const auto& [role, handle] : component.resources) resources[role] = d.objects[handle].id;
    w.set_component(id, *component.config, component.target, resources);
  }
  for (const auto& [name, binding] : d.bindings) {
    std::vector<tools::PartRange> parts;
    for (const artifact::Part& p : binding.parts)
      parts.push_back({d.objects[p.object_index].id, p.begin, p.end});
    // Whole-object bindings are written back as such and not as a part that happens to span the
    // object, so the copy keeps the same kind of binding.
    if (binding.whole_object) {
      w.bind_object(name, parts[0].object);
    } else {
      w.bind_parts(name, parts);
    }
  }
  // Indexed by the numeric value of the policy, so the names must stay in the order of the
  // enumerators.
  static const char* const kPolicies[] = {"A16Only", "AllowA8", "AllowA4"};
  for (const auto& [key, use] : d.uses) {
    w.add_use(use.parameter, use.input, std::string(kPolicies[static_cast<int>(*use.activation_policy)]));
  }
  w.metadata() = *d.metadata;
  w.write(to, {});
}

TEST(LoadPlan, IdentityIgnoresObjectOrder) {
  drelix::testing::TempDir dir;
  const auto path = dir.path() / "tiny.drelix";
  tools::write_test_model(path, {});
  write_reversed(path, dir.path() / "reversed.drelix");
  CudaDevice device(0);
  auto a = testing::load_model(path, device);
  auto b = testing::load_model(dir.path() / "reversed.drelix", device);
  // Proves that the reversal really moved an object. Without it, equal digests could come from two
  // files with the same order.
  EXPECT_NE(a.reader->directory().object_index.at("text/token_embedding"),
            b.reader->directory().object_index.at("text/token_embedding"));
  EXPECT_EQ(make_model_identity_digest(*b.model), make_model_identity_digest(*a.model));
}

TEST(LoadPlan, ProposalHeadSelectionAndModelStrings) {
  drelix::testing::TempDir dir;
  const auto path = dir.path() / "mtp.drelix";
  tools::TestModelOptions options;
  options.model = "tiny-mtp";
  tools::ArtifactWriter writer = tools::build_test_model(options);
  // Empty objects are set explicitly, which is why the plan is expected to report "{}" for both
  // below.
  writer.metadata() = nlohmann::json::object();
  writer.provenance() = nlohmann::json::object();
  writer.write(path, {});

  // The last option asks for the optimized proposal head, which this artifact does not contain.
  EXPECT_EQ(plan_failure(path, LoadOptions{0, 0, 1, 1}), "selected proposal head is absent from artifact");
  auto reader = artifact::open_artifact(path);
  // Causal scoring never loads the proposal head; the full head loads.
  for (const LoadOptions selection : {LoadOptions{1, 0, 0, 1}, LoadOptions{0, 0, 1, 0}}) {
    // The first selection also sets the last option to 1 but is a scoring load, so the absent head
    // does not matter. Both plans come from the same reader; planning does not use it up.
    auto plan = plan_model_load(*reader, selection, testing::load_test_frontend);
    EXPECT_FALSE(plan->proposal);
    EXPECT_EQ(plan->model_name, "Qwen3_5ForCausalLM");
    EXPECT_EQ(plan->metadata_json, "{}");
    EXPECT_EQ(plan->provenance_json, "{}");
    EXPECT_EQ(plan->entry_id, reader->entry_id());
    EXPECT_EQ(plan->frontend.public_token_count, 387u);
  }
}

// An optimized proposal head over fewer tokens than the DFlash2 selector keeps
// is refused when the plan selects it; a head as wide as the selector loads.
TEST(LoadPlan, DFlash2RefusesAProposalDomainNarrowerThanItsSelector) {
  drelix::testing::TempDir dir;
  tools::TestModelOptions options;
  options.model = "tiny-dflash2";
  const tools::ArtifactWriter base = tools::build_test_model(options);
  const nlohmann::json text = base.directory(dir.path() / "base.drelix", {})["components"]["text"];
  // The width is taken from the generated config, so the added head fits the model without
  // repeating its size here.
  const std::uint64_t hidden = text["config"]["hidden_size"].get<std::uint64_t>();
  const auto with_proposal = [&](std::uint64_t rows) {
    // Each call starts from a fresh copy of the base, so the 16-row artifact does not also contain
    // the tensors of the 15-row one.
    tools::ArtifactWriter w = base;
    std::vector<float> head(rows * hidden, 0.25f);
    const std::vector<std::uint64_t> head_shape{rows, hidden};
    w.add_tensor("proposal/head", QType::BF16, WeightLayout::Direct, head_shape,
                 tools::encode_tensor(QType::BF16, WeightLayout::Direct, head_shape, head));
    std::vector<std::int32_t> ids(rows);
    // Row i of the head stands for token i, so the ids are distinct and start at 0.
    for (std::uint64_t i = 0; i < rows; ++i) ids[i] = static_cast<std::int32_t>(i);
    std::vector<std::byte> id_bytes(rows * sizeof(std::int32_t));
    std::memcpy(id_bytes.data(), ids.data(), id_bytes.size());
    w.add_tensor("proposal/token_ids", QType::INT32, WeightLayout::Direct, {rows}, std::move(id_bytes));
    w.bind_object("proposal/head", "proposal/head");
    w.bind_object("proposal/token_ids", "proposal/token_ids");
    w.add_use("proposal/head", "dflash2/final_hidden", "A16Only");
    std::map<std::string, std::string> resources;
    for (const auto& [role, id] : text["resources"].items()) resources[role] = id.get<std::string>();
    // Sets the text component again with its own config and resources, this time with a
    // description of the proposal domain. Its row count has to match the head and the id table.
    w.set_component("text", text["config"], {}, resources,
                    nlohmann::json{{"domain", "indexed"}, {"rows", rows}});
    const auto path = dir.path() / ("rows" + std::to_string(rows) + ".drelix");
    w.write(path, {});
    return path;
  };
  const LoadOptions dflash2_optimized{0, 0, 3, 1};
  // 15 and 16 rows lie on either side of the limit: one below the selector's count is refused, and
  // the exact count is enough.
  EXPECT_EQ(plan_failure(with_proposal(15), dflash2_optimized),
            "proposal domain is smaller than DFlash2 selector_top_k");
  EXPECT_EQ(plan_failure(with_proposal(16), dflash2_optimized), "<planned>");
}

// A tensor whose recorded size is smaller than its encoding needs is refused
// before any plane of it could be addressed.
TEST(LoadPlan, TruncatedQ5ObjectIsRefused) {
  drelix::testing::TempDir dir;
  const auto path = dir.path() / "q5.drelix";
  tools::TestModelOptions options;
  options.matrix_format = QType::Q5_G64_FP16;
  tools::write_test_model(path, options);
  std::uint64_t bytes = 0;
  {
    auto reader = artifact::open_artifact(path);
    const auto handle = reader->directory().object_index.at("text/layers/0/mlp/down");
    ASSERT_EQ(reader->encoding(handle).qtype, QType::Q5_G64_FP16);
    // The size is read through a reader in its own scope, which is closed before the file is
    // rewritten.
    bytes = reader->directory().object(handle).bytes();
  }
  std::string file;
  {
    std::ifstream in(path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The directory entry of the object: same digit count, one byte less.
  const std::string id = "\"id\":\"text/layers/0/mlp/down\"";
  const auto entry = file.find(id);
  ASSERT_NE(entry, std::string::npos);
  // Steps back from the id to the opening brace of its entry, because the size field may stand
  // before or after the id.
  const auto begin = file.rfind('{', entry);
  const std::string from = "\"bytes\":" + std::to_string(bytes);
  const auto at = file.find(from, begin);
  // The size must be found before the entry closes, or it would belong to another object. A failed
  // search gives npos, the largest value, and fails here too.
  ASSERT_LT(at, file.find('}', entry));
  const std::string to = "\"bytes\":" + std::to_string(bytes - 1);
  // The replacement must not move any later byte. Going from 1000 to 999, for example, would
  // shorten the text and shift everything behind it.
  ASSERT_EQ(from.size(), to.size());
  file.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  EXPECT_EQ(plan_failure(path, {}),
            "text/layers/0/mlp/down: encoded size or object alignment differs from layout");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
