/*
 * Checks how the configuration documents are accepted, refused and turned into values: tokenizer
 * rules, special-token variables, template file limits, and image and video processor settings.
 * Each refusal is compared by its exact message, with an empty message standing for acceptance.
 * The resources hold views of the JSON strings, so every test keeps those strings in named
 * variables while it uses them. Cases mostly change one value of a valid document, so a failure
 * points to a single rule.
 */
#include "models/qwen3_5/frontend/frontend_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat_fixture.h"
#include "support/error_message.h"

namespace drelix::models::qwen3_5 {
namespace {

using test_errors::error_of;

// The result refers to the caller's string and must not outlive it. The template is a literal and
// has static lifetime.
FrontendResources with_config(const std::string& config) {
  FrontendResources resources;
  resources.tokenizer_config_json = config;
  resources.chat_template_jinja = "{{ bos_token }}";
  return resources;
}

TEST(FrontendConfig, TokenizerConfigPrefixRulesAndPadToken) {
  struct Case {
    std::string config, message;
  };
  const std::string prefix = "tokenizer_config.json does not match Qwen3.5 tokenizer prefix semantics";
  const std::string pad = "tokenizer_config.json does not use the official <|endoftext|> pad token";
  // An absent add_prefix_space is refused just like a wrong value, so there is no silent default.
  // The pad token must be the plain string; the object form with the same content is refused,
  // although other special tokens may use it.
  const std::vector<Case> cases = {
      {R"({"add_bos_token": false, "add_prefix_space": false, "pad_token": "<|endoftext|>"})", ""},
      {R"({"add_bos_token": false, "pad_token": "<|endoftext|>"})", prefix},
      {R"({"add_bos_token": true, "add_prefix_space": false, "pad_token": "<|endoftext|>"})", prefix},
      {R"({"add_bos_token": false, "add_prefix_space": false})", pad},
      {R"({"add_bos_token": false, "add_prefix_space": false, "pad_token": {"content": "<|endoftext|>"}})",
       pad},
      {R"({"add_bos_token": false, "add_prefix_space": false, "pad_token": "<pad>"})", pad},
      {"[1]", "malformed tokenizer_config.json: tokenizer_config.json must contain a JSON object"},
  };
  for (const auto& c : cases) {
    std::string config = c.config;
    const FrontendResources resources = with_config(config);
    EXPECT_EQ(error_of([&] { check_tokenizer_config(resources); }), c.message) << c.config;
  }
  const std::string config =
      R"({"add_bos_token": 1, "add_prefix_space": false, "pad_token": "<|endoftext|>"})";
  // A number where a boolean is expected is not converted. The JSON library's type_error reaches
  // the caller as it is, without the prefix message.
  EXPECT_THROW(check_tokenizer_config(with_config(config)), nlohmann::json::type_error);
}

TEST(FrontendConfig, SpecialTokenVariablesKeepTheirOrderAndForms) {
  // The keys stand in a different order from the expected output, which shows that the order is
  // fixed by the code and not by the document.
  const std::string config = R"({"add_prefix_space": false, "add_bos_token": false,
      "additional_special_tokens": null, "mask_token": 7, "eos_token": {"content": "<|im_end|>"},
      "bos_token": null, "unk_token": {"special": true}, "pad_token": "<|endoftext|>"})";
  const auto compiled = build_chat_template(with_config(config), FrontendOptions{});
  // The object form of eos_token is reduced to its content. A null bos_token, the number 7 and an
  // object without content are dropped, while a null additional_special_tokens is kept as null.
  EXPECT_EQ(compiled.special_tokens().dump(),
            R"({"eos_token":"<|im_end|>","pad_token":"<|endoftext|>","additional_special_tokens":null})");
  // No template path is set, so the template comes from the resources and is named after the
  // artifact.
  EXPECT_EQ(compiled.source_name(), "artifact:chat_template.jinja");
}

TEST(FrontendConfig, TemplateFileSizeBounds) {
  const std::string config =
      R"({"add_prefix_space": false, "add_bos_token": false, "pad_token": "<|endoftext|>"})";
  const auto dir =
      std::filesystem::temp_directory_path() / ("drelix_chat_template_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string& name, std::uint64_t size) {
    const auto path = dir / name;
    std::ofstream out(path, std::ios::binary);
    std::string body(size, ' ');
    // The size check is needed for the empty file: replace on an empty string would insert "hi"
    // and produce 2 bytes.
    if (size >= 2) body.replace(0, 2, "hi");
    out << body;
    // The stream closes as the lambda returns, so the file has its full size before the template
    // is built from it.
    return path;
  };
  FrontendOptions options;
  // The limit is inclusive: a file of exactly the maximum size loads and one byte more is refused.
  // The source name is now the path, so the file takes precedence over the template in the
  // resources.
  options.chat_template_path = write("max.jinja", kMaxChatTemplateFileBytes);
  EXPECT_EQ(build_chat_template(with_config(config), options).source_name(),
            options.chat_template_path.string());
  options.chat_template_path = write("over.jinja", kMaxChatTemplateFileBytes + 1);
  EXPECT_EQ(error_of([&] { build_chat_template(with_config(config), options); }),
            "chat template must be a nonempty UTF-8 source file up to 16 MiB: " +
                options.chat_template_path.string());
  // Empty and oversized files share one message, while a file that cannot be opened gets its own.
  options.chat_template_path = write("empty.jinja", 0);
  EXPECT_EQ(error_of([&] { build_chat_template(with_config(config), options); }),
            "chat template must be a nonempty UTF-8 source file up to 16 MiB: " +
                options.chat_template_path.string());
  options.chat_template_path = dir / "missing.jinja";
  EXPECT_EQ(error_of([&] { build_chat_template(with_config(config), options); }),
            "cannot read chat template: " + options.chat_template_path.string());
  std::filesystem::remove_all(dir);
}

