/*
 * Rebuilds the rendered chat text with each media placeholder replaced by its full run of pads.
 * One pass copies the text between placeholders, appends each expansion and notes how far the text
 * has shifted. The stored offsets are then moved through that map, and only after that does the
 * new text replace the old. The map depends on placeholders being ordered and disjoint, which the
 * pass enforces as it goes.
 */
#include "models/qwen3_5/frontend/placeholder_expansion.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "models/qwen3_5/frontend/vision_geometry.h"

namespace drelix::models::qwen3_5::frontend {

namespace {

// Both the image and the video pad marker are 13 bytes long; the size arithmetic and the
// placeholder check rely on it.
constexpr std::uint64_t kPadMarkerBytes = 13;

void append_pads(std::string& out, std::string_view marker, std::uint64_t count) {
  const std::uint64_t room = std::numeric_limits<std::size_t>::max() - out.size();
  // Dividing the room, rather than multiplying the count, keeps the test itself from overflowing.
  if (count > room / kPadMarkerBytes) throw std::invalid_argument("vision placeholder expansion is too large");
  out.reserve(out.size() + count * kPadMarkerBytes);
  for (std::uint64_t i = 0; i < count; ++i) out.append(marker);
}

// Fixed notation with one decimal, so 12.34 prints as 12.3 and 3 as 3.0.
std::string timestamp_text(double seconds) {
  std::ostringstream stream;
  stream.setf(std::ios::fixed, std::ios::floatfield);
  stream.precision(1);
  stream << seconds;
  return stream.str();
}

}  // namespace

std::string_view pad_marker(std::uint8_t kind) { return kind == 1 ? kImagePadMarker : kVideoPadMarker; }

void append_media_expansion(std::string& out, const VisionItem& item, std::uint64_t index,
                            std::vector<MediaByteRun>& runs) {
  const std::uint64_t n = tokens_per_group(item);
  if (item.kind == 1) {
    const std::uint64_t before = out.size();
    append_pads(out, kImagePadMarker, n);
    // The recorded range covers the pads alone. For a video the timestamp and the start and end
    // markers stay outside it, and each group gets its own run.
    runs.push_back({before, out.size(), 1, index, 0});
    return;
  }
  if (item.grid_t < 0 || item.timestamps.size() != static_cast<std::uint64_t>(item.grid_t)) {
    throw std::logic_error("video timestamp count does not match grid");
  }
  for (std::uint64_t g = 0; g < item.timestamps.size(); ++g) {
    out.append("<").append(timestamp_text(item.timestamps[g])).append(" seconds>");
    out.append(kVisionStartMarker);
    const std::uint64_t before = out.size();
    append_pads(out, kVideoPadMarker, n);
    runs.push_back({before, out.size(), 2, index, g});
    out.append(kVisionEndMarker);
  }
}

// Take a placeholder at 10 to 23 that grows to three pads, so new_end is 10 + 39 = 49. Offset 10
// stays 10, 15 throws, 23 becomes 49 and 30 becomes 56.
std::uint64_t remap_offset(std::span<const OffsetMapEntry> map, std::uint64_t old_length,
                           std::uint64_t offset, std::string_view name) {
  if (offset > old_length) throw std::logic_error(std::string(name) + " byte offset exceeds rendered chat");
  // Finds the first entry whose old_end lies beyond the offset, which requires a map sorted by
  // old_end. An offset equal to old_end therefore falls after that entry.
  const auto found = std::upper_bound(map.begin(), map.end(), offset,
                                      [](std::uint64_t x, const OffsetMapEntry& e) { return x < e.old_end; });
  if (found != map.end() && found->old_begin < offset) {
    throw std::logic_error(std::string(name) + " intersects a media placeholder");
  }
  if (found == map.begin()) return offset;
  const OffsetMapEntry& previous = *(found - 1);
  // If an expansion is shorter than its marker, the unsigned difference wraps, and adding it wraps
  // back to the correct smaller offset.
  return offset + (previous.new_end - previous.old_end);
}

RenderedChat expand_media_placeholders(RenderedChat chat, std::span<const VisionItem> items) {
  if (!chat.media_runs.empty()) {
    throw std::logic_error("rendered chat media placeholders were already expanded");
  }
  if (chat.media_placeholders.size() != items.size()) {
    throw std::invalid_argument("chat media count does not match rendered placeholders");
  }
  const std::string& old = chat.text;
  const std::uint64_t old_length = old.size();
  std::string out;
  out.reserve(old.size());
  std::vector<OffsetMapEntry> map;
  map.reserve(items.size());
  std::vector<MediaByteRun> runs;
  std::uint64_t previous_end = 0;
  for (std::uint64_t i = 0; i < items.size(); ++i) {
    const MediaPlaceholder& placeholder = chat.media_placeholders[i];
    const auto kind = static_cast<std::uint8_t>(placeholder.kind);
    // Placeholder i must refer to media item i, because items are looked up by position alone.
    if (placeholder.media_index != i || kind != items[i].kind) {
      throw std::invalid_argument("chat media order does not match rendered placeholders");
    }
    // The order of these tests matters: begin must not pass end before the subtraction, and both
    // must lie within the text before substr is called.
    if (placeholder.begin < previous_end || placeholder.end > old_length || placeholder.begin > placeholder.end ||
        placeholder.end - placeholder.begin != kPadMarkerBytes ||
        std::string_view(old).substr(placeholder.begin, kPadMarkerBytes) != pad_marker(kind) ||
        (kind != 1 && kind != 2)) {
      throw std::logic_error("rendered media placeholder metadata does not match its text");
    }
    out.append(old, previous_end, placeholder.begin - previous_end);
    append_media_expansion(out, items[i], i, runs);
    // The entry is added after the expansion, so new_end includes the growth of this and all
    // earlier placeholders, and remap_offset needs just the nearest one.
    map.push_back({placeholder.begin, placeholder.end, out.size()});
    previous_end = placeholder.end;
  }
  out.append(old, previous_end, std::string::npos);

  // Both ends of a span are remapped on their own, so a span that encloses a placeholder grows
  // with it, while one that starts or ends inside it throws.
  for (auto& span : chat.literal_spans) {
    span.begin = remap_offset(map, old_length, span.begin, "literal span");
    span.end = remap_offset(map, old_length, span.end, "literal span");
  }
  if (chat.rewrite_checkpoint) {
    chat.rewrite_checkpoint->offset =
        remap_offset(map, old_length, chat.rewrite_checkpoint->offset, "rewrite checkpoint");
  }
  for (auto& boundary : chat.rewrite_execution_boundaries) {
    boundary = remap_offset(map, old_length, boundary, "rewrite execution boundary");
  }
  // Boundaries without a value stay empty, so the indices of the list keep their meaning.
  for (auto& boundary : chat.message_boundaries) {
    if (boundary) boundary = remap_offset(map, old_length, *boundary, "message boundary");
  }
  for (auto& boundary : chat.cache_boundaries) {
    if (boundary) boundary = remap_offset(map, old_length, *boundary, "cache boundary");
  }
  // The placeholders hold offsets into the old text and are dropped along with it; media_runs
  // takes over as the record of where media lie.
  chat.media_placeholders.clear();
  chat.text = std::move(out);
  chat.media_runs = std::move(runs);
  return chat;
}

}  // namespace drelix::models::qwen3_5::frontend
