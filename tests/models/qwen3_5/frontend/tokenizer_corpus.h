#pragma once

// A seeded, generated test corpus for comparing the tokenizer with the
// reference: several languages and scripts, combining marks (precomposed and
// decomposed), digits, whitespace and CR/LF runs, mixed-case contractions,
// emoji, code, chat markers and random valid UTF-8.
//
// Random text draws only from code points that both Unicode databases involved
// assign to the same general category and that normalisation leaves alone,
// and never contains the classes where the tokenizer deliberately differs from
// the reference:
//   - U+0085, U+FEFF and U+001C..U+001F (the reference's \s counts them as
//     whitespace, the tokenizer's whitespace class does not);
//   - an apostrophe followed by a non-ASCII case variant of a contraction
//     letter (U+017F, U+212A, U+FB05, U+FB06): the tokenizer folds ASCII only.
// Both are pinned by the scanner's unit tests instead.

#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen3_5/frontend/tokenizer_types.h"

namespace drelix::models::qwen3_5::frontend::testing {

struct CorpusPiece {
  std::string text;
  // The text is request content: encode it under a literal span.
  bool literal = false;
};

struct Corpus {
  // Documents encoded whole, added tokens matched (by both tokenizers).
  std::vector<std::string> documents;
  // Documents made of pieces, some of them literal spans that hold marker
  // texts; the marker texts outside spans are matched.
  std::vector<std::vector<CorpusPiece>> span_documents;
};

// Generates at least target_bytes of documents. markers are the added-token
// contents that chat documents may use.
Corpus generate_corpus(std::uint64_t seed, std::uint64_t target_bytes, const std::vector<std::string>& markers);

// Code points usable in random text (see above), computed once per process:
// Python's unicodedata (standing in for the reference's database) and utf8proc
// must give the same category, and normalisation must leave them alone.
const std::vector<std::uint32_t>& random_text_codepoints();

}  // namespace drelix::models::qwen3_5::frontend::testing
