/*
 * Sorts decoded text into channel pieces while holding back bytes that may still turn into the
 * closing tag or a stop string. Text enters through feed_channel_text, which searches for the tag
 * while reasoning is open, and passes on to match_stop_strings, which releases into the round's
 * output what can no longer belong to a stop string. Held bytes stay in the decoder between calls,
 * so a marker spread over several tokens is still found. finish_decoder flushes the holds and
 * marks the decoder terminal.
 */
#include "runtime/engine/output_channels.h"

#include <algorithm>
#include <stdexcept>

namespace drelix::runtime {
namespace {

constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The slots are also addressed as literal 0 and 1 below and in the session, so this mapping must
// not change on its own.
std::size_t channel_slot(OutputChannel channel) { return channel == OutputChannel::Reasoning ? 0 : 1; }

// Does not depend on the locale and, unlike std::isspace, is defined for negative char values,
// which UTF-8 bytes can be.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The longest suffix of `text` that is a proper prefix of `marker`.
std::size_t held_marker_prefix(std::string_view text, std::string_view marker) {
  // The limit leaves out the complete marker, which the caller has already searched for. Counting
  // down makes the first hit the longest: "abc</th" against "</think>" gives 4. The marker must
  // not be empty.
  const std::size_t limit = std::min(text.size(), marker.size() - 1);
  for (std::size_t k = limit; k > 0; --k) {
    if (text.substr(text.size() - k) == marker.substr(0, k)) return k;
  }
  return 0;
}

struct BorderScan {
  std::optional<std::size_t> first_match;  // position of the first occurrence
  std::size_t held = 0;                    // longest proper prefix of the stop string that ends the buffer
};

// One Knuth-Morris-Pratt pass of `stop` over `buffer`.
BorderScan scan_stop_string(std::string_view buffer, std::string_view stop,
                            const std::vector<std::uint32_t>& border) {
  BorderScan scan;
  std::size_t state = 0;
  for (std::size_t j = 0; j < buffer.size(); ++j) {
    // After a full match the state equals the length of the stop string, so it must fall back
    // before stop[state] is read. Scanning "ababa" for "aba" records the first match at 0, falls
    // back to 1 and ends on a second full match, of which only the border, the last "a", counts as
    // held.
    if (state == stop.size()) state = border[state - 1];
    while (state > 0 && buffer[j] != stop[state]) state = border[state - 1];
    if (buffer[j] == stop[state]) ++state;
    if (state == stop.size() && !scan.first_match) scan.first_match = j + 1 - stop.size();
  }
  scan.held = state == stop.size() ? border[state - 1] : state;
  return scan;
}

void feed_content(ChannelDecoder& decoder, const ChannelContext& context, std::string_view text,
                  std::uint32_t token_index, StopMatch* match) {
  // The flag outlives the call, so whitespace spread over several tokens is dropped until the
  // first other character: "\n" followed by " Hi" yields "Hi". The dropped bytes do not count
  // towards the stream offset.
  if (decoder.skip_leading_space) {
    std::size_t skip = 0;
    while (skip < text.size() && is_c_space(text[skip])) ++skip;
    text.remove_prefix(skip);
    if (!text.empty()) decoder.skip_leading_space = false;
  }
  match_stop_strings(decoder, context, OutputChannel::Content, text, token_index, match);
}

}  // namespace

std::vector<std::vector<std::uint32_t>> stop_string_borders(const std::vector<StopString>& stop_strings) {
  std::vector<std::vector<std::uint32_t>> tables;
  tables.reserve(stop_strings.size());
  for (const StopString& stop : stop_strings) {
    const std::string& s = stop.text;
    std::vector<std::uint32_t> border(s.size(), 0);
    std::uint32_t k = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
      while (k > 0 && s[i] != s[k]) k = border[k - 1];
      if (s[i] == s[k]) ++k;
      // border[i] is the length of the longest proper prefix of s that also ends s[0..i]; "aabaa"
      // gives 0, 1, 0, 1, 2. An empty stop string still gets an empty table, so the tables keep
      // the indices of the stop strings.
      border[i] = k;
    }
    tables.push_back(std::move(border));
  }
  return tables;
}

void RoundOutput::emit_piece(OutputChannel channel, std::string_view text) {
  if (text.empty()) return;
  // Merging lets a round of many tokens fit into two pieces, since the decoder moves from
  // reasoning to content and never back.
  if (count > 0 && pieces[count - 1].channel == channel) {
    pieces[count - 1].text.append(text);
    return;
  }
  if (count == pieces.size())
    throw std::logic_error("output decoder produced more than two channel transitions");
  pieces[count].channel = channel;
  pieces[count].text.assign(text);
  ++count;
}

void RoundOutput::clear() {
  for (OutputText& piece : pieces) piece = OutputText{};
  count = 0;
}