// The extra text goes in just before the closing brace, so it has to begin with a comma, as in ',
// "resample": 3', or be empty.
std::string image_document(const std::string& extra) {
  return R"({"patch_size": 16, "temporal_patch_size": 2, "merge_size": 2, "image_mean": [0.5, 0.5, 0.5],
             "image_std": [0.5, 0.5, 0.5], "size": {"shortest_edge": 65536, "longest_edge": 16777216})" +
         extra + "}";
}

TEST(FrontendConfig, VisionProcessorChecks) {
  const std::string label = "preprocessor_config.json";
  struct Case {
    std::string extra, message;
  };
  // Absent switches are accepted, but a present one must be exactly true, so the number 1 fails.
  // Resample must be an integer: 3 passes and 3.0 does not. The factor is compared with 1/255,
  // about 0.0039216, and 0.0039 is too far off.
  const std::vector<Case> cases = {
      {"", ""},
      {R"(, "do_resize": 1)", label + ".do_resize must be enabled for the compiled pixel pipeline"},
      {R"(, "do_convert_rgb": false)",
       label + ".do_convert_rgb must be enabled for the compiled pixel pipeline"},
      {R"(, "resample": 3.0)", label + ".resample must select bicubic interpolation"},
      {R"(, "resample": 3)", ""},
      {R"(, "rescale_factor": 0.0039)", label + ".rescale_factor does not match the compiled normalization"},
      {R"(, "rescale_factor": 0.00392156862745098)", ""},
  };
  for (const auto& c : cases) {
    const auto document = parse_json_object(image_document(c.extra), label);
    EXPECT_EQ(error_of([&] { check_vision_processor_config(document, label); }), c.message) << c.extra;
  }
  // The number of values is checked apart from the values themselves. A string "0.5" counts as a
  // mismatch and must not surface as a JSON type error.
  const std::vector<std::pair<std::string, std::string>> normalization = {
      {"[0.5, 0.5, 0.5]", ""},
      {"[0.5, 0.5]", label + ".image_mean must contain three values"},
      {"[0.48, 0.5, 0.5]", label + ".image_mean does not match the compiled normalization"},
      {R"(["0.5", 0.5, 0.5])", label + ".image_mean does not match the compiled normalization"},
  };
  for (const auto& [mean, message] : normalization) {
    const auto document = nlohmann::json::parse(R"({"image_mean": )" + mean + "}");
    EXPECT_EQ(error_of([&] { check_normalization(document, label, "image_mean"); }), message) << mean;
  }
  // Only patch_size differs, 14 against 16. The document also lacks mean, deviation and size, so
  // the geometry has to be reported before any of those.
  const auto geometry =
      parse_json_object(R"({"patch_size": 14, "temporal_patch_size": 2, "merge_size": 2})", label);
  EXPECT_EQ(error_of([&] { check_vision_processor_config(geometry, label); }),
            label + " does not match the compiled Vision patch geometry");
}

TEST(FrontendConfig, ProcessorLimitsFromBothDocuments) {
  const std::string image = image_document("");
  std::string video = image_document("");
  FrontendResources resources;
  resources.preprocessor_config_json = image;
  resources.video_preprocessor_config_json = video;
  const frontend::ProcessorLimits limits = read_processor_limits(resources);
  // The edges are used as pixel counts without squaring: shortest_edge becomes the minimum and
  // longest_edge the maximum.
  EXPECT_EQ(limits.image_min_pixels, 65536u);
  EXPECT_EQ(limits.video_max_pixels, 16777216u);
  // The document does not mention max_frames, so 768 is the default, and the 512 below is refused
  // for differing from it.
  EXPECT_EQ(limits.max_frames, 768);

  video = image_document(R"(, "max_frames": 512)");
  // The view is set again after each assignment, because the string may have moved its storage or
  // changed its length.
  resources.video_preprocessor_config_json = video;
  EXPECT_EQ(error_of([&] { read_processor_limits(resources); }),
            "video_preprocessor_config.json does not match registered sampling defaults");
  // 4294967300 is 2^32 + 4 and would turn into 4 if cut to 32 bits, so the comparison has to use
  // the full value.
  video = image_document(R"(, "min_frames": 4294967300)");
  resources.video_preprocessor_config_json = video;
  EXPECT_EQ(error_of([&] { read_processor_limits(resources); }),
            "video_preprocessor_config.json does not match registered sampling defaults");
  // Written out in full because image_document fixes the size object. Zero is an integer and fails
  // only the check for a positive value; the next document omits the key and fails the type check
  // instead.
  video = R"({"patch_size": 16, "temporal_patch_size": 2, "merge_size": 2, "image_mean": [0.5, 0.5, 0.5],
             "image_std": [0.5, 0.5, 0.5], "size": {"shortest_edge": 0, "longest_edge": 16777216}})";
  resources.video_preprocessor_config_json = video;
  EXPECT_EQ(error_of([&] { read_processor_limits(resources); }), "video shortest_edge must be positive");
  video = R"({"patch_size": 16, "temporal_patch_size": 2, "merge_size": 2, "image_mean": [0.5, 0.5, 0.5],
             "image_std": [0.5, 0.5, 0.5], "size": {"longest_edge": 16777216}})";
  resources.video_preprocessor_config_json = video;
  EXPECT_EQ(error_of([&] { read_processor_limits(resources); }),
            "video_preprocessor_config.json.size.shortest_edge must be an integer");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
