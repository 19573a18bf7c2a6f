// Token-for-token agreement with the reference tokenizer (Hugging Face
// tokenizers, run once per vocabulary in Python) over a generated corpus.

#include <gtest/gtest.h>

#include <sstream>

#include "models/qwen3_5/frontend/tokenizer_byte_level.h"
#include "tokenizer_corpus.h"
#include "tokenizer_fixture.h"

namespace drelix::models::qwen3_5::frontend::testing {
namespace {

using nlohmann::json;

// Makes arbitrary bytes printable for failure messages. The backslash is escaped as well, so a
// literal "\x0A" in the text can't be confused with an escaped newline byte: a newline prints as
// \x0A, a backslash as \x5C.
std::string escaped(std::string_view bytes) {
  std::ostringstream out;
  for (const char c : bytes) {
    // Where char is signed, byte 0xC3 would be negative: it would fail the range test for the
    // wrong reason and print as more than two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out << c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out << hex;
    }
  }
  return out.str();
}

// Lists at most eight tokens from position from as id<bytes>. When one list is a prefix of the
// other, from equals the size of the shorter one and the result for it is empty.
std::string describe_ids(const Tokenizer& tokenizer, const std::vector<TokenId>& ids, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < ids.size() && k < from + 8; ++k) {
    out += std::to_string(ids[k]) + "<" + escaped(tokenizer.decode(ids[k]).bytes) + "> ";
  }
  return out;
}

// Compares one vocabulary over a corpus; reports the first few mismatches.
void compare_with_reference(const std::filesystem::path& tokenizer_json, const Tokenizer& tokenizer,
                            std::uint64_t corpus_bytes, std::uint64_t seed) {
  // Kept in the same order as added_tokens(), because a position found here is used below as an
  // index into that list.
  std::vector<std::string> markers;
  for (const AddedToken& token : tokenizer.added_tokens()) markers.push_back(token.content);
  const Corpus corpus = generate_corpus(seed, corpus_bytes, markers);

  // Span documents: the reference encodes the runs between matched markers
  // without added tokens, so marker texts inside spans are plain text there.
  std::vector<std::string> runs;
  // A document with n matched markers gives n + 1 runs, some possibly empty: text, marker, marker,
  // text gives "text", "" and "text". The empty ones are kept so that the comparison below can
  // walk the runs by counting markers.
  for (const auto& pieces : corpus.span_documents) {
    std::string run;
    for (const CorpusPiece& piece : pieces) {
      // A literal piece may have the text of a marker and still belongs to the run around it.
      const bool marker = !piece.literal && std::find(markers.begin(), markers.end(), piece.text) != markers.end();
      if (!marker) {
        run += piece.text;
        continue;
      }
      runs.push_back(run);
      run.clear();
    }
    runs.push_back(run);
  }

  TempDir dir;
  // The order of the two lists fixes the meaning of the result: reference[0] holds the documents
  // and reference[1] the runs.
  write_documents(dir.path() / "documents.bin", {corpus.documents, runs});
  run_reference_script({"encode", tokenizer_json.string(), (dir.path() / "documents.bin").string(),
                        (dir.path() / "ids.bin").string()});
  const auto reference = read_token_lists(dir.path() / "ids.bin");
  // These size checks must stop the function, since the loops below index the reference lists
  // without further checks.
  ASSERT_EQ(reference.size(), 2u);
  ASSERT_EQ(reference[0].size(), corpus.documents.size());
  ASSERT_EQ(reference[1].size(), runs.size());

  int mismatches = 0;
  const auto check = [&](const std::string& what, const std::vector<TokenId>& ours,
                         const std::vector<TokenId>& expected, std::string_view text) {
    // The equality test comes first, so the counter rises on real mismatches only. The first five
    // are reported in detail, and the rest still count towards the final check.
    if (ours == expected || ++mismatches > 5) return;
    std::size_t at = 0;
    while (at < ours.size() && at < expected.size() && ours[at] == expected[at]) ++at;
    ADD_FAILURE() << what << " differs at token " << at << "\n  ours:      " << describe_ids(tokenizer, ours, at)
                  << "\n  reference: " << describe_ids(tokenizer, expected, at)
                  << "\n  text: " << escaped(text.substr(0, 400));
  };

  std::uint64_t bytes = 0;
  for (std::size_t d = 0; d < corpus.documents.size(); ++d) {
    bytes += corpus.documents[d].size();
    check("document " + std::to_string(d), tokenizer.encode(corpus.documents[d], TokenizerEncodeOptions{}),
          reference[0][d], corpus.documents[d]);
  }
  std::size_t run_index = 0;
  for (std::size_t d = 0; d < corpus.span_documents.size(); ++d) {
    std::string text;
    std::vector<LiteralSpan> spans;
    // Rebuilds the expected ids from the runs: the first run, then for each matched marker its id
    // followed by the next run. The rule for what counts as a marker must agree with the loop that
    // built the runs, or run_index drifts and later documents are compared with the wrong
    // reference.
    std::vector<TokenId> expected = reference[1][run_index++];
    for (const CorpusPiece& piece : corpus.span_documents[d]) {
      const auto marker = std::find(markers.begin(), markers.end(), piece.text);
      if (piece.literal) {
        // The span is a half-open byte range in the joined text, taken before the piece is
        // appended, while text.size() is still its start.
        spans.push_back(LiteralSpan{text.size(), text.size() + piece.text.size()});
      } else if (marker != markers.end()) {
        expected.push_back(tokenizer.added_tokens()[static_cast<std::size_t>(marker - markers.begin())].id);
        const auto& next = reference[1][run_index++];
        expected.insert(expected.end(), next.begin(), next.end());
      }
      text += piece.text;
    }
    bytes += text.size();
    check("span document " + std::to_string(d), tokenizer.encode_with_spans(text, {}, {}, spans).ids, expected, text);
  }
  EXPECT_EQ(mismatches, 0);
  // Guards against a corpus that came out smaller than asked for, which would make agreement mean
  // less.
  EXPECT_GE(bytes, corpus_bytes);
}

