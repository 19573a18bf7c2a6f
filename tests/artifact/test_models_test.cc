/*
 * Writes small generated models into temporary directories, reopens them with the artifact reader
 * and checks that they are valid, carry the expected parameters and use the expected formats.
 * check_model holds the checks shared by the tiny models, and the tests add what is particular to
 * a variant or matrix format. Other tests compare files byte by byte for determinism and check the
 * tokenizer against a Python script, the engine's loader and a padded version of itself. The last
 * test examines a large cached model.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "artifact/artifact_reader.h"
#include "artifact/format_names.h"
#include "models/qwen3_5/frontend/tokenizer.h"
#include "models/qwen3_5/loading/model_config.h"
#include "support/temp_dir.h"
#include "support/test_model_cache.h"
#include "test_models/test_model.h"
#include "test_models/tokenizer_builder.h"
#include "test_paths.h"

namespace drelix::tools {
namespace {

// Binary mode keeps the bytes unchanged, so comparing two results compares the files exactly.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens a written model, checks its configuration and every object, and
// returns the number of objects.
std::size_t check_model(const std::filesystem::path& path, models::qwen3_5::LoadOptions options) {
  auto reader = artifact::open_artifact(path);
  const auto config = models::qwen3_5::parse_model_config(reader->directory(), options);
  // Three layers of type 1 and then one of type 0. The uses checked below agree with that: layer 0
  // has gdn parameters and layer 3 has attention ones.
  EXPECT_EQ(config.text.layer_types, (std::vector<std::int32_t>{1, 1, 1, 0}));
  const auto& directory = reader->directory();
  for (std::uint64_t handle = 0; handle < directory.objects.size(); ++handle) {
    // A handle is the object's position in the directory. EXPECT keeps the loop running after a
    // bad object, and the id tells which one it was.
    EXPECT_NO_THROW(reader->validate_object(handle)) << directory.objects[handle].id;
  }
  for (const auto& [role, handle] : directory.component("text").resources) {
    EXPECT_FALSE(reader->read_object(handle).empty()) << role;
  }
  // Every use names a bound parameter (the directory checks it) and every
  // matrix parameter has one.
  EXPECT_TRUE(directory.uses.contains({"text/output_head", "text/final_hidden"}));
  EXPECT_TRUE(directory.uses.contains({"text/layers/3/attention/gate", "text/layers/3/mixer_input"}));
  // Uses pair a parameter with the input it is applied to. Both mixers read the same kind of
  // input, mixer_input, under their own layer.
  EXPECT_TRUE(directory.uses.contains({"text/layers/0/gdn/z", "text/layers/0/mixer_input"}));
  EXPECT_TRUE(directory.bindings.contains("text/layers/0/gdn/convolution"));
  return directory.objects.size();
}

TEST(TestModels, TinyModelsOpenValidateAndParse) {
  testing::TempDir dir;
  const auto tiny = write_test_model(dir.path() / "tiny.drelix", {});
  // With default options the model is one file. The assertion also guards the tiny[0] access that
  // follows.
  ASSERT_EQ(tiny.size(), 1u);
  check_model(tiny[0], {});

  TestModelOptions mtp;
  mtp.model = "tiny-mtp";
  mtp.matrix_format = QType::Q4_G64_FP16;
  // Limits a part to 1 MiB of payload, which splits this model over more than two files. The first
  // returned path is the one to open; the reader finds the others from there.
  mtp.part_payload_bytes = 1 << 20;
  const auto parts = write_test_model(dir.path() / "mtp.drelix", mtp);
  EXPECT_GT(parts.size(), 2u);
  // The third option is 1 here, and with it the configuration must contain the mtp part. The same
  // options go to check_model afterwards.
  const auto config = models::qwen3_5::parse_model_config(artifact::open_artifact(parts[0])->directory(),
                                                          models::qwen3_5::LoadOptions{0, 0, 1, 0});
  EXPECT_TRUE(config.mtp);
  check_model(parts[0], {0, 0, 1, 0});

  for (QType format :
       {QType::Q5_G64_FP16, QType::Q6_G64_FP16, QType::Q8_G32_FP16, QType::FP8, QType::NVFP4}) {
    TestModelOptions options;
    options.matrix_format = format;
    // The format name in the file name keeps the models apart in the shared directory.
    const auto path = dir.path() / (std::string(artifact::qtype_name(format)) + ".drelix");
    write_test_model(path, options);
    check_model(path, {});
    auto reader = artifact::open_artifact(path);
    const auto handle = reader->directory().object_index.at("text/layers/0/mlp/gate_up");
    // An ordinary matrix takes the requested format as it is, unlike the two projections checked
    // next.
    EXPECT_EQ(reader->encoding(handle).qtype, format);
    // The fused input projections keep a format they take.
    const QType input = format == QType::FP8 || format == QType::NVFP4 ? format : QType::Q8_G32_FP16;
    // A request for Q5, Q6 or Q8 ends up as Q8 here, while FP8 and NVFP4 carry through.
    EXPECT_EQ(
        reader->encoding(reader->directory().object_index.at("text/layers/0/gdn/query_key_value_z")).qtype,
        input);
    // The gating projection stays BF16 whatever the matrix format.
    EXPECT_EQ(reader->encoding(reader->directory().object_index.at("text/layers/0/gdn/a_b")).qtype,
              QType::BF16);
  }
}

TEST(TestModels, MoeModelDeclaresSparseExpertsWithASharedExpert) {
  testing::TempDir dir;
  TestModelOptions options;
  options.model = "tiny-moe";
  options.matrix_format = QType::Q4_G64_FP16;
  const auto path = dir.path() / "moe.drelix";
  write_test_model(path, options);
  check_model(path, {});
  auto reader = artifact::open_artifact(path);
  const auto config = models::qwen3_5::parse_model_config(reader->directory(), {});
  EXPECT_EQ(config.text.variant, models::qwen3_5::ModelVariant::kMoe);
  // std::get throws if the layer is not the mixture variant, so a wrong variant ends the test here
  // even though the check before it lets execution go on.
  const auto& moe = std::get<models::qwen3_5::MoeFfn>(config.text.ffn);
  EXPECT_EQ(moe.num_experts, 8u);
  EXPECT_EQ(moe.num_experts_per_tok, 8u);
  EXPECT_EQ(moe.moe_intermediate_size, moe.shared_expert_intermediate_size);
  const auto& d = reader->directory();
  // Expert 7 is the last of the eight, numbered from 0, so this fails if the writer stops one
  // short.
  EXPECT_TRUE(d.uses.contains({"text/layers/2/moe/experts/7/down", "text/layers/2/moe/experts/7/product"}));
  EXPECT_TRUE(d.uses.contains({"text/layers/2/moe/shared/down", "text/layers/2/moe/shared/product"}));
  EXPECT_TRUE(d.uses.contains({"text/layers/2/moe/router", "text/layers/2/ffn_input"}));
  // The options ask for Q4, yet the experts' fused matrix is stored as Q8, and the small router
  // and shared-score matrix as BF16.
  EXPECT_EQ(reader->encoding(d.object_index.at("text/layers/2/moe/experts/gate_up")).qtype,
            QType::Q8_G32_FP16);
  EXPECT_EQ(reader->encoding(d.object_index.at("text/layers/2/moe/router_shared_score")).qtype, QType::BF16);
  // The fused input projections stay Q8 when the matrix format is Q4.
  EXPECT_EQ(reader->encoding(d.object_index.at("text/layers/3/attention/query_key_gate_value")).qtype,
            QType::Q8_G32_FP16);
  // In this variant the dense feed-forward parameters must be absent, not merely unused.
  EXPECT_FALSE(d.bindings.contains("text/layers/0/mlp/gate"));
}

// The files a and b differ in name alone, so neither the name nor the moment of writing may
// influence the content. The third file guards against a seed that is ignored, which the equality
// check by itself would not notice.
TEST(TestModels, GenerationIsDeterministicPerSeed) {
  testing::TempDir dir;
  TestModelOptions options;
  options.seed = 7;
  write_test_model(dir.path() / "a.drelix", options);
  write_test_model(dir.path() / "b.drelix", options);
  options.seed = 8;
  write_test_model(dir.path() / "c.drelix", options);
  EXPECT_EQ(file_bytes(dir.path() / "a.drelix"), file_bytes(dir.path() / "b.drelix"));
  EXPECT_NE(file_bytes(dir.path() / "a.drelix"), file_bytes(dir.path() / "c.drelix"));
}

// Unpacks the text component's resources into the directory, each under its role as file name, and
// lets a Python script examine them there. The script's standard error is merged into the output,
// so a mere warning also breaks the exact "ok" comparison.
TEST(TestModels, TokenizerAndTemplateAgreeWithTheReferenceLibraries) {
  testing::TempDir dir;
  const auto path = write_test_model(dir.path() / "tiny.drelix", {})[0];
  auto reader = artifact::open_artifact(path);
  for (const auto& [role, handle] : reader->directory().component("text").resources) {
    const auto bytes = reader->read_object(handle);
    dir.write(role, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  const std::string command = std::string(DRELIX_VENV_PYTHON) + " " + DRELIX_SOURCE_DIR +
                              "/tests/artifact/test_model_oracle.py " + dir.path().string() + " 512 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // The output has been read to its end before the pipe is closed. A nonzero status means the
  // script failed, and the collected text is then shown as the reason.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output, "ok\n");
}

TEST(TestModels, TokenizerLoadsWithTheEnginesOwnLoader) {
  const TokenizerFiles files = build_test_tokenizer(200);
  using models::qwen3_5::frontend::Tokenizer;
  const Tokenizer tokenizer =
      Tokenizer::load({files.tokenizer_json, files.tokenizer_config_json, files.generation_config_json});
  // The loader must arrive at the same number of tokens as the builder reports, with ids that
  // leave no gap below it.
  EXPECT_EQ(tokenizer.token_count(), files.token_count);
  EXPECT_TRUE(tokenizer.has_dense_ids(files.token_count));
  EXPECT_LE(files.token_count, 512u);
  ASSERT_EQ(tokenizer.eos_token_ids().size(), 2u);

  // The thinking control suffix must encode and decode exactly, and keep
  // "</think>" when special tokens are skipped.
  const std::string suffix =
      "\n\n Considering the limited time by the user, I have to give the solution based on the thinking "
      "directly now.\n</think>\n\n";
  const auto ids = tokenizer.encode(suffix, {});
  EXPECT_EQ(tokenizer.decode(ids, {}), suffix);
  // Skipping special tokens must not drop the closing tag, so it may not be marked special in the
  // vocabulary.
  EXPECT_NE(tokenizer.decode(ids, {.skip_special_tokens = true, .trailing_stop_ids = {}}).find("</think>"),
            std::string::npos);
  // Neither end-of-sequence id may occur inside the suffix, so its tokens cannot be mistaken for a
  // stop.
  for (auto id : ids) {
    for (auto stop : tokenizer.eos_token_ids()) EXPECT_NE(id, stop);
  }
  const auto chat = tokenizer.encode("<|im_start|>user\nthe thinking<|im_end|>", {});
  // Guards the use of front() and ensures that the markers and the text between them gave several
  // tokens.
  ASSERT_GE(chat.size(), 4u);
  EXPECT_TRUE(tokenizer.decode(chat.front()).special);
  EXPECT_LT(chat.size(), 4u + std::string("user\nthe thinking").size());  // merges apply
}

// The sparse acceptance and the top-k proposal heads are built for the
// 248077-token domain, so the DFlash2 model's tokenizer fills its domain up
// to that with tokens no text encodes to.
TEST(TestModels, TokenizerPaddedToADomainEncodesAsTheLearnedOne) {
  using models::qwen3_5::frontend::Tokenizer;
  // Both tokenizers are built with the same first argument; the second call adds a target size,
  // and the difference is made up of filler tokens.
  const TokenizerFiles learned = build_test_tokenizer(200);
  const TokenizerFiles padded = build_test_tokenizer(200, 248077);
  EXPECT_EQ(padded.token_count, 248077u);
  const Tokenizer small = Tokenizer::load(
      {learned.tokenizer_json, learned.tokenizer_config_json, learned.generation_config_json});
  const Tokenizer large =
      Tokenizer::load({padded.tokenizer_json, padded.tokenizer_config_json, padded.generation_config_json});
  EXPECT_EQ(large.token_count(), 248077u);
  EXPECT_TRUE(large.has_dense_ids(248077));
  // Padding must leave the ids of the learned tokens alone, the stop tokens included.
  EXPECT_EQ(large.eos_token_ids(), small.eos_token_ids());
  // Mixes a chat marker, plain words and UTF-8 sequences of two and three bytes. Equal ids from
  // both tokenizers show that the fillers do not change how such text is split.
  const std::string text =
      "<|im_start|>user\nOld stone north sea road, harbour \xc3\xa9t\xc3\xa9 \xe2\x80\xa6<|im_end|>";
  EXPECT_EQ(large.encode(text, {}), small.encode(text, {}));
  // A filler decodes to its three bytes.
  EXPECT_EQ(large.decode(248076).bytes.size(), 3u);
  // Id 248076 is the last one, the count minus 1, and a filler is an ordinary token, not a special
  // one.
  EXPECT_FALSE(large.decode(248076).special);
}

TEST(TestModelsSlow, RealGeometryModelIsCachedAndValid) {
  DRELIX_REQUIRE_REAL_GEOMETRY_MODEL();
  const auto path = testing::real_geometry_model();
  auto reader = artifact::open_artifact(path);
  const auto config = models::qwen3_5::parse_model_config(reader->directory(), {});
  EXPECT_EQ(config.text.hidden_size, 2048u);
  EXPECT_EQ(config.text.vocab_size, 248320u);
  EXPECT_EQ(config.text.attention->num_attention_heads, 16u);
  const auto& directory = reader->directory();
  for (std::uint64_t handle = 0; handle < directory.objects.size(); ++handle) {
    EXPECT_NO_THROW(reader->validate_object(handle)) << directory.objects[handle].id;
  }
  EXPECT_TRUE(config.text.tie_word_embeddings);
  const auto& head_parts = directory.bindings.at("text/output_head").parts;
  // Needed before element 0 is used below. The head is a single part, so comparing one object
  // index is enough.
  ASSERT_EQ(head_parts.size(), 1u);
  // Tied embeddings are stored once: the head and the token embedding are two bindings to the same
  // object, not equal copies.
  EXPECT_EQ(directory.bindings.at("text/token_embedding").parts[0].object_index, head_parts[0].object_index);
  const auto head = reader->encoding(head_parts[0].object_index);
  EXPECT_EQ(head.qtype, QType::Q6_G64_FP16);
  // Rows follow the vocabulary and columns the hidden size, matching the configuration values
  // checked above.
  EXPECT_EQ(head.shape, (std::vector<std::uint64_t>{248320, 2048}));
  // The fused projections stack their outputs as rows of one matrix, so the column count remains
  // the hidden size of 2048 while the row counts differ between the two kinds of layer.
  EXPECT_EQ(reader->encoding(directory.object_index.at("text/layers/3/attention/query_key_gate_value")).shape,
            (std::vector<std::uint64_t>{9216, 2048}));
  EXPECT_EQ(reader->encoding(directory.object_index.at("text/layers/0/gdn/query_key_value_z")).shape,
            (std::vector<std::uint64_t>{12288, 2048}));
  EXPECT_EQ(testing::real_geometry_model(), path);  // the second call reuses the cache
}

}  // namespace
}  // namespace drelix::tools
