/*
 * Checks how a set of tokenizer, template and processor documents becomes parsed frontend
 * resources, and which inconsistent sets are refused with which message. The tests share one
 * document set built on first use; a test that needs altered documents changes a copy or a set of
 * views, so the shared set stays intact. Refusals go through a helper that turns the thrown
 * ArtifactError into a string, where the empty string means success. The last two tests go through
 * the loaders instead, one with a fetch callback and one with a fake session, and look at which
 * resources are requested and whose bytes the result points into.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "artifact/artifact_error.h"
#include "chat_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::ResourceDocuments;

const ResourceDocuments& documents() {
  static const ResourceDocuments docs = ResourceDocuments::test_model();
  return docs;
}

// Copies only the document views into a fresh object, so nothing already parsed in `views` carries
// over. The chat template is not among them, so this helper cannot be used to test template
// errors. Only ArtifactError becomes text; another exception type escapes and fails the calling
// test.
std::string parse_error(const FrontendResources& views, const ModelConfig& config) {
  FrontendResources resources;
  resources.tokenizer_json = views.tokenizer_json;
  resources.tokenizer_config_json = views.tokenizer_config_json;
  resources.generation_config_json = views.generation_config_json;
  resources.preprocessor_config_json = views.preprocessor_config_json;
  resources.video_preprocessor_config_json = views.video_preprocessor_config_json;
  try {
    resources.parse(config);
  } catch (const artifact::ArtifactError& error) {
    return error.what();
  }
  return "";
}

TEST(FrontendResources, PublicDomainMustFitTheEmbeddingRows) {
  const std::uint32_t n = documents().token_count;
  // As many rows as tokens is the tightest fit that must pass. With n - 1 rows the highest id, n -
  // 1, has no row.
  const FrontendResources exact = documents().parsed(n);
  EXPECT_EQ(exact.public_token_count, n);
  ASSERT_NE(exact.tokenizer, nullptr);
  EXPECT_EQ(exact.tokenizer->token_count(), n);
  EXPECT_EQ(parse_error(documents().views(), testing::text_config(n - 1)),
            "tokenizer must expose a contiguous public domain within embedding rows");
}

TEST(FrontendResources, VocabularyWithAHoleIsRefused) {
  ResourceDocuments docs = documents();
  auto tokenizer = nlohmann::ordered_json::parse(docs.tokenizer_json);
  auto config = nlohmann::ordered_json::parse(docs.tokenizer_config_json);
  auto& added = tokenizer["added_tokens"];
  // Move the last added token one id up, leaving its old id unassigned.
  const int old_id = added.back()["id"].get<int>();
  added.back()["id"] = old_id + 1;
  // The decoder table is keyed by the id written as a string. Its entry moves too, so that both
  // documents agree and the hole is the only thing left to refuse.
  auto& decoder = config["added_tokens_decoder"];
  decoder[std::to_string(old_id + 1)] = decoder[std::to_string(old_id)];
  decoder.erase(std::to_string(old_id));
  docs.tokenizer_json = tokenizer.dump();
  docs.tokenizer_config_json = config.dump();
  // The extra row makes room for the moved id: it goes from n - 1 to n, which n + 1 rows cover.
  // The refusal therefore comes from the gap at n - 1 and not from too few rows.
  EXPECT_EQ(parse_error(docs.views(), testing::text_config(docs.token_count + 1)),
            "tokenizer must expose a contiguous public domain within embedding rows");
}

TEST(FrontendResources, DFlash2SelectorTopKIsBoundedByTheDomain) {
  const std::uint32_t n = documents().token_count;
  ModelConfig config = testing::text_config(n);
  config.draft.emplace();
  config.draft->dflash2.emplace();
  // The bound is inclusive: n passes and n + 1 is the first refused value.
  config.draft->dflash2->selector_top_k = n;
  EXPECT_EQ(parse_error(documents().views(), config), "");
  config.draft->dflash2->selector_top_k = n + 1;
  EXPECT_EQ(parse_error(documents().views(), config), "DFlash2 selector_top_k exceeds public token domain");
}

TEST(FrontendResources, VisionGeometryIsComparedWithTheEncoder) {
  ModelConfig config = testing::text_config(documents().token_count);
  config.vision.emplace();
  config.vision->patch_size = 16;
  config.vision->temporal_patch_size = 2;
  config.vision->spatial_merge_size = 2;
  FrontendResources views = documents().views();
  const std::string good = R"({"patch_size": 16, "temporal_patch_size": 2, "merge_size": 2})";
  struct Case {
    std::string image, video, message;
  };
  // A zero size has its own message, while a missing key and a document that is not an object
  // share one. The last case leaves the image document matching and changes only the video one, 14
  // against 16, so it fails if the video document is not compared.
  const std::vector<Case> cases = {
      {good, good, ""},
      {R"({"patch_size": 0, "temporal_patch_size": 2, "merge_size": 2})", good,
       "patch_size must be positive"},
      {R"({"patch_size": 16, "temporal_patch_size": 2})", good, "Vision processor is missing patch geometry"},
      {"[]", good, "Vision processor is missing patch geometry"},
      {good, R"({"patch_size": 14, "temporal_patch_size": 2, "merge_size": 2})",
       "Vision processor geometry differs from component config"},
  };
  for (const auto& c : cases) {
    views.preprocessor_config_json = c.image;
    views.video_preprocessor_config_json = c.video;
    EXPECT_EQ(parse_error(views, config), c.message) << c.image << " / " << c.video;
  }
}

TEST(FrontendResources, LoaderFetchesTextResourcesAndVisionOnlyWithAnEncoder) {
  const ResourceDocuments& docs = documents();
  const std::map<std::string, std::string_view> text = {
      {"tokenizer.json", docs.tokenizer_json},
      {"tokenizer_config.json", docs.tokenizer_config_json},
      {"chat_template.jinja", docs.chat_template},
      {"generation_config.json", docs.generation_config_json}};
  std::vector<std::string> asked;
  const auto fetch = [&](const std::string& component, const std::string& role) -> std::string_view {
    // Recorded before the check below, so a refused request would be listed as well.
    asked.push_back(component + "/" + role);
    if (component != "text" || !text.contains(role)) {
      throw artifact::ArtifactError(component + ": missing resource " + role);
    }
    return text.at(role);
  };
  const FrontendResources resources =
      load_frontend_resources_with(fetch, testing::text_config(docs.token_count));
  // The comparison covers order as well as content, and it also shows that no vision resource was
  // requested for a text-only config.
  EXPECT_EQ(asked, (std::vector<std::string>{"text/tokenizer.json", "text/tokenizer_config.json",
                                             "text/chat_template.jinja", "text/generation_config.json"}));
  EXPECT_EQ(resources.chat_template_jinja, docs.chat_template);
  EXPECT_TRUE(resources.preprocessor_config_json.empty());

  // The encoder needs no geometry here, because the missing document is reported before there is
  // anything to compare.
  ModelConfig vision = testing::text_config(docs.token_count);
  vision.vision.emplace();
  try {
    load_frontend_resources_with(fetch, vision);
    FAIL() << "expected the missing vision resource";
  } catch (const artifact::ArtifactError& error) {
    EXPECT_STREQ(error.what(), "vision: missing resource preprocessor_config.json");
  }
}

// The load-session form reads each resource through the session's handles.
struct FakeSession {
  std::map<std::string, std::string> bytes;
  std::vector<std::string> names;
  // The handle is the index of the name just stored, so the first call returns 0. An unknown
  // resource is not noticed here; read_resource throws std::out_of_range for it.
  std::uint64_t component_resource(const std::string& component, const std::string& role) {
    names.push_back(component + "/" + role);
    return names.size() - 1;
  }
  std::span<const std::byte> read_resource(std::uint64_t object) {
    const std::string& data = bytes.at(names.at(object));
    return {reinterpret_cast<const std::byte*>(data.data()), data.size()};
  }
};

TEST(FrontendResources, LoadSessionFormViewsTheSessionBytes) {
  const ResourceDocuments& docs = documents();
  FakeSession session;
  // The map holds its own copies of the strings, so their addresses differ from those in `docs`.
  session.bytes = {{"text/tokenizer.json", docs.tokenizer_json},
                   {"text/tokenizer_config.json", docs.tokenizer_config_json},
                   {"text/chat_template.jinja", docs.chat_template},
                   {"text/generation_config.json", docs.generation_config_json}};
  const FrontendResources resources =
      load_frontend_resources(session, testing::text_config(docs.token_count));
  // Comparing addresses, not text, proves that the result views the session's bytes. The session
  // must therefore outlive the resources.
  EXPECT_EQ(resources.tokenizer_json.data(), session.bytes.at("text/tokenizer.json").data());
  EXPECT_EQ(resources.public_token_count, docs.token_count);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
