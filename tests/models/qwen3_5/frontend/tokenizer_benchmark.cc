// Encode throughput of the tokenizer against Hugging Face tokenizers, both on
// one thread, over the generated 10 MB corpus with the real vocabulary.
// A benchmark, not a test: prints the figures.
//   usage: tokenizer_benchmark [repetitions]

#include <chrono>
#include <cstdio>
#include <string>

#include "test_paths.h"
#include "tokenizer_corpus.h"
#include "tokenizer_fixture.h"

using namespace drelix::models::qwen3_5::frontend;
using namespace drelix::models::qwen3_5::frontend::testing;

// Both sides encode the same documents, and each keeps its fastest pass, which lessens the effect
// of other load on the machine.
int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::stoi(argv[1]) : 3;
  TempDir dir;
  const RealTokenizerFiles files = write_real_tokenizer(dir.path());
  const Tokenizer tokenizer = load_real_tokenizer(files);
  // The contents of the added tokens become the markers, so the corpus exercises added-token
  // matching as well as plain text.
  std::vector<std::string> markers;
  for (const AddedToken& token : tokenizer.added_tokens()) markers.push_back(token.content);
  // The fixed seed gives the same text on each run, so figures can be compared between runs.
  Corpus corpus = generate_corpus(20261216, 10'500'000, markers);
  // Joins the pieces into plain text and drops their literal flags, since the encode call below
  // passes no spans.
  for (const auto& pieces : corpus.span_documents) {
    std::string text;
    for (const CorpusPiece& piece : pieces) text += piece.text;
    corpus.documents.push_back(std::move(text));
  }
  std::uint64_t bytes = 0;
  for (const std::string& document : corpus.documents) bytes += document.size();

  double best = 1e30;
  std::uint64_t tokens = 0;
  for (int r = 0; r < repetitions; ++r) {
    // Reset on each pass, so the printed total is that of one pass and not of the sum.
    tokens = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& document : corpus.documents) tokens += tokenizer.encode(document, {}).size();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  const auto documents = dir.path() / "documents.bin";
  write_documents(documents, {corpus.documents});
  const auto output = dir.path() / "bench.txt";
  double reference = 1e30;
  for (int r = 0; r < repetitions; ++r) {
    // The script's output goes to a file that each repetition overwrites; the seconds are then
    // parsed from it.
    const std::string command = "'" DRELIX_VENV_PYTHON "' '" DRELIX_SOURCE_DIR
                                "/tests/models/qwen3_5/frontend/tokenizer_reference.py' bench '" +
                                files.tokenizer_json.string() + "' '" + documents.string() + "' > '" +
                                output.string() + "'";
    if (std::system(command.c_str()) != 0) return 1;
    reference = std::min(reference, std::stod(read_file(output)));
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("corpus: %zu documents, %.2f MB, %llu tokens\n", corpus.documents.size(), mb,
              static_cast<unsigned long long>(tokens));
  std::printf("drelix:     %.3f s  %.2f MB/s\n", best, mb / best);
  std::printf("reference:  %.3f s  %.2f MB/s\n", reference, mb / reference);
  // Above 1 means this tokenizer is faster: 2.0 s against 0.5 s prints 4.00x.
  std::printf("ratio:      %.2fx\n", reference / best);
  return 0;
}
