// Media placeholder expansion: once the Vision grids of a prompt's media are
// known, every pad marker the chat template printed becomes as many pad
// markers as its item has tokens (video groups each with their timestamp and
// vision wrapper), the runs of pads are recorded, and every byte offset the
// rendered chat carries moves to its place in the longer text. Pure; called
// by the prompt processor on the request's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/qwen3_5/frontend/chat_template.h"
#include "models/qwen3_5/frontend/vision_item.h"

namespace drelix::models::qwen3_5::frontend {

inline constexpr std::string_view kImagePadMarker = "<|image_pad|>";
inline constexpr std::string_view kVideoPadMarker = "<|video_pad|>";
inline constexpr std::string_view kVisionStartMarker = "<|vision_start|>";
inline constexpr std::string_view kVisionEndMarker = "<|vision_end|>";

// The pad marker of a media kind: image for 1, video otherwise.
std::string_view pad_marker(std::uint8_t kind);

// One replaced pad marker: its old byte range and where it ends in the new text.
struct OffsetMapEntry {
  std::uint64_t old_begin = 0;
  std::uint64_t old_end = 0;
  std::uint64_t new_end = 0;
};

// Expands the chat's placeholders (one item per placeholder, input order) and
// returns it with its media_runs. std::invalid_argument when the media do not
// match the placeholders or the expansion is too large; std::logic_error when
// the chat was already expanded or its placeholder metadata or offsets are
// broken. The chat is consumed either way.
RenderedChat expand_media_placeholders(RenderedChat chat, std::span<const VisionItem> items);

// Appends the pads of item `index` (with per-group timestamps and wrappers
// for a video) and records their runs.
void append_media_expansion(std::string& out, const VisionItem& item, std::uint64_t index,
                            std::vector<MediaByteRun>& runs);

// The new place of old offset `offset`: an offset at a placeholder's begin
// stays in front of its expansion, one at its end lands just after it.
// std::logic_error name + " byte offset exceeds rendered chat" or name + "
// intersects a media placeholder".
std::uint64_t remap_offset(std::span<const OffsetMapEntry> map, std::uint64_t old_length,
                           std::uint64_t offset, std::string_view name);

}  // namespace drelix::models::qwen3_5::frontend
