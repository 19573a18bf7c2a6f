/*
 * Checks the helpers that read tokenizer JSON and refuse what the tokenizer does not implement.
 * The tests compare whole error messages where they can, so the field and document names passed in
 * are covered as well. The compatibility test works from a supported document built by the fixture
 * and applies one edit per case.
 */
#include "models/qwen3_5/frontend/tokenizer_json.h"

#include <gtest/gtest.h>

#include <functional>

#include "tokenizer_fixture.h"

namespace drelix::models::qwen3_5::frontend::testing {
namespace {

using nlohmann::json;

// Returns a marker text when nothing is thrown, so a missing exception shows up as a readable
// mismatch and acceptance can be tested with the same helper. Exceptions other than
// invalid_argument pass through and fail the test.
template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "<no invalid_argument>";
}

TEST(TokenizerJson, TokenIdDomain) {
  // The upper limit is inclusive: 1000000 is accepted and 1000001 is refused below.
  EXPECT_EQ(read_token_id(json(1000000), "added_tokens.id", "tokenizer.json"), 1000000);
  EXPECT_EQ(read_token_id(json(0), "added_tokens.id", "tokenizer.json"), 0);
  // 2^63 does not fit a signed 64-bit integer and must be reported as out of range, not wrapped
  // into a negative id. 3.0 is refused despite its whole value, because the JSON library stores it
  // as a floating-point number.
  const struct {
    json value;
    std::string message;
  } cases[] = {
      {json(1000001), "field added_tokens.id id is out of range in tokenizer.json"},
      {json(std::uint64_t{1} << 63), "field added_tokens.id id is out of range in tokenizer.json"},
      {json(-1), "field added_tokens.id has negative id in tokenizer.json"},
      {json(3.0), "field added_tokens.id must be integer in tokenizer.json"},
      {json("5"), "field added_tokens.id must be integer in tokenizer.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { read_token_id(c.value, "added_tokens.id", "tokenizer.json"); }), c.message)
        << c.value.dump();
  }
}

TEST(TokenizerJson, FieldReadersAndParseErrors) {
  const json doc = {{"o", json::object()}, {"a", json::array()}, {"s", "x"}, {"b", true}, {"n", 1}};
  EXPECT_EQ(message_of([&] { require_object(doc, "missing", "L"); }), "missing field missing in L");
  EXPECT_EQ(message_of([&] { require_object(doc, "a", "L"); }), "field a must be object in L");
  // Looking up a field in something that is not an object counts as a missing field, not as a type
  // error.
  EXPECT_EQ(message_of([&] { require_array(json(5), "a", "L"); }), "missing field a in L");
  EXPECT_EQ(message_of([&] { require_array(doc, "o", "L"); }), "field o must be array in L");
  EXPECT_EQ(message_of([&] { require_string(doc, "n", "L"); }), "field n must be string in L");
  // The document has no "special" member, so require_bool gives the same message for an absent
  // field as for a wrong type, unlike the object and array readers.
  EXPECT_EQ(message_of([&] { require_bool(doc, "special", "tokenizer.json"); }),
            "field special must be boolean in tokenizer.json");
  EXPECT_EQ(require_string(doc, "s", "L"), "x");
  EXPECT_TRUE(require_bool(doc, "b", "L"));
  EXPECT_TRUE(has_type(json{{"type", "NFC"}}, "NFC"));
  // has_type answers false for a type that is not a string, and for a value that is not an object,
  // instead of throwing.
  EXPECT_FALSE(has_type(json{{"type", 1}}, "NFC"));
  EXPECT_FALSE(has_type(json("NFC"), "NFC"));

  const std::string parse_error = message_of([] { parse_tokenizer_document("{\"a\":", "tokenizer_config.json"); });
  // rfind with position 0 tests for a prefix. The rest of the message is the JSON library's own
  // wording and is left open.
  EXPECT_EQ(parse_error.rfind("malformed tokenizer_config.json: [json.exception.parse_error", 0), 0u) << parse_error;
  // Comments are not part of JSON, and the parser must not accept them as an extension.
  EXPECT_NE(message_of([] { parse_tokenizer_document("{/*c*/}", "x"); }), "<no invalid_argument>");
}

// Each case edits a supported document; an empty message means accepted.
TEST(TokenizerJson, CompatibilityCheck) {
  // An empty MiniVocabulary still has the 256 byte tokens, and its pipeline settings are the
  // supported ones.
  const json base = mini_tokenizer_json(MiniVocabulary{});
  // The last member is the part of the message that names the refused setting. "normalizer"
  // expects "tokenizer.json normalizer is not supported by the Qwen tokenizer".
  const struct {
    const char* name;
    std::function<void(json&)> edit;
    std::string what;
  } cases[] = {
      {"supported", [](json&) {}, ""},
      {"no pipeline members",
       [](json& d) {
         // Absent and null are different: leaving out the normalizer or decoder is accepted, while
         // setting either to null is refused in the cases below. A null post_processor is fine, as
         // the unedited base has one.
         for (const char* key : {"normalizer", "pre_tokenizer", "decoder", "post_processor"}) d.erase(key);
       },
       ""},
      {"null normalizer", [](json& d) { d["normalizer"] = nullptr; }, "normalizer"},
      {"NFKC", [](json& d) { d["normalizer"]["type"] = "NFKC"; }, "normalizer"},
      {"null decoder", [](json& d) { d["decoder"] = nullptr; }, "decoder"},
      {"ByteLevel post processor", [](json& d) { d["post_processor"] = {{"type", "ByteLevel"}}; }, ""},
      {"other post processor", [](json& d) { d["post_processor"] = {{"type", "TemplateProcessing"}}; },
       "post_processor"},
      {"three pre-tokenizers",
       [](json& d) { d["pre_tokenizer"]["pretokenizers"].push_back(json{{"type", "ByteLevel"}}); }, "pre_tokenizer"},
      {"pattern one character off",
       [](json& d) {
         // Changing the last character alone must be enough for refusal, so the pattern has to
         // match as a whole and not by its beginning.
         std::string pattern(kQwenPretokenizerPattern);
         pattern.back() = '*';
         d["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = pattern;
       },
       "pre_tokenizer.Split"},
      {"Qwen3 pattern without marks",
       [](json& d) {
         // This pattern lacks the mark class that the supported one has, and accepting it would
         // split text with combining marks differently from what the file asks for.
         d["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] =
             R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
       },
       "pre_tokenizer.Split"},
      {"behavior Removed", [](json& d) { d["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Removed"; },
       "pre_tokenizer.Split"},
      {"invert 0", [](json& d) { d["pre_tokenizer"]["pretokenizers"][0]["invert"] = 0; }, "pre_tokenizer.Split"},
      {"invert absent", [](json& d) { d["pre_tokenizer"]["pretokenizers"][0].erase("invert"); }, ""},
      {"use_regex absent", [](json& d) { d["pre_tokenizer"]["pretokenizers"][1].erase("use_regex"); },
       "pre_tokenizer.ByteLevel"},
      {"add_prefix_space true", [](json& d) { d["pre_tokenizer"]["pretokenizers"][1]["add_prefix_space"] = true; },
       "pre_tokenizer.ByteLevel"},
      {"dropout 0.0", [](json& d) { d["model"]["dropout"] = 0.0; }, ""},
      {"dropout 0", [](json& d) { d["model"]["dropout"] = 0; }, ""},
      {"dropout 0.1", [](json& d) { d["model"]["dropout"] = 0.1; }, "model.dropout"},
      {"dropout string", [](json& d) { d["model"]["dropout"] = "0"; }, "model.dropout"},
      {"subword prefix", [](json& d) { d["model"]["continuing_subword_prefix"] = "##"; }, "continuing_subword_prefix"},
      {"word suffix", [](json& d) { d["model"]["end_of_word_suffix"] = "</w>"; }, "end_of_word_suffix"},
      {"null suffix", [](json& d) { d["model"]["end_of_word_suffix"] = nullptr; }, ""},
      {"ignore_merges", [](json& d) { d["model"]["ignore_merges"] = true; }, "model.ignore_merges"},
      {"ignore_merges string", [](json& d) { d["model"]["ignore_merges"] = "false"; }, "model.ignore_merges"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so no change carries over to the next one.
    json doc = base;
    c.edit(doc);
    const std::string expected =
        c.what.empty() ? "<no invalid_argument>" : "tokenizer.json " + c.what + " is not supported by the Qwen tokenizer";
    EXPECT_EQ(message_of([&] { check_supported_tokenizer_json(doc, doc["model"]); }), expected) << c.name;
  }
  // A pattern that is not a string surfaces as the JSON library's type_error. That type does not
  // derive from invalid_argument, so message_of would not catch it and the case stands outside the
  // table.
  json doc = base;
  doc["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = 5;
  EXPECT_THROW(check_supported_tokenizer_json(doc, doc["model"]), json::type_error);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend::testing
