#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/engine/output_session.h"
#include "support/piece_tokenizer.h"

namespace drelix::testing {

// The canonical thinking-control suffix text.
inline const std::string kControlSuffixText =
    "\n\n Considering the limited time by the user, I have to give the solution based on the thinking "
    "directly "
    "now.\n</think>\n\n";

struct SessionSetup {
  std::vector<StopString> stop_strings;
  std::vector<TokenId> stop_token_ids;
  bool keep_stop_token_text = false;
  DecodeOptions decode;
  bool thinking = false;
  std::optional<std::uint32_t> budget;
  std::vector<std::string> tools;
};

OutputSession make_session(const PieceTokenizer& vocabulary, const SessionSetup& setup,
                           ControlSuffix control = nullptr);

// Everything a session handed out over a whole stream.
struct StreamOutcome {
  std::string reasoning;
  std::string content;
  std::vector<std::string> pieces;  // every non-empty piece, in order
  std::uint8_t finish = 0;
  std::optional<std::string> matched_stop;
  std::uint32_t accepted = 0;  // tokens accepted over all rounds
  std::vector<ToolCall> tool_calls;
  ToolCallParseSummary parse;
};

void collect(const RoundOutput& out, StreamOutcome& outcome);

// Previews and commits each round with a large budget; a stream that has not
// ended after the last round is terminated as cancelled.
StreamOutcome run_rounds(OutputSession& session, const std::vector<std::vector<TokenId>>& rounds);

}  // namespace drelix::testing
