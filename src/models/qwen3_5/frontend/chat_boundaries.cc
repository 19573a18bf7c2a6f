// Positions a later request will render identically: message ends, the
// generation-prompt start, the rewrite checkpoint and the cache-marker
// positions. A position the markup does not settle is confirmed by rendering
// a shorter or longer conversation and comparing; an unsettled position stays
// empty, which is never an error.
#include <algorithm>
#include <map>
#include <string_view>

#include "models/qwen3_5/frontend/chat_render_state.h"
#include "text/utf8.h"

namespace drelix::models::qwen3_5::frontend {

namespace {

// The newline is part of the match, so it is 17 bytes long: one for the line break and 16 for the
// closing tag.
constexpr std::string_view kToolResponseEnd = "\n</tool_response>";
constexpr std::string_view kToolResponseOpen = "<tool_response>";
constexpr std::string_view kToolResponseClose = "</tool_response>";
constexpr std::uint64_t kVisionEndBytes = 14;

struct Range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

bool is_instruction(ChatRole role) { return role == ChatRole::System || role == ChatRole::Developer; }

bool has_media(const ChatMessage& message) {
  return std::any_of(message.content.begin(), message.content.end(),
                     [](const ChatContentPart& part) { return part.kind != ChatContentKind::Text; });
}

// A user message that is more than one tool-response block. Text that is not
// UTF-8 ends the render with the decoder's error.
bool is_real_user_query(const ChatMessage& message) {
  if (message.role != ChatRole::User) return false;
  if (has_media(message)) return true;
  std::string joined;
  for (const auto& part : message.content) joined += part.text;
  // The parts are joined before decoding and trimming, so a tool-response block split over several
  // text parts is still recognised.
  const auto points = text::decode_utf8(joined, "message content");
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && text::is_unicode_whitespace(points[first].codepoint)) ++first;
  while (last > first && text::is_unicode_whitespace(points[last - 1].codepoint)) --last;
  // An empty or whitespace-only user message counts as a real query.
  if (first == last) return true;
  const std::uint64_t begin = points[first].offset;
  const std::uint64_t end = points[last - 1].offset + points[last - 1].length;
  const std::string_view trimmed = std::string_view(joined).substr(begin, end - begin);
  // Just the two ends are tested, so several blocks in a row, or blocks with text between them,
  // still count as a block. A closing tag followed by "ok" fails ends_with, which makes that
  // message a real query.
  const bool block =
      trimmed.size() >= 16 && trimmed.starts_with(kToolResponseOpen) && trimmed.ends_with(kToolResponseClose);
  return !block;
}

// Works out the positions for one finished render. The stages hand results to each other through
// the fields at the bottom, so an object is meant for a single run().
class BoundaryResolver {
 public:
  BoundaryResolver(const ChatRenderState& state, RenderedChat& chat)
      : state_(state), chat_(chat), messages_(*state.messages), options_(*state.options) {}

  // The order matters: the ranges place messages in turns, the message stage uses that placement
  // and sets generation_, the checkpoint stage reads both, and the cache stage starts from the
  // message boundaries already found.
  void run() {
    compute_message_ranges();
    compute_message_boundaries();
    compute_rewrite_checkpoint();
    compute_cache_boundaries();
  }

 private:
  // Finds where the first k messages end by rendering them alone, without a generation prompt. If
  // that text and its literal spans match the start of the full output, its length is the
  // boundary: a matching render of 120 bytes gives position 120. A mismatch gives an empty value.
  // Either result is also written to message_boundaries[k], replacing what was there.
  std::optional<std::uint64_t> prefix_boundary(std::uint64_t k) {
    if (k > messages_.size()) return std::nullopt;
    if (const auto found = memo_.find(k); found != memo_.end()) return found->second;
    nlohmann::ordered_json copy = state_.context;
    const auto& all = state_.context["messages"];
    nlohmann::ordered_json shortened = nlohmann::ordered_json::array();
    for (std::uint64_t i = 0; i < k; ++i) shortened.push_back(all[i]);
    copy["messages"] = std::move(shortened);
    copy["add_generation_prompt"] = false;
    const text::TemplateOutput shorter = state_.run(copy, true);
    std::optional<std::uint64_t> boundary;
    if (outputs_agree_up_to(state_.output, shorter, shorter.text.size())) boundary = shorter.text.size();
    memo_[k] = boundary;
    chat_.message_boundaries[k] = boundary;
    return boundary;
  }