void match_stop_strings(ChannelDecoder& decoder, const ChannelContext& context, OutputChannel channel,
                        std::string_view text, std::uint32_t token_index, StopMatch* match) {
  if (text.empty()) return;
  std::string& hold = decoder.stop_hold[channel_slot(channel)];
  std::string buffer = hold;
  buffer.append(text);
  // The stream offset already includes the held bytes, so the buffer begins that much earlier.
  // With 10 bytes seen and 3 held, base is 7, and a match at position 1 of the buffer has offset
  // 8.
  const std::uint64_t base = decoder.stream_offset - hold.size();
  std::size_t keep = 0;
  for (std::size_t i = 0; i < context.stop_strings.size(); ++i) {
    const StopString& stop = context.stop_strings[i];
    if (stop.channel != channel || stop.text.empty()) continue;
    const BorderScan scan = scan_stop_string(buffer, stop.text, context.borders[i]);
    if (match != nullptr && scan.first_match) {
      const std::size_t q = *scan.first_match;
      const std::uint64_t offset = base + q;
      // The earliest token wins, then the earliest start, then the stop string declared first.
      // With stops "bc" and "ab" and the text "abc", "ab" wins because it starts at 0.
      const bool better = !match->found || token_index < match->token_index ||
                          (token_index == match->token_index &&
                           (offset < match->offset || (offset == match->offset && i < match->stop_index)));
      if (better) {
        match->found = true;
        match->token_index = token_index;
        match->offset = offset;
        match->stop_index = static_cast<std::uint32_t>(i);
        // The snapshot is taken before this call emits its own text, so it holds the round's
        // earlier output plus the part ahead of the match. The live output goes on past the match,
        // and the caller replaces it with the snapshot.
        match->output = context.output;
        match->output.emit_piece(channel, std::string_view(buffer).substr(0, q));
        if (stop.include_in_output) match->output.emit_piece(channel, stop.text);
      }
    }
    // The longest hold of the channel's stop strings decides; a shorter one would release the
    // start of a stop string that may still complete. With stops "END" and "\n\nUser", the text
    // "ok\n\n" emits "ok" and keeps two bytes.
    keep = std::max(keep, scan.held);
  }
  context.output.emit_piece(channel, std::string_view(buffer).substr(0, buffer.size() - keep));
  hold = buffer.substr(buffer.size() - keep);
  decoder.stream_offset += text.size();
}

void feed_channel_text(ChannelDecoder& decoder, const ChannelContext& context, std::string_view text,
                       std::uint32_t token_index, StopMatch* match) {
  if (!decoder.in_reasoning) {
    feed_content(decoder, context, text, token_index, match);
    return;
  }
  // The tail may start with part of the tag from an earlier call. "done</thi" passes on "done" and
  // keeps "</thi"; a following "nk>Hi" then completes the tag and sends "Hi" to content. The tag
  // itself reaches neither channel.
  decoder.reasoning_tail.append(text);
  const std::size_t p = decoder.reasoning_tail.size() >= kThinkClose.size()
                            ? decoder.reasoning_tail.find(kThinkClose)
                            : std::string::npos;
  if (p == std::string::npos) {
    const std::size_t held = held_marker_prefix(decoder.reasoning_tail, kThinkClose);
    const std::size_t passed = decoder.reasoning_tail.size() - held;
    const std::string before = decoder.reasoning_tail.substr(0, passed);
    decoder.reasoning_tail.erase(0, passed);
    match_stop_strings(decoder, context, OutputChannel::Reasoning, before, token_index, match);
    return;
  }
  const std::string before = decoder.reasoning_tail.substr(0, p);
  const std::string rest = decoder.reasoning_tail.substr(p + kThinkClose.size());
  decoder.reasoning_tail.clear();
  match_stop_strings(decoder, context, OutputChannel::Reasoning, before, token_index, match);
  // Reasoning stop strings cannot continue past the tag, so their held text is released now. It
  // must go out before any content, or the round would need a third piece and emit_piece would
  // throw.
  context.output.emit_piece(OutputChannel::Reasoning, decoder.stop_hold[0]);
  decoder.stop_hold[0].clear();
  decoder.in_reasoning = false;
  decoder.skip_leading_space = true;
  feed_content(decoder, context, rest, token_index, match);
}

void finish_decoder(ChannelDecoder& decoder, const ChannelContext& context, std::uint32_t token_index) {
  if (!decoder.pending_bytes.empty()) {
    decoder.pending_bytes.clear();
    // Passing the replacement character through the normal path puts it behind text that is still
    // held. The null match means that text released at the end of the stream cannot trigger a stop
    // string.
    feed_channel_text(decoder, context, kReplacement, token_index, nullptr);
  }
  if (decoder.in_reasoning) {
    // What is left here is a beginning of the tag that never completed, so it is plain reasoning
    // text. match_stop_strings appends it to the stop hold, which keeps the order, and the line
    // after emits whatever is held again.
    const std::string tail = std::move(decoder.reasoning_tail);
    decoder.reasoning_tail.clear();
    match_stop_strings(decoder, context, OutputChannel::Reasoning, tail, token_index, nullptr);
    context.output.emit_piece(OutputChannel::Reasoning, decoder.stop_hold[0]);
  } else {
    context.output.emit_piece(OutputChannel::Content, decoder.stop_hold[1]);
  }
  decoder.stop_hold[0].clear();
  decoder.stop_hold[1].clear();
  decoder.terminal = true;
}

}  // namespace drelix::runtime
