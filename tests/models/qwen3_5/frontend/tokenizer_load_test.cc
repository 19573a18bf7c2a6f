/*
 * Builds small tokenizer, config and generation documents in memory, passes them to
 * load_documents, and checks either the exact refusal text or the behaviour of the loaded
 * tokenizer. The refusal table starts from a valid set, applies one edit per case and compares the
 * message of the exception, with an empty message standing for a successful load. The remaining
 * tests load documents with id gaps, with added tokens from two sources or with no merges, then
 * query ids, counts and encodings. Exact message texts are part of what is checked, so rewording
 * an error in the loader means changing the table as well.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tokenizer_fixture.h"

namespace drelix::models::qwen3_5::frontend::testing {
namespace {

using nlohmann::json;

// Returns an added-token object with the four matching flags set to false, the combination the
// loader accepts. A negative id leaves the id field out: entries of added_tokens carry their id
// inside, while entries of added_tokens_decoder are keyed by it. The "added without id" case
// relies on that default too.
json definition(const std::string& content, bool special, int id = -1) {
  // A braced list of pairs that start with a string becomes a JSON object in nlohmann::json, not
  // an array of arrays.
  json d = {{"content", content}, {"single_word", false}, {"lstrip", false},
            {"rstrip", false},    {"normalized", false},  {"special", special}};
  if (id >= 0) d["id"] = id;
  return d;
}

// The merges chain: "a" and "b" give "ab", which with "c" gives "abc". Several cases depend on
// this content: "b c" is refused because "bc" is no vocabulary entry, and "abc" as added content
// collides with one that is. The added ids start at 300, well above the byte and merge ids, which
// leaves 303 free for the cases that add a token.
MiniVocabulary load_vocabulary() {
  MiniVocabulary v;
  v.merges = {{"a", "b"}, {"ab", "c"}};
  v.added = {{300, "<|im_start|>", true}, {301, "<|im_end|>", true}, {302, "<think>", false}};
  return v;
}

// A complete valid input that a case can damage in one place. The default initialisers build new
// JSON values for each instance, so an edit can't leak into another case.
struct Documents {
  json tokenizer = mini_tokenizer_json(load_vocabulary());
  json config = mini_tokenizer_config(load_vocabulary());
  std::string generation = R"({"eos_token_id": 301})";
};

// Turns the outcome of a load into a string that a table can hold. Any exception other than
// std::invalid_argument passes through and fails the test, so a wrong exception type isn't
// mistaken for a refusal.
std::string load_message(const Documents& d) {
  try {
    load_documents(d.tokenizer, d.config, d.generation);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(TokenizerLoad, RefusesFaultyDocuments) {
  // The explicit json& return type matters: without it the lambda would return a copy, and the
  // edits made through it would never reach the documents. The same holds for the decoder
  // accessor.
  const auto added = [](Documents& d) -> json& { return d.tokenizer["added_tokens"]; };
  const auto decoder = [](Documents& d) -> json& { return d.config["added_tokens_decoder"]; };
  // Cases that use the accessors capture them by copy with [=]; the others capture nothing. Each
  // edit should leave the rest of the documents valid, since a second fault could be reported
  // first and hide the intended one. For example, id 303 is used with "<x>" so that neither the id
  // nor the content collides with an existing token.
  const struct {
    const char* name;
    std::function<void(Documents&)> edit;
    std::string message;
  } cases[] = {
      {"valid", [](Documents&) {}, ""},
      {"model type", [](Documents& d) { d.tokenizer["model"]["type"] = "WordPiece"; },
       "field model.type must be BPE in tokenizer.json"},
      {"model type absent", [](Documents& d) { d.tokenizer["model"].erase("type"); },
       "field model.type must be BPE in tokenizer.json"},
      {"empty vocab", [](Documents& d) { d.tokenizer["model"]["vocab"] = json::object(); },
       "field model.vocab must not be empty in tokenizer.json"},
      {"duplicate vocab id", [](Documents& d) { d.tokenizer["model"]["vocab"]["zz"] = 5; },
       "field model.vocab has duplicate id in tokenizer.json"},
      {"vocab id type", [](Documents& d) { d.tokenizer["model"]["vocab"]["zz"] = 5.0; },
       "field model.vocab must be integer in tokenizer.json"},
      {"merge with two spaces", [](Documents& d) { d.tokenizer["model"]["merges"][0] = "a b c"; },
       "malformed model.merges entry in tokenizer.json"},
      {"merge with leading space", [](Documents& d) { d.tokenizer["model"]["merges"][0] = " ab"; },
       "malformed model.merges entry in tokenizer.json"},
      {"merge with trailing space", [](Documents& d) { d.tokenizer["model"]["merges"][0] = "ab "; },
       "malformed model.merges entry in tokenizer.json"},
      {"merge without space", [](Documents& d) { d.tokenizer["model"]["merges"][0] = "ab"; },
       "malformed model.merges entry in tokenizer.json"},
      {"merge of three", [](Documents& d) { d.tokenizer["model"]["merges"][0] = json::array({"a", "b", "c"}); },
       "field model.merges must contain symbol pairs in tokenizer.json"},
      {"merge number", [](Documents& d) { d.tokenizer["model"]["merges"][0] = 1; },
       "field model.merges must contain symbol pairs in tokenizer.json"},
      {"duplicate merge", [](Documents& d) { d.tokenizer["model"]["merges"].push_back(json::array({"a", "b"})); },
       "duplicate merge pair in model.merges"},
      {"merge result outside vocab", [](Documents& d) { d.tokenizer["model"]["merges"].push_back("b c"); },
       "model.merges references a symbol outside model.vocab in tokenizer.json"},
      {"character outside byte alphabet", [](Documents& d) { d.tokenizer["model"]["vocab"]["x\xC2\xAD"] = 400; },
       "Tokenizer::decode token id 400 contains a character outside the byte-level alphabet"},
      {"empty eos list", [](Documents& d) { d.generation = R"({"eos_token_id": []})"; },
       "field eos_token_id must not be empty in generation_config.json"},
      {"string eos", [](Documents& d) { d.generation = R"({"eos_token_id": "2"})"; },
       "field eos_token_id must be integer or array in generation_config.json"},
      {"missing eos", [](Documents& d) { d.generation = R"([1])"; },
       "missing field eos_token_id in generation_config.json"},
      {"negative eos", [](Documents& d) { d.generation = R"({"eos_token_id": [1, -2]})"; },
       "field eos_token_id has negative id in generation_config.json"},
      {"empty resource", [](Documents& d) { d.generation.clear(); }, "embedded tokenizer resources are empty"},
      {"added item not object", [=](Documents& d) { added(d).push_back(5); },
       "field added_tokens item must be object in tokenizer.json"},
      {"added without id", [=](Documents& d) { added(d).push_back(definition("<x>", true)); },
       "missing field added_tokens.id in tokenizer.json"},
      {"added id out of range", [=](Documents& d) { added(d).push_back(definition("<x>", true, 1000001)); },
       "field added_tokens.id id is out of range in tokenizer.json"},
      {"added lstrip",
       [=](Documents& d) {
         // Starts from an acceptable definition with a free id, so the lstrip flag is the one
         // thing left to refuse.
         json item = definition("<x>", true, 303);
         item["lstrip"] = true;
         added(d).push_back(item);
       },
       "Tokenizer only supports added tokens with single_word=false, lstrip=false, rstrip=false, and "
       "normalized=false in tokenizer.json"},
      {"added without normalized",
       [=](Documents& d) {
         json item = definition("<x>", true, 303);
         // An absent flag is not read as false: the loader asks for a boolean, so erasing the
         // field is refused with a different message than setting it to true.
         item.erase("normalized");
         added(d).push_back(item);
       },
       "field normalized must be boolean in tokenizer.json"},
      {"added empty content", [=](Documents& d) { added(d).push_back(definition("", true, 303)); },
       "added token content must not be empty in tokenizer.json"},
      {"added overlaps vocab id", [=](Documents& d) { added(d).push_back(definition("<x>", true, 97)); },
       "field added_tokens overlaps existing id in tokenizer.json"},
      {"added duplicate id", [=](Documents& d) { added(d).push_back(definition("<x>", true, 300)); },
       "field added_tokens has duplicate id in tokenizer.json"},
      {"added duplicate content", [=](Documents& d) { added(d).push_back(definition("<think>", false, 303)); },
       "field added_tokens has duplicate content mapping in tokenizer.json"},
      {"added content is a vocab string", [=](Documents& d) { added(d).push_back(definition("abc", false, 303)); },
       "field added_tokens has duplicate content mapping in tokenizer.json"},
      {"special flag conflict", [=](Documents& d) { decoder(d)["302"]["special"] = true; },
       "conflicting added-token definition for id 302 between tokenizer.json and tokenizer_config.json"},
      {"content conflict", [=](Documents& d) { decoder(d)["300"]["content"] = "<|other|>"; },
       "conflicting added-token definition for id 300 between tokenizer.json and tokenizer_config.json"},
      {"decoder key leading zero", [=](Documents& d) { decoder(d)["0300"] = definition("<x>", true); },
       "added_tokens_decoder key must be a nonnegative token id in tokenizer_config.json"},
      {"decoder key minus zero", [=](Documents& d) { decoder(d)["-0"] = definition("<x>", true); },
       "added_tokens_decoder key must be a nonnegative token id in tokenizer_config.json"},
      {"decoder key plus", [=](Documents& d) { decoder(d)["+303"] = definition("<x>", true); },
       "added_tokens_decoder key must be a nonnegative token id in tokenizer_config.json"},
      {"decoder key blank", [=](Documents& d) { decoder(d)[" 303"] = definition("<x>", true); },
       "added_tokens_decoder key must be a nonnegative token id in tokenizer_config.json"},
      {"decoder key letter", [=](Documents& d) { decoder(d)["303a"] = definition("<x>", true); },
       "added_tokens_decoder key must be a nonnegative token id in tokenizer_config.json"},
      {"decoder key too large", [=](Documents& d) { decoder(d)["1000001"] = definition("<x>", true); },
       "added_tokens_decoder key must be a nonnegative token id in tokenizer_config.json"},
      {"decoder item not object", [=](Documents& d) { decoder(d)["303"] = 1; },
       "field added_tokens_decoder item must be object in tokenizer_config.json"},
      {"decoder overlaps vocab", [=](Documents& d) { decoder(d)["97"] = definition("<x>", true); },
       "added_tokens_decoder overlaps vocabulary id 97"},
      {"decoder content conflict", [=](Documents& d) { decoder(d)["303"] = definition("<|im_end|>", true); },
       "conflicting added-token content mapping for <|im_end|>"},
      {"decoder missing", [](Documents& d) { d.config.erase("added_tokens_decoder"); },
       "missing field added_tokens_decoder in tokenizer_config.json"},
      {"decoder empty", [=](Documents& d) { decoder(d) = json::object(); }, ""},
      {"content prefix of another", [=](Documents& d) { added(d).push_back(definition("<think>x", false, 303)); },
       "added-token content of id 302 is a prefix of the content of id 303"},
  };
  for (const auto& c : cases) {
    // Constructed inside the loop because the edits change it in place.
    Documents d;
    c.edit(d);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
    // which row failed.
    EXPECT_EQ(load_message(d), c.message) << c.name;
  }
}

TEST(TokenizerLoad, VocabularyGapsAndQueries) {
  // The fixture supplies the surrounding document structure; the vocabulary and merges are
  // replaced below.
  json doc = mini_tokenizer_json(MiniVocabulary{});
  // Ids 2, 3 and 4 stay unassigned. The token count is the highest id plus one, here 5 + 1 = 6,
  // and not the number of entries, which is 3.
  doc["model"]["vocab"] = {{"a", 0}, {"b", 1}, {"c", 5}};
  doc["model"]["merges"] = json::array();
  // The end-of-sequence id 2 falls in a gap and is listed twice. The load accepts both, and the
  // list comes back unchanged, with its duplicate.
  const Tokenizer t = load_documents(doc, json{{"added_tokens_decoder", json::object()}},
                                     R"({"eos_token_id": [2, 2]})");
  EXPECT_EQ(t.token_count(), 6u);
  EXPECT_TRUE(t.contains(5));
  EXPECT_FALSE(t.contains(3));
  // Ids outside the range, on either side, answer false instead of throwing.
  EXPECT_FALSE(t.contains(-1));
  EXPECT_FALSE(t.contains(6));
  // The argument equals the token count, so it is the three gaps that make this false.
  EXPECT_FALSE(t.has_dense_ids(6));
  EXPECT_EQ(t.eos_token_ids(), (std::vector<TokenId>{2, 2}));
  // Bytes without a single-byte token load but cannot be encoded.
  EXPECT_EQ(t.encode("ab", {}), (std::vector<TokenId>{0, 1}));
  try {
    t.encode("x", {});
    // Reached when encode doesn't throw; without it the test would pass silently in that case.
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Tokenizer::encode produced byte symbol outside vocabulary");
  }
}

TEST(TokenizerLoad, AddedTokensFromBothDocuments) {
  Documents d;
  // 302 is defined identically in both; 310 only in the config, beyond the
  // last id; ids 303..309 stay unassigned.
  d.config["added_tokens_decoder"]["310"] = definition("<extra>", false);
  const Tokenizer t = load_documents(d.tokenizer, d.config, d.generation);
  // Three tokens come from the fixture and one from the config. Id 302, present in both documents,
  // counts once.
  ASSERT_EQ(t.added_tokens().size(), 4u);
  EXPECT_EQ(t.added_tokens()[2].id, 302);
  EXPECT_EQ(t.added_tokens()[3].id, 310);
  // An id that only the config defines still raises the count: 310 + 1 = 311.
  EXPECT_EQ(t.token_count(), 311u);
  EXPECT_FALSE(t.contains(305));
  // Byte tokens have their byte value as id in the fixture, so 'a' can be written as the expected
  // id. The added token is matched as a whole, not cut into bytes.
  EXPECT_EQ(t.encode("a<extra>", {}), (std::vector<TokenId>{'a', 310}));
  EXPECT_EQ(t.eos_token_ids(), (std::vector<TokenId>{301}));

  // 256 byte tokens take ids 0 to 255, the one merge takes 256 and the added token 257, so ids 0
  // to 257 are filled without a gap.
  const MiniVocabulary dense{{{"a", "b"}}, {{257, "<s>", true}}};
  const Tokenizer dense_tokenizer = load_mini(dense);
  EXPECT_TRUE(dense_tokenizer.has_dense_ids(258));
  // Ids 0 to 256 are all assigned, yet 257 is refused: the argument has to match the whole id
  // range, not just a filled part of it.
  EXPECT_FALSE(dense_tokenizer.has_dense_ids(257));
}

TEST(TokenizerLoad, EmptyMergeListKeepsBytes) {
  // With no merge rules nothing joins the bytes, so "hello" stays five tokens and the repeated 'l'
  // gives the same id twice.
  const Tokenizer t = load_mini(MiniVocabulary{});
  EXPECT_EQ(t.encode("hello", {}), (std::vector<TokenId>{'h', 'e', 'l', 'l', 'o'}));
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend::testing
