// The streaming sink: content and reasoning on their own streams, and the
// closing line feeds that depend on how each channel ended.
#include "cli/streaming_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace drelix {
namespace {

// unique_ptr skips its deleter for a null pointer, so a failed tmpfile never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Flushes first so that bytes still in the stdio buffer are counted, then reads from the start.
// Appending by length keeps embedded NUL bytes.
std::string contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[256];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

struct Piece {
  OutputChannel channel;
  std::string text;
};

struct Case {
  const char* name;
  std::vector<Piece> pieces;
  bool success;
  // The full expected bytes of the two streams after finish, closing line feeds included.
  std::string content;
  std::string reasoning;
};

TEST(StreamingSinkTest, ClosingLineFeeds) {
  constexpr auto C = OutputChannel::Content;
  constexpr auto R = OutputChannel::Reasoning;
  // On success the content stream must end with a line feed, so an empty answer still gives "\n".
  // On failure one is added only to a line already begun: "abc" becomes "abc\n", while no content
  // stays empty. Unterminated reasoning is closed in both cases. An empty piece does not change
  // what is known about the last character.
  const Case cases[] = {
      {"empty answer", {}, true, "\n", ""},
      {"content ends with newline", {{C, "a\n"}}, true, "a\n", ""},
      {"empty piece keeps flags", {{C, "a\n"}, {C, ""}}, true, "a\n", ""},
      {"unterminated content", {{C, "ab"}, {C, "c"}}, true, "abc\n", ""},
      {"reasoning closed on stderr", {{R, "think"}, {C, "x\n"}}, true, "x\n", "think\n"},
      {"reasoning already closed", {{R, "think\n"}, {R, ""}}, true, "\n", "think\n"},
      {"failure after content", {{C, "abc"}}, false, "abc\n", ""},
      {"failure before content", {{R, "t"}}, false, "", "t\n"},
      {"failure after a full line", {{C, "abc\n"}}, false, "abc\n", ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<std::FILE, FileCloser> out(std::tmpfile());
    std::unique_ptr<std::FILE, FileCloser> err(std::tmpfile());
    ASSERT_TRUE(out && err);
    StreamingSink sink(out.get(), err.get());
    for (const Piece& piece : c.pieces) sink.on_text(OutputText{piece.channel, piece.text});
    sink.finish(c.success);
    sink.finish(c.success);  // only the first call acts
    EXPECT_EQ(contents(out.get()), c.content) << c.name;
    EXPECT_EQ(contents(err.get()), c.reasoning) << c.name;
  }
}

TEST(StreamingSinkTest, PiecesPassUnchanged) {
  std::unique_ptr<std::FILE, FileCloser> out(std::tmpfile());
  std::unique_ptr<std::FILE, FileCloser> err(std::tmpfile());
  StreamingSink sink(out.get(), err.get());
  // The length is given because the literal contains a NUL, at which construction from a plain C
  // string would stop after "a".
  const std::string bytes("a\0b\xff\r", 5);
  sink.on_text(OutputText{OutputChannel::Content, bytes});
  // finish is not called here, so no closing line feed is added and the bytes can be compared
  // exactly.
  EXPECT_EQ(contents(out.get()), bytes);
  EXPECT_EQ(contents(err.get()), "");
}

}  // namespace
}  // namespace drelix
