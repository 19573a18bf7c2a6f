// The numpy reference forward pass (reference_forward.py) is an oracle for
// the engine's text forward. These tests check it without the engine: its
// weight decoders against the artifact writer's encodings (decoded by the
// engine's reference row decoders), its internal checks (KV codec, attention,
// delta rule, rotary embedding), and its runs over the generated test models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "artifact/format_names.h"
#include "artifact_writer/artifact_writer.h"
#include "artifact_writer/tensor_encoders.h"
#include "core/weight_view.h"
#include "ops/linear/reference/weight_rows.h"
#include "reference_oracle.h"
#include "support/temp_dir.h"
#include "support/test_model_cache.h"
#include "test_models/test_model.h"
#include "test_paths.h"

namespace drelix {
namespace {

const std::string kScripts = std::string(DRELIX_SOURCE_DIR) + "/tests/models/qwen3_5/reference/";

// Runs the venv's python on a script of this directory; returns its exit
// status and standard output (standard error joins it when `merge_errors`).
std::pair<int, std::string> run_python(const std::string& arguments, bool merge_errors = true) {
  const std::string command =
      std::string(DRELIX_VENV_PYTHON) + " " + kScripts + arguments + (merge_errors ? " 2>&1" : "");
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  return {::pclose(pipe), output};
}

// The cached test models of `models` (name, matrix format), each path after
// a space.
std::string model_paths(const std::vector<std::pair<std::string, QType>>& models) {
  std::string paths;
  for (const auto& [model, format] : models) {
    tools::TestModelOptions options;
    options.model = model;
    options.matrix_format = format;
    paths += " " + testing::cached_test_model(options).string();
  }
  return paths;
}

// The values the engine's reference decoders read from an encoded matrix.
std::vector<float> engine_decoding(QType q, const std::vector<std::uint64_t>& shape,
                                   const std::vector<std::byte>& bytes) {
  ResidentWeightObject object;
  object.encoding = WeightEncoding(q, tools::stored_layout(q), shape);
  object.device_address = reinterpret_cast<std::uint64_t>(bytes.data());
  if (q == QType::NVFP4)
    std::memcpy(&object.weight_divisor, bytes.data() + object.encoding.divisor_offset, 4);
  WeightView view;
  view.shape = shape;
  view.regions.push_back({&object, 0, object.encoding.elements});
  const Weight weight = make_native_weight(view, 1.0f);
  std::vector<float> values(object.encoding.elements);
  for (std::uint64_t row = 0; row < shape[0]; ++row) {
    ops::reference::dequantize_weight_row(weight, static_cast<std::int64_t>(row),
                                          values.data() + row * shape[1]);
  }
  return values;
}

TEST(ReferenceForward, DecodesEveryWeightFormatAsTheEngineDoes) {
  struct Case {
    QType qtype;
    std::vector<std::uint64_t> shape;
  };
  // Odd widths exercise the 128-column padding of the row-split formats.
  const std::vector<Case> cases = {
      {QType::Q4_G64_FP16, {3, 100}}, {QType::Q5_G64_FP16, {2, 200}}, {QType::Q6_G64_FP16, {5, 130}},
      {QType::Q8_G32_FP16, {4, 129}}, {QType::FP8, {3, 10}},          {QType::NVFP4, {256, 128}},
      {QType::BF16, {7, 5}},          {QType::FP32, {2, 3, 4}},
  };
  tools::ArtifactWriter writer;
  writer.set_component("text", nlohmann::json::object());
  nlohmann::json expected = nlohmann::json::object();
  std::uint64_t seed = 12345;
  for (const Case& c : cases) {
    std::uint64_t count = 1;
    for (auto extent : c.shape) count *= extent;
    std::vector<float> values(count);
    for (float& v : values) {  // a spread of magnitudes, with exact zeros
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const double unit = static_cast<double>(seed >> 11) * 0x1.0p-53;
      v = (seed % 17 == 0) ? 0.0f : static_cast<float>((2.0 * unit - 1.0) * std::exp2(int(seed % 7) - 3));
    }
    const auto bytes = tools::encode_tensor(c.qtype, tools::stored_layout(c.qtype), c.shape, values);
    const std::string id = std::string(artifact::qtype_name(c.qtype));
    writer.add_tensor(id, c.qtype, tools::stored_layout(c.qtype), c.shape, bytes);
    writer.bind_object(id, id);
    expected[id] = {{"decoded", c.qtype == QType::FP32 ? values : engine_decoding(c.qtype, c.shape, bytes)},
                    {"original", values}};
  }
  testing::TempDir dir;
  tools::WriteOptions options;
  options.part_payload_bytes = 4096;  // objects straddle continuation parts
  writer.write(dir.path() / "formats.drelix", options);
  dir.write("expected.json", expected.dump());
  const auto [status, output] =
      run_python("selftest.py decoders " + (dir.path() / "formats.drelix").string() + " " +
                 (dir.path() / "expected.json").string());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok\n");
}

TEST(ReferenceForward, CodecAttentionDeltaRuleAndRotaryChecksPass) {
  const auto [status, output] = run_python("selftest.py checks");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok\n");
}

TEST(ReferenceForward, TestModelRunsAgreeAcrossChunkingAndTheToleranceSeparatesFaults) {
  const std::string paths = model_paths({{"tiny", QType::BF16},
                                         {"tiny", QType::Q4_G64_FP16},
                                         {"tiny-moe", QType::BF16},
                                         {"tiny-mtp", QType::Q8_G32_FP16}});
  const auto [status, output] = run_python("selftest.py smoke" + paths);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok\n");
}

// The production geometries' large matrices are decoded by rows at each use
// (NVFP4 at its 128-row tiles, the output head's token-domain rows kept, the
// rest of its rows a block at a time): on small models forced onto that path
// the records are the same bytes.
TEST(ReferenceForward, DecodingByRowsAtEachUseGivesTheSameRecords) {
  const std::string paths = model_paths({{"tiny", QType::NVFP4}, {"tiny-mtp", QType::Q8_G32_FP16}});
  const auto [status, output] = run_python("selftest.py rows" + paths);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok\n");
}

testing::ReferenceRequest request(const std::filesystem::path& artifact, std::vector<std::int32_t> tokens) {
  testing::ReferenceRequest r;
  r.artifact = artifact;
  r.tokens = std::move(tokens);
  return r;
}

TEST(ReferenceForward, OracleRecordsGenerationAndScoring) {
  const auto path = testing::cached_test_model({});
  for (const std::string kv : {"bf16", "int8", "fp8", "nvfp4", "k8v4"}) {
    auto r = request(path, {5, 6, 7, 8, 9});
    r.kv_dtype = kv;
    r.chunk = 2;
    r.steps = 3;
    r.top_k = 4;
    const auto record = testing::run_reference_forward(r);
    EXPECT_EQ(record["mode"], "generate");
    EXPECT_EQ(record["kv_dtype"], kv);
    EXPECT_GT(record["tolerance"].get<double>(), 0.0);
    ASSERT_EQ(record["steps"].size(), 3u);
    ASSERT_EQ(record["greedy_ids"].size(), 3u);
    for (std::size_t s = 0; s < 3; ++s) {
      const auto& step = record["steps"][s];
      EXPECT_EQ(step["position"], 4 + s);
      ASSERT_EQ(step["top"].size(), 4u);
      EXPECT_EQ(step["top"][0][0], record["greedy_ids"][s]);
      EXPECT_GE(step["top"][0][1].get<double>(), step["top"][1][1].get<double>());
      EXPECT_LT(step["top"][0][0].get<int>(), record["token_domain"].get<int>());
    }
  }
  auto steered = request(path, {5, 6, 7});
  steered.forced = {1, 2};
  steered.full_logits = true;
  const auto forced = testing::run_reference_forward(steered);
  ASSERT_EQ(forced["steps"].size(), 3u);
  EXPECT_EQ(forced["steps"][2]["logits"].size(), 512u);
  auto scoring = request(path, {5, 6, 7, 1, 2});
  scoring.chunk = 3;
  scoring.score = true;
  const auto scored = testing::run_reference_forward(scoring);
  EXPECT_EQ(scored["mode"], "score");
  ASSERT_EQ(scored["logprobs"].size(), 4u);
  EXPECT_EQ(scored["argmax"][2], forced["greedy_ids"][0]);
  EXPECT_EQ(scored["argmax"][3], forced["greedy_ids"][1]);
  // The MTP head's drafts after the prompt, on a model that has one.
  tools::TestModelOptions mtp_options;
  mtp_options.model = "tiny-mtp";
  const auto mtp_path = testing::cached_test_model(mtp_options);
  auto drafting = request(mtp_path, {5, 6, 7, 8});
  drafting.mtp_drafts = 3;
  const auto drafted = testing::run_reference_forward(drafting);
  ASSERT_EQ(drafted["mtp"]["drafts"].size(), 3u);
  EXPECT_GT(drafted["mtp"]["tolerance"].get<double>(), 0.0);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(drafted["mtp"]["steps"][j]["top"][0][0], drafted["mtp"]["drafts"][j]);
  }
  auto no_head = request(path, {5, 6});
  no_head.mtp_drafts = 2;
  EXPECT_THROW(testing::run_reference_forward(no_head), std::runtime_error);
  // Bad input is refused.
  EXPECT_THROW(testing::run_reference_forward(request(path, {5, 100000})), std::runtime_error);
  auto bad_kv = request(path, {5});
  bad_kv.kv_dtype = "fp16";
  EXPECT_THROW(testing::run_reference_forward(bad_kv), std::runtime_error);
}

}  // namespace
}  // namespace drelix