  // Linear in the tagged spans plus n log(turns): a request may carry many
  // messages.
  void compute_message_ranges() {
    // A message's range is the hull of its tagged content, reasoning and media: reasoning at 40-60
    // and content at 70-90 give 40-90. A message that left no trace in the output keeps an empty
    // range and is assigned to no turn.
    const auto& output = state_.output;
    const auto& segments = state_.split.segments;
    ranges_.assign(messages_.size(), std::nullopt);
    message_segment_.assign(messages_.size(), std::nullopt);
    segment_share_.assign(segments.size(), 0);
    const auto cover = [this](std::size_t j, std::uint64_t begin, std::uint64_t end) {
      auto& range = ranges_[j];
      if (!range) {
        range = Range{begin, end};
      } else {
        range->begin = std::min(range->begin, begin);
        range->end = std::max(range->end, end);
      }
    };
    // Tags are handed out from 1 upward; map each back to its message.
    std::vector<std::optional<std::size_t>> tag_owner(state_.tags.size() + 1);
    for (std::size_t j = 0; j < messages_.size(); ++j) {
      const auto& record = state_.records[j];
      // Tag 0 means that nothing was registered, as for a media part or absent reasoning, and must
      // not claim an owner.
      const auto own = [&](std::int32_t tag) {
        if (tag > 0 && static_cast<std::size_t>(tag) < tag_owner.size()) tag_owner[tag] = j;
      };
      own(record.content_tag);
      own(record.reasoning_tag);
      for (const std::int32_t tag : record.part_tags) own(tag);
    }
    for (const auto& span : output.tagged_spans) {
      if (span.tag > 0 && static_cast<std::size_t>(span.tag) < tag_owner.size() && tag_owner[span.tag]) {
        cover(*tag_owner[span.tag], span.begin, span.end);
      }
    }
    // Media parts carry no tag, so their extent comes from the placeholders found when the output
    // was split.
    for (std::size_t j = 0; j < messages_.size(); ++j) {
      for (const auto& ref : state_.records[j].media_refs) {
        if (ref && *ref < state_.split.media_placeholders.size()) {
          const auto& placeholder = state_.split.media_placeholders[*ref];
          cover(j, placeholder.begin, placeholder.end);
        }
      }
    }
    for (std::size_t j = 0; j < messages_.size(); ++j) {
      if (!ranges_[j]) continue;
      // Turn contents are ordered and disjoint: only the last turn whose
      // content begins at or before the range can contain it.
      const auto after = std::upper_bound(
          segments.begin(), segments.end(), ranges_[j]->begin,
          [](std::uint64_t begin, const RoleSegment& segment) { return begin < segment.content_begin; });
      if (after == segments.begin()) continue;
      // With turn contents beginning at 10, 50 and 90 and a range beginning at 60, upper_bound
      // stops at the third turn, so s is 1.
      const auto s = static_cast<std::size_t>(after - segments.begin() - 1);
      // A range that runs past the turn's content stays without a segment. The share count lets
      // the next stage tell a turn with one message from a turn with several.
      if (ranges_[j]->end <= segments[s].content_end) {
        message_segment_[j] = s;
        ++segment_share_[s];
      }
    }
  }

