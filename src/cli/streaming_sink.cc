/*
 * Sends each piece to one of two C streams and records per stream whether text was written and
 * whether it ended in a line feed, which finish() reads.
 */
#include "cli/streaming_sink.h"

namespace drelix {

void StreamingSink::on_text(OutputText piece) {
  const bool reasoning = piece.channel == OutputChannel::Reasoning;
  std::FILE* stream = reasoning ? reasoning_ : content_;
  std::fwrite(piece.text.data(), 1, piece.text.size(), stream);
  std::fflush(stream);
  bool& written = reasoning ? reasoning_written_ : content_written_;
  bool& ends_newline = reasoning ? reasoning_ends_newline_ : content_ends_newline_;
  // An empty piece leaves both flags alone; back() on empty text would be undefined.
  if (piece.text.empty()) return;
  written = true;
  ends_newline = piece.text.back() == '\n';
}

void StreamingSink::finish(bool success) {
  if (finished_) return;
  finished_ = true;
  // A successful run with no content still gets one line feed.
  const bool close_content =
      success ? !(content_written_ && content_ends_newline_) : (content_written_ && !content_ends_newline_);
  if (close_content) std::fputc('\n', content_);
  std::fflush(content_);
  if (reasoning_written_ && !reasoning_ends_newline_) {
    std::fputc('\n', reasoning_);
    std::fflush(reasoning_);
  }
}

}  // namespace drelix
