// The channel decoder of an output session: splits decoded text into the
// reasoning and content channels at "</think>", matches stop strings per
// channel with hold-back, and collects a round's output pieces. Pure state
// machines used by OutputSession on the scheduler thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/engine/generation.h"
#include "runtime/engine/request_options.h"

namespace drelix::runtime {

// Up to two output pieces of one round.
struct RoundOutput {
  std::array<OutputText, 2> pieces;
  std::uint32_t count = 0;

  // Empty text adds nothing; text of the last piece's channel is appended;
  // a third piece is std::logic_error.
  void emit_piece(OutputChannel channel, std::string_view text);
  void clear();
};

struct StopMatch {
  bool found = false;
  std::uint32_t token_index = 0;  // 1-based position in the round
  std::uint64_t offset = 0;       // stream offset of the match start
  std::uint32_t stop_index = 0;
  RoundOutput output;  // the round's output as it ends at the match
};

struct ChannelDecoder {
  std::string pending_bytes;
  std::string reasoning_tail;
  std::array<std::string, 2> stop_hold;  // [0] reasoning, [1] content
  bool in_reasoning = false;
  bool skip_leading_space = false;
  bool terminal = false;
  std::uint64_t stream_offset = 0;
  std::uint32_t reasoning_tokens = 0;
  std::optional<std::uint32_t> matched_stop;
};

// Knuth-Morris-Pratt border tables of the stop strings, so that matching and
// hold-back stay linear in the text whatever the stop strings' lengths.
std::vector<std::vector<std::uint32_t>> stop_string_borders(const std::vector<StopString>& stop_strings);

// What the channel functions work on besides the decoder itself.
struct ChannelContext {
  const std::vector<StopString>& stop_strings;
  const std::vector<std::vector<std::uint32_t>>& borders;  // stop_string_borders of stop_strings
  RoundOutput& output;
};

// Feeds complete text; `match` is null when stop strings must not end the stream.
void feed_channel_text(ChannelDecoder& decoder, const ChannelContext& context, std::string_view text,
                       std::uint32_t token_index, StopMatch* match);

void match_stop_strings(ChannelDecoder& decoder, const ChannelContext& context, OutputChannel channel,
                        std::string_view text, std::uint32_t token_index, StopMatch* match);

// Ends the stream: an incomplete character becomes one U+FFFD, held text is
// emitted, and the decoder becomes terminal.
void finish_decoder(ChannelDecoder& decoder, const ChannelContext& context, std::uint32_t token_index);

}  // namespace drelix::runtime