  void compute_message_boundaries() {
    const auto& segments = state_.split.segments;
    const std::string_view text = state_.output.text;
    const std::size_t n = messages_.size();
    for (std::size_t j = 0; j < n; ++j) {
      if (!message_segment_[j]) continue;
      const RoleSegment& s = segments[*message_segment_[j]];
      // A turn's end is also the message's end when the turn is closed and no other message lies
      // in it.
      if (s.closed && segment_share_[*message_segment_[j]] == 1) chat_.message_boundaries[j + 1] = s.end;
      // Tool messages can share a turn, so each looks for its own closing marker. Everything from
      // the content's end through the marker must be template text, or a marker inside message
      // content could be taken for it. With the content ending at 200 and the marker right behind
      // it, q is 217; if a closed turn's content also ends at 217, the boundary moves on to the
      // turn's end.
      if (messages_[j].role == ChatRole::Tool && ranges_[j]) {
        const std::uint64_t from = ranges_[j]->end;
        const std::size_t p = text.find(kToolResponseEnd, from);
        if (p != std::string_view::npos) {
          const std::uint64_t q = p + kToolResponseEnd.size();
          if (q <= s.content_end && is_template_text(state_.output, from, q)) {
            chat_.message_boundaries[j + 1] = (q == s.content_end && s.closed) ? s.end : q;
          }
        }
      }
    }
    // An opening instruction that the markup did not settle is confirmed by a render. Calling
    // front() relies on render() having rejected an empty message list.
    if (is_instruction(messages_.front().role) && !chat_.message_boundaries[1]) prefix_boundary(1);
    // A continued message has no generation prompt, so the header of its turn takes that place.
    // Otherwise the prompt begins where a render of all n messages without it ends. With neither
    // option, the text ends together with message n.
    if (options_.continue_final_message) {
      if (!segments.empty()) generation_ = segments.back().header_begin;
    } else if (options_.add_generation_prompt) {
      generation_ = prefix_boundary(n);
    } else {
      chat_.message_boundaries[n] = text.size();
    }
  }

  // Chooses the position up to which a later request can count on the same text. If a further user
  // message leaves everything before the generation start unchanged, that start is used; if not,
  // the header of the first assistant turn after the latest query. With the header at 300 and the
  // generation start at 900, the outcome is {true, 900} or {false, 300}. Position 0 yields no
  // checkpoint.
  void compute_rewrite_checkpoint() {
    const auto& segments = state_.split.segments;
    std::optional<std::size_t> anchor;
    if (!options_.continue_final_message) {
      for (std::size_t j = messages_.size(); j-- > 0;) {
        if (is_real_user_query(messages_[j])) {
          anchor = j;
          break;
        }
        // The last tool message serves as anchor just when no real query exists, so the scan goes
        // on and a query found further up replaces it.
        if (messages_[j].role == ChatRole::Tool && !anchor) anchor = j;
      }
    }
    std::optional<std::size_t> after;
    if (anchor && message_segment_[*anchor]) {
      for (std::size_t s = *message_segment_[*anchor] + 1; s < segments.size(); ++s) {
        if (segments[s].role == ChatRole::Assistant) {
          after = s;
          break;
        }
      }
    }
    bool preserved = false;
    if (after && segments[*after].closed) {
      // Appending an empty user message shows how the template treats the finished assistant turns
      // once the conversation moves on, for example whether their reasoning is still printed.
      nlohmann::ordered_json probe = state_.context;
      probe["messages"].push_back({{"role", "user"}, {"content", ""}});
      probe["add_generation_prompt"] = false;
      const text::TemplateOutput probed = state_.run(probe, false);
      // The probe is rendered without a generation prompt, so the comparison has to stop where the
      // prompt begins.
      const std::uint64_t length = generation_ ? *generation_ : state_.output.text.size();
      preserved = outputs_agree_up_to(state_.output, probed, length);
    } else {
      // With no closed assistant turn to test, the preserve_thinking parameter decides; if absent
      // it counts as false.
      preserved = state_.context.value("preserve_thinking", false);
    }
    if (generation_ && *generation_ != 0) {
      chat_.rewrite_checkpoint =
          RenderedRewriteCheckpoint{preserved || options_.continue_final_message, *generation_};
    }
    // Replaces the checkpoint set above, because the text from this header on was found to change
    // or is not known to stay.
    if (!options_.continue_final_message && !preserved && after && segments[*after].header_begin != 0) {
      chat_.rewrite_checkpoint = RenderedRewriteCheckpoint{false, segments[*after].header_begin};
    }
  }

