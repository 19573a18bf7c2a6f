// StreamingSink: drelix's OutputSink. Answer content goes to standard output
// and reasoning to standard error as it arrives, each piece flushed at once;
// finish() completes the last lines. Used on the main thread only, inside
// GenerationHandle::wait, where the engine holds none of its locks; no locks.
#pragma once

#include <cstdio>

#include "runtime/engine/generation.h"

namespace drelix {

class StreamingSink final : public OutputSink {
 public:
  // The streams default to standard output and standard error.
  explicit StreamingSink(std::FILE* content = stdout, std::FILE* reasoning = stderr)
      : content_(content), reasoning_(reasoning) {}

  // The program asks for no observations, so these do nothing.
  void on_generation_start(const GenerationStart&) override {}
  void on_prompt_progress(const PromptProgress&) override {}
  void on_timing(const GenerationTimingObservation&) override {}

  // Writes the piece's bytes unchanged to its channel's stream and flushes.
  void on_text(OutputText piece) override;

  // Ends the content with a line feed (after success always, unless it
  // already ends with one; after a failure only when content was written and
  // does not end with one), then ends unterminated reasoning. Only the first
  // call does anything.
  void finish(bool success);

 private:
  std::FILE* content_;
  std::FILE* reasoning_;
  bool content_written_ = false;
  bool content_ends_newline_ = false;
  bool reasoning_written_ = false;
  bool reasoning_ends_newline_ = false;
  bool finished_ = false;
};

}  // namespace drelix
