// The structure of rendered chat text: ChatML turns, assistant thinking
// markup and Vision placeholders found in a template output. Markup counts
// only where the template wrote it: an occurrence that overlaps a literal span
// of request text is skipped. Pure functions; positions are byte offsets into
// the output text, ranges half-open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "jinja/template.h"
#include "models/qwen3_5/frontend/prompt_input.h"

namespace drelix::models::qwen3_5::frontend {

struct RoleSegment {
  ChatRole role = ChatRole::User;
  std::uint64_t header_begin = 0;   // the turn's "<|im_start|>"
  std::uint64_t content_begin = 0;  // after the role line's newline
  std::uint64_t content_end = 0;    // the "<|im_end|>", or the next turn / text end when unclosed
  std::uint64_t end = 0;            // after the end marker and one newline; content_end when unclosed
  bool closed = false;
};

struct MediaPlaceholder {
  std::uint64_t begin = 0;  // the pad marker
  std::uint64_t end = 0;    // begin + 13
  ChatContentKind kind = ChatContentKind::Image;
  std::uint64_t media_index = 0;
};

struct SplitChat {
  std::vector<RoleSegment> segments;
  std::vector<MediaPlaceholder> media_placeholders;
  std::vector<std::uint64_t> rewrite_execution_boundaries;
  bool thinking_open = false;
};

// Throws std::invalid_argument when the placeholders do not match the
// expected media (one kind per media item, in input order).
SplitChat split_rendered_chat(const text::TemplateOutput& output,
                              std::span<const ChatContentKind> expected_media);

// The first occurrence at or after `from` that overlaps no literal span.
std::optional<std::uint64_t> find_template_marker(const text::TemplateOutput& output, std::string_view marker,
                                                  std::uint64_t from);
// True when [begin, end) overlaps no literal span (also when begin >= end).
bool is_template_text(const text::TemplateOutput& output, std::uint64_t begin, std::uint64_t end);
// Where `offset` of the tagged source string landed in the text; empty when
// no span or two spans disagreeing cover it.
std::optional<std::uint64_t> locate_tagged_offset(const text::TemplateOutput& output, std::int32_t tag,
                                                  std::uint64_t offset);
// The output range of the one span carrying `tag`; empty for none or several.
std::optional<text::TemplateSpan> unique_tagged_span(const text::TemplateOutput& output, std::int32_t tag);

}  // namespace drelix::models::qwen3_5::frontend