  // Message and part numbers count from 1. Numbers out of range give an empty position instead of
  // an error.
  std::optional<std::uint64_t> message_part_position(const ContextCacheMarker& marker) const {
    if (marker.message < 1 || marker.message > messages_.size() || marker.part < 1) return std::nullopt;
    const auto& record = state_.records[marker.message - 1];
    const std::size_t p = marker.part - 1;
    if (!record.array_content) {
      if (p >= record.part_ends.size()) return std::nullopt;
      // The parts were joined into one string, so the part's end is an offset in that string and
      // has to be traced to its place in the output.
      return locate_tagged_offset(state_.output, record.content_tag, record.part_ends[p]);
    }
    if (p >= record.part_tags.size()) return std::nullopt;
    if (record.media_refs[p]) {
      const auto& placeholders = state_.split.media_placeholders;
      if (*record.media_refs[p] >= placeholders.size()) return std::nullopt;
      // The position lies behind the bytes that follow the placeholder, so a placeholder ending at
      // 510 gives 524.
      return placeholders[*record.media_refs[p]].end + kVisionEndBytes;
    }
    const auto span = unique_tagged_span(state_.output, record.part_tags[p]);
    if (!span) return std::nullopt;
    return span->end;
  }

  void compute_cache_boundaries() {
    for (std::size_t i = 0; i < options_.cache_markers.size(); ++i) {
      const ContextCacheMarker& marker = options_.cache_markers[i];
      std::optional<std::uint64_t> position;
      switch (static_cast<ContextCacheMarkerLocation>(marker.location)) {
        case ContextCacheMarkerLocation::Message:
          if (marker.message <= messages_.size()) {
            // The extra render is paid for just when a marker asks for a boundary that is still
            // empty; prefix_boundary fills the slot read on the next line.
            if (!chat_.message_boundaries[marker.message]) prefix_boundary(marker.message);
            position = chat_.message_boundaries[marker.message];
          }
          break;
        case ContextCacheMarkerLocation::MessagePart:
          position = message_part_position(marker);
          break;
        case ContextCacheMarkerLocation::LeadingInstruction:
          // instruction_bytes is an offset into the joined instruction string, so array content
          // leaves the marker unsettled.
          if (is_instruction(messages_.front().role) && !state_.records.front().array_content) {
            position = locate_tagged_offset(state_.output, state_.records.front().content_tag,
                                            marker.instruction_bytes);
          }
          break;
        case ContextCacheMarkerLocation::Tool:
          if (marker.tool >= 1 && marker.tool <= state_.tool_tags.size()) {
            if (const auto span = unique_tagged_span(state_.output, state_.tool_tags[marker.tool - 1])) {
              position = span->end;
            }
          }
          break;
      }
      chat_.cache_boundaries[i] = position;
    }
  }

  // Borrowed, as are the messages and options it points to; they must outlive the resolver.
  const ChatRenderState& state_;
  RenderedChat& chat_;
  const std::vector<ChatMessage>& messages_;
  const ChatRenderOptions& options_;
  // Keeps empty results too, so a prefix that failed the comparison is not rendered again.
  std::map<std::uint64_t, std::optional<std::uint64_t>> memo_;
  std::vector<std::optional<Range>> ranges_;
  std::vector<std::optional<std::size_t>> message_segment_;
  std::vector<std::uint64_t> segment_share_;
  // Start of the generation prompt or of the continued turn's header. Empty when no prompt was
  // requested or its start could not be confirmed.
  std::optional<std::uint64_t> generation_;
};

}  // namespace

// Walks both span lists in step, which relies on their being sorted by begin: the loop ends at the
// first span that starts at or past `length`.
bool outputs_agree_up_to(const text::TemplateOutput& a, const text::TemplateOutput& b, std::uint64_t length) {
  if (a.text.size() < length || b.text.size() < length) return false;
  if (a.text.compare(0, length, b.text, 0, length) != 0) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    const bool more_a = i < a.input_spans.size() && a.input_spans[i].begin < length;
    const bool more_b = j < b.input_spans.size() && b.input_spans[j].begin < length;
    // When one list runs out the other must as well; a span left on one side means the same bytes
    // are literal in one output and not in the other.
    if (!more_a || !more_b) return more_a == more_b;
    // Ends are clipped before comparing, so with a length of 100 the spans 90-120 and 90-140 agree
    // as 90-100.
    if (a.input_spans[i].begin != b.input_spans[j].begin ||
        std::min(a.input_spans[i].end, length) != std::min(b.input_spans[j].end, length)) {
      return false;
    }
    ++i;
    ++j;
  }
}

void resolve_chat_boundaries(const ChatRenderState& state, RenderedChat& chat) {
  BoundaryResolver(state, chat).run();
}

}  // namespace drelix::models::qwen3_5::frontend