TEST(TokenizerReference, RealVocabularyAgreesOverTenMegabytes) {
  TempDir dir;
  const RealTokenizerFiles files = write_real_tokenizer(dir.path());
  const Tokenizer tokenizer = load_real_tokenizer(files);
  compare_with_reference(files.tokenizer_json, tokenizer, 10'500'000, 20261216);
}

// A small vocabulary in the shape of the tiny test model's: all byte tokens,
// the first 3000 merges of the real vocabulary and the real markers, with
// dense ids. Most words then stop merging early.
TEST(TokenizerReference, SmallVocabularyAgrees) {
  TempDir dir;
  const RealTokenizerFiles files = write_real_tokenizer(dir.path());
  json document = json::parse(read_file(files.tokenizer_json));
  json& model = document["model"];
  json vocab = json::object();
  // Since C++17 the right side of an assignment is evaluated first, so size() is read before the
  // key is inserted and the ids start at 0.
  for (const std::string& byte : byte_level_alphabet()) vocab[byte] = vocab.size();
  json merges = json::array();
  for (std::size_t k = 0; k < 3000; ++k) {
    const json& rule = model["merges"][k];
    const std::string merged = rule[0].get<std::string>() + rule[1].get<std::string>();
    // Different rules can produce the same string, for example "a" + "bc" and "ab" + "c".
    // Assigning again would move the entry to a new id and leave a gap at its old one.
    if (!vocab.contains(merged)) vocab[merged] = vocab.size();
    merges.push_back(rule);
  }
  std::size_t next_id = vocab.size();
  // The markers follow straight after the vocabulary, which keeps the ids dense and avoids overlap
  // with vocabulary ids.
  for (json& added : document["added_tokens"]) added["id"] = next_id++;
  model["vocab"] = vocab;
  model["merges"] = merges;
  json config = json::parse(read_file(files.tokenizer_config_json));
  json decoder = json::object();
  // The config must be rewritten along with the ids, because the loader refuses definitions that
  // disagree between the two documents. The id moves from a field to the key.
  for (const json& added : document["added_tokens"]) {
    json definition = added;
    definition.erase("id");
    decoder[std::to_string(added["id"].get<int>())] = definition;
  }
  config["added_tokens_decoder"] = decoder;
  const auto path = dir.path() / "small_tokenizer.json";
  // The reference script reads this file while our tokenizer is loaded from the same document in
  // memory, so both sides work on one vocabulary.
  write_file(path, document.dump());
  const Tokenizer tokenizer = load_documents(document, config);
  EXPECT_TRUE(tokenizer.has_dense_ids(tokenizer.token_count()));
  compare_with_reference(path, tokenizer, 2'000'000, 7);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend::testing
