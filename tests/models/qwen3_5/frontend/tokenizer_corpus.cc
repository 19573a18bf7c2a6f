/*
 * Builds repeatable text for tokenizer tests and benchmarks from a seed, a target size and a list
 * of markers. generate_corpus draws a kind and a size for each document and hands the work to one
 * of the append functions or to make_chat, which take their material from fixed word tables or
 * from a list of code points. One Random object is passed through all of them, so each draw
 * depends on the number of draws before it. Adding, removing or reordering a draw therefore
 * changes the rest of the corpus for the same seed.
 */
#include "tokenizer_corpus.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <utf8proc.h>

#include "text/utf8.h"
#include "tokenizer_fixture.h"

namespace drelix::models::qwen3_5::frontend::testing {
namespace {

// Deterministic generator (the standard distributions are not portable).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // The SplitMix64 step: the state grows by a constant and the result is mixed from a copy. The
  // state itself is never mixed, so a seed of 0 works like any other.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. n must not be 0, so lists drawn from must not be empty.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // chance(30) is true for draws 0 to 29; 0 is never true and 100 always is.
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
  template <typename T>
  const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

 private:
  std::uint64_t state_;
};

using Words = std::vector<std::string_view>;

// A language is drawn first and a word second, so short lists get as much weight as long ones.
// Some words are escaped to keep them decomposed, such as e followed by the combining mark U+0301,
// next to precomposed forms.
const std::vector<Words>& language_words() {
  static const std::vector<Words> words = {
      {"the", "Tokenizer", "quick", "brown", "FOX", "jumps", "over", "lazy", "dog", "Hello", "world", "OpenAI",
       "model", "weights", "inference", "GPU", "a", "I"},
      {"déjà", "vu", "garçon", "naïve", "Straße", "Übermaß", "façade", "coöperate", "mañana", "niño", "año",
       "e\xCC\x81t\xC3\xA9", "cafe\xCC\x81", "A\xCC\x8A", "n\xCC\x83", "o\xCC\x88\xCC\x81"},
      {"Привет", "мир", "ЁЛКА", "съешь", "ещё", "этих", "мягких", "французских", "булок"},
      {"Γειά", "σου", "κόσμε", "ΑΘΗΝΑ", "ψυχή", "ἀλήθεια"},
      {"مرحبا", "بالعالم", "السَّلَامُ", "عَلَيْكُمْ", "كتاب"},
      {"שָׁלוֹם", "עולם", "ספר", "תּוֹרָה"},
      {"नमस्ते", "दुनिया", "हिन्दी", "क़िताब", "संस्कृतम्"},
      {"สวัสดี", "ชาวโลก", "ภาษาไทย", "น้ำ"},
      {"你好", "世界", "中文", "分词器", "模型", "的", "是"},
      {"こんにちは", "世界", "カタカナ", "ひらがな", "東京", "ｶﾀｶﾅ"},
      {"안녕하세요", "세계", "한국어", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF"},
      {"Tiếng", "Việt", "người", "được", "chữ", "Nguyễn"},
      {"ქართული", "Հայերեն", "ᎣᏏᏲ", "ትግርኛ", "ᠮᠣᠩᠭᠣᠯ"},
  };
  return words;
}

const Words& contractions() {
  static const Words words = {"I'm", "DON'T", "we'Re", "they'LL", "it'd", "She's", "YOU'VE", "O'Neil", "'s", "'hello",
                              "rock'n'roll", "'", "''", "it'S", "l'été", "'Tis", "we'D", "'M", "'ll've"};
  return words;
}

const Words& numbers() {
  static const Words words = {"2024", "3.14159", "1,000,000", "0x1F", "42nd", "٣٤٥", "१२३", "½", "Ⅻ", "²³", "007",
                              "1e-9", "９９"};
  return words;
}

const Words& emoji() {
  static const Words words = {"😀", "👍🏽", "👨‍👩‍👧‍👦", "🇯🇵", "❤️", "1️⃣", "🤖", "🎉🎉", "🏳️‍🌈", "✨", "🙏🏻"};
  return words;
}

// The plain space is repeated so that it is drawn more often than the other entries.
const Words& separators() {
  static const Words words = {" ", " ", " ", " ", "  ", "   ", "\t", "\n", "\n\n", "\r\n", "\r\n\r\n", " \n ", "\r",
                              ", ", ". ", "! ", "? ", ": ", "; ", " - ", " — ", "...", " «", "» ", "、", "。",
                              "\xC2\xA0", "\xE3\x80\x80", " \t \n", "\n   ", "  \r\n  ", "(", ") ", "\"", "!!\n\n",
                              " !!", "\xE2\x80\xA8", "\xE2\x80\x83", "\xE2\x80\x8B", "\xC2\xAD"};
  return words;
}

const Words& code_lines() {
  static const Words words = {
      "#include <vector>", "int main(int argc, char** argv) {", "  return 0;", "}", "    for (auto& x : xs) x += 1;",
      "def f(x):", "    return x ** 2  # square", "const auto it = map.find(key);", "if (a != b && c >= d) {",
      "  std::cout << \"hi\\n\";", "x = [1, 2, 3]", "  // TODO: fix\tthis", "SELECT * FROM t WHERE id = 1;",
      "<div class=\"a\">text</div>", "fn main() -> Result<(), Error> {", "\t\tpass", "let s = 'don''t';",
      "a->b::c<d>()", "$ ls -la ~/src", "    }\r\n"};
  return words;
}

// target is the final size of out, not the amount to add: text already in out counts, and nothing
// is added if it is long enough. The last word and separator may run past the target.
void append_prose(Random& random, std::string& out, std::uint64_t target) {
  const auto& languages = language_words();
  const Words& words = languages[random.below(languages.size())];
  while (out.size() < target) {
    const int kind = static_cast<int>(random.below(100));
    // The limits are cumulative: 60 percent words of the main language, 8 contractions, 8 numbers,
    // 6 emoji, and the remaining 18 words from a language drawn anew.
    if (kind < 60) {
      out += words[random.below(words.size())];
    } else if (kind < 68) {
      out += contractions()[random.below(contractions().size())];
    } else if (kind < 76) {
      out += numbers()[random.below(numbers().size())];
    } else if (kind < 82) {
      out += emoji()[random.below(emoji().size())];
    } else {
      const Words& other = languages[random.below(languages.size())];
      out += other[random.below(other.size())];
    }
    out += separators()[random.below(separators().size())];
  }
}

void append_code(Random& random, std::string& out, std::uint64_t target) {
  while (out.size() < target) {
    out += code_lines()[random.below(code_lines().size())];
    out += random.chance(80) ? "\n" : "\n\n";
  }
}

void append_random(Random& random, std::string& out, std::uint64_t target) {
  const auto& codepoints = random_text_codepoints();
  while (out.size() < target) {
    const int kind = static_cast<int>(random.below(100));
    std::uint32_t cp = 0;
    if (kind < 40) {
      // 0x20 plus 0 to 94 covers 0x20 to 0x7E.
      cp = 0x20 + static_cast<std::uint32_t>(random.below(95));  // printable ASCII
    } else if (kind < 48) {
      // The 5 must match the number of characters in the literal: space, tab, newline, carriage
      // return and apostrophe.
      cp = std::string_view(" \t\n\r'")[random.below(5)];
    } else {
      cp = codepoints[random.below(codepoints.size())];
    }
    out += text::encode_utf8_codepoint(cp);
  }
}

// Each turn opens with a marker, may carry a role line and may close with another marker. markers
// must not be empty.
std::string make_chat(Random& random, const std::vector<std::string>& markers, std::uint64_t target) {
  std::string out;
  while (out.size() < target) {
    out += random.pick(markers);
    if (random.chance(70)) out += random.chance(50) ? "user\n" : "assistant\n";
    // Adds the current size because append_prose takes a final size; the turn thus grows by at
    // least 20 bytes.
    append_prose(random, out, out.size() + 20 + random.below(200));
    if (random.chance(30)) out += random.pick(markers);
  }
  return out;
}

}  // namespace

const std::vector<std::uint32_t>& random_text_codepoints() {
  // Built on the first call and then shared. If the script fails or the list is too short, the
  // exception leaves it unset and the next call tries again.
  static const std::vector<std::uint32_t> codepoints = [] {
    TempDir dir;
    const auto path = dir.path() / "codepoints.txt";
    run_reference_script({"codepoints", path.string()});
    std::istringstream lines(read_file(path));
    std::vector<std::uint32_t> result;
    std::string hex;
    std::string category;
    while (lines >> hex >> category) {
      const auto cp = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
      if (cp < 0x80) continue;  // ASCII is drawn separately
      // Dropped whatever their category. Among them, U+017F and U+212A case-fold to the ASCII
      // letters s and k.
      if (cp == 0x85 || cp == 0xFEFF || cp == 0x17F || cp == 0x212A || cp == 0xFB05 || cp == 0xFB06) continue;
      // Keeps a code point only if the script and utf8proc agree on its category, so one that is
      // assigned in just one of their Unicode tables is left out.
      if (category != utf8proc_category_string(static_cast<utf8proc_int32_t>(cp))) continue;
      result.push_back(cp);
    }
    // Also keeps append_random from drawing out of an empty list, which would divide by zero.
    if (result.size() < 10000) throw std::runtime_error("too few random-text code points");
    return result;
  }();
  return codepoints;
}

// Plain and span documents both count toward target_bytes. The loop stops after the document that
// reaches it, so the total may run over by part of one document.
Corpus generate_corpus(std::uint64_t seed, std::uint64_t target_bytes, const std::vector<std::string>& markers) {
  Random random(seed);
  Corpus corpus;
  std::uint64_t total = 0;
  while (total < target_bytes) {
    // Sizes run from 200 to 6199 bytes, before the small overrun of the append functions.
    const std::uint64_t size = 200 + random.below(6000);
    const int kind = static_cast<int>(random.below(100));
    std::string document;
    // Of 100 draws, 50 give prose, 12 code, 23 random code points, 8 chats and 7 documents made of
    // pieces.
    if (kind < 50) {
      append_prose(random, document, size);
    } else if (kind < 62) {
      append_code(random, document, size);
    } else if (kind < 85) {
      append_random(random, document, size);
    } else if (kind < 93) {
      document = make_chat(random, markers, size);
    } else {
      // Markers inside literal spans stay text; those outside are matched.
      std::vector<CorpusPiece> pieces;
      std::uint64_t bytes = 0;
      while (bytes < size) {
        CorpusPiece piece;
        const int part = static_cast<int>(random.below(100));
        if (part < 30) {
          piece.text = random.pick(markers);
        } else if (part < 60) {
          piece.literal = true;
          piece.text = random.pick(markers);
          // The marker already in the piece counts toward the size. A 13-byte marker with a target
          // of 10 gets no prose after it.
          append_prose(random, piece.text, 10 + random.below(100));
          if (random.chance(50)) piece.text += random.pick(markers);
        } else {
          append_prose(random, piece.text, 10 + random.below(300));
        }
        // The size has to be read before the piece is moved into the list.
        bytes += piece.text.size();
        pieces.push_back(std::move(piece));
      }
      // Piece documents go to their own list and skip the plain path below, so their bytes are
      // added here.
      total += bytes;
      corpus.span_documents.push_back(std::move(pieces));
      continue;
    }
    total += document.size();
    corpus.documents.push_back(std::move(document));
  }
  return corpus;
}

}  // namespace drelix::models::qwen3_5::frontend::testing
