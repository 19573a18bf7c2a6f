/*
 * Recovers turns, thinking boundaries and media placeholders from the flat text a chat template
 * produced. Two independent passes fill one SplitChat: the first walks the turn headers and looks
 * into assistant turns, the second walks the pad markers and checks them against the expected
 * media. Both find markup through find_template_marker, which passes over look-alikes inside
 * request text, so a user who types a turn marker opens no turn. The literal spans must be sorted
 * and disjoint, because the overlap tests use binary search.
 */
#include "models/qwen3_5/frontend/rendered_chat_split.h"

#include <algorithm>
#include <stdexcept>

namespace drelix::models::qwen3_5::frontend {

namespace {

constexpr std::string_view kTurnStart = "<|im_start|>";
constexpr std::string_view kTurnEnd = "<|im_end|>";
constexpr std::string_view kImagePad = "<|image_pad|>";
constexpr std::string_view kVideoPad = "<|video_pad|>";
constexpr std::string_view kVisionStart = "<|vision_start|>";
constexpr std::string_view kVisionEnd = "<|vision_end|>";
constexpr std::string_view kThinkOpenLine = "<think>\n";
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kThinkCloseBlock = "\n</think>\n\n";

// The first literal span whose end is above `position`.
std::vector<text::TemplateSpan>::const_iterator first_span_ending_after(const text::TemplateOutput& output,
                                                                        std::uint64_t position) {
  // upper_bound needs the span ends in ascending order. The comparison is strict, so a span ending
  // exactly at the position is passed over, as half-open ranges require.
  return std::upper_bound(output.input_spans.begin(), output.input_spans.end(), position,
                          [](std::uint64_t p, const text::TemplateSpan& span) { return p < span.end; });
}

bool starts_with_at(std::string_view text, std::uint64_t at, std::string_view what) {
  return at <= text.size() && text.size() - at >= what.size() && text.compare(at, what.size(), what) == 0;
}

std::optional<ChatRole> role_from_word(std::string_view word) {
  if (word == "system") return ChatRole::System;
  if (word == "developer") return ChatRole::Developer;
  if (word == "user") return ChatRole::User;
  if (word == "assistant") return ChatRole::Assistant;
  if (word == "tool") return ChatRole::Tool;
  return std::nullopt;
}

// Records where the content starts, then the ends of a leading think line and of its closing
// block. For an empty block the boundaries lie 0, 8 and 19 bytes into the content: 8 for the
// opening line, 11 for the closing block.
void scan_assistant_turn(const text::TemplateOutput& output, const RoleSegment& segment, bool last_of_text,
                         SplitChat& split) {
  const std::string_view text = output.text;
  const std::uint64_t length = segment.content_end - segment.content_begin;
  split.rewrite_execution_boundaries.push_back(segment.content_begin);
  if (length >= kThinkOpenLine.size() && starts_with_at(text, segment.content_begin, kThinkOpenLine) &&
      is_template_text(output, segment.content_begin, segment.content_begin + kThinkOpenLine.size())) {
    split.rewrite_execution_boundaries.push_back(segment.content_begin + kThinkOpenLine.size());
    const auto close =
        find_template_marker(output, kThinkCloseBlock, segment.content_begin + kThinkOpenLine.size());
    // The search runs to the end of the text, so a hit in a later turn has to be discarded.
    if (close && *close < segment.content_end)
      split.rewrite_execution_boundaries.push_back(*close + kThinkCloseBlock.size());
  }
  // Only an unclosed last turn decides this. Thinking is open when the turn starts with the
  // opening tag, newline or not, and no closing tag written by the template follows.
  if (!segment.closed && last_of_text) {
    split.thinking_open =
        length >= kThinkOpen.size() && starts_with_at(text, segment.content_begin, kThinkOpen) &&
        is_template_text(output, segment.content_begin, segment.content_begin + kThinkOpen.size()) &&
        !find_template_marker(output, kThinkClose, segment.content_begin + kThinkOpen.size());
  }
}

void split_turns(const text::TemplateOutput& output, SplitChat& split) {
  const std::string_view text = output.text;
  std::optional<std::uint64_t> h = find_template_marker(output, kTurnStart, 0);
  while (h && *h + kTurnStart.size() < text.size()) {
    const std::size_t newline = text.find('\n', *h + kTurnStart.size());
    if (newline == std::string_view::npos) break;
    const auto role = role_from_word(text.substr(*h + kTurnStart.size(), newline - (*h + kTurnStart.size())));
    if (!role) {
      // An unknown role yields no segment; scanning resumes on the next line.
      h = find_template_marker(output, kTurnStart, newline + 1);
      continue;
    }
    RoleSegment segment;
    segment.role = *role;
    segment.header_begin = *h;
    segment.content_begin = newline + 1;
    const auto next = find_template_marker(output, kTurnStart, segment.content_begin);
    const auto close = find_template_marker(output, kTurnEnd, segment.content_begin);
    // An end marker beyond the next header belongs to a later turn, so this one is unclosed: with
    // headers at 0 and 40 and the first end marker at 60, the first turn ends at 40.
    if (!close || (next && *close >= *next)) {
      segment.content_end = segment.end = next ? *next : text.size();
    } else {
      segment.content_end = *close;
      segment.end = *close + kTurnEnd.size();
      if (segment.end < text.size() && text[segment.end] == '\n') ++segment.end;
      segment.closed = true;
    }
    split.segments.push_back(segment);
    if (segment.role == ChatRole::Assistant) scan_assistant_turn(output, segment, !next, split);
    h = next;
  }
}

void split_media(const text::TemplateOutput& output, std::span<const ChatContentKind> expected,
                 SplitChat& split) {
  const std::string_view text = output.text;
  std::uint64_t n = 0;
  // The next pad of each kind is kept until it is passed: searching both
  // again for every placeholder would rescan the request text (and every pad
  // it wrote) once per media item.
  std::optional<std::uint64_t> image = find_template_marker(output, kImagePad, 0);
  std::optional<std::uint64_t> video = find_template_marker(output, kVideoPad, 0);
  while (n < text.size()) {
    if (image && *image < n) image = find_template_marker(output, kImagePad, n);
    if (video && *video < n) video = find_template_marker(output, kVideoPad, n);
    if (!image && !video) break;
    // Takes the nearer of the two pads, so placeholders come out in text order whatever their
    // kinds.
    const bool is_image = image && (!video || *image < *video);
    const std::uint64_t p = is_image ? *image : *video;
    if (p < kVisionStart.size() || !starts_with_at(text, p - kVisionStart.size(), kVisionStart)) {
      throw std::invalid_argument("chat template media pad requires a complete Qwen vision wrapper");
    }
    // Both pad markers are 13 bytes long, so one size serves both kinds.
    n = p + kImagePad.size();
    if (!starts_with_at(text, n, kVisionEnd)) {
      throw std::invalid_argument("chat template media pad requires a complete Qwen vision wrapper");
    }
    const ChatContentKind kind = is_image ? ChatContentKind::Image : ChatContentKind::Video;
    const std::uint64_t index = split.media_placeholders.size();
    // The whole wrapper, 16 + 13 + 14 = 43 bytes, must be template text, not just the pad. The
    // index bound is tested before expected[index] is read.
    if (!is_template_text(output, p - kVisionStart.size(), n + kVisionEnd.size()) ||
        index >= expected.size() || expected[index] != kind) {
      throw std::invalid_argument("chat template media placeholders must match input count, type and order");
    }
    split.media_placeholders.push_back({p, n, kind, index});
  }
  // Surplus pads already failed inside the loop, so a mismatch here means too few.
  if (split.media_placeholders.size() != expected.size()) {
    throw std::invalid_argument("chat template omitted an input media placeholder");
  }
}

}  // namespace

std::optional<std::uint64_t> find_template_marker(const text::TemplateOutput& output, std::string_view marker,
                                                  std::uint64_t from) {
  const std::string_view text = output.text;
  while (from <= text.size()) {
    const std::size_t p = text.find(marker, from);
    if (p == std::string_view::npos) return std::nullopt;
    const auto span = first_span_ending_after(output, p);
    // The first span ending past p decides. With a 12-byte marker at 100, a span [105, 110)
    // overlaps and the search goes on at 112, while spans [90, 100) and [112, 120) leave the match
    // valid.
    if (span == output.input_spans.end() || span->begin >= p + marker.size()) return p;
    from = p + marker.size();
  }
  return std::nullopt;
}

bool is_template_text(const text::TemplateOutput& output, std::uint64_t begin, std::uint64_t end) {
  if (begin >= end) return true;
  const auto span = first_span_ending_after(output, begin);
  return span == output.input_spans.end() || span->begin >= end;
}

std::optional<std::uint64_t> locate_tagged_offset(const text::TemplateOutput& output, std::int32_t tag,
                                                  std::uint64_t offset) {
  std::optional<std::uint64_t> found;
  for (const auto& span : output.tagged_spans) {
    if (span.tag != tag || !span.offset) continue;
    const std::uint64_t s = *span.offset;
    // The offset just past a span's last byte is accepted, so the end of a string can be located.
    // A span holding source offset 20 onwards at text 50 to 60 maps 25 to 55 and 30 to 60.
    if (s > offset || offset - s > span.end - span.begin) continue;
    const std::uint64_t position = span.begin + (offset - s);
    // Spans that agree are fine, as when two adjacent pieces share an edge; a string rendered at
    // two places is ambiguous and gives nothing.
    if (found && *found != position) return std::nullopt;
    found = position;
  }
  return found;
}

std::optional<text::TemplateSpan> unique_tagged_span(const text::TemplateOutput& output, std::int32_t tag) {
  std::optional<text::TemplateSpan> found;
  for (const auto& span : output.tagged_spans) {
    if (span.tag != tag) continue;
    if (found) return std::nullopt;
    found = text::TemplateSpan{span.begin, span.end};
  }
  return found;
}

SplitChat split_rendered_chat(const text::TemplateOutput& output,
                              std::span<const ChatContentKind> expected_media) {
  SplitChat split;
  split_turns(output, split);
  split_media(output, expected_media, split);
  return split;
}

}  // namespace drelix::models::qwen3_5::frontend
