/*
 * Separates streamed model text into content that can be passed on at once and a tool-call block
 * that is held until the end. feed looks for the opening tag, even when it is split across calls,
 * and from there on captures everything. finish, allowed once, decodes the capture into calls or
 * gives the held text back as content. Without a contract, text passes straight through.
 */
#include "models/qwen3_5/frontend/tool_call_decoder.h"

#include <stdexcept>
#include <utility>

#include "models/qwen3_5/frontend/tool_call_markup.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

constexpr std::string_view kCallOpen = "<tool_call>";

bool is_markup_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

[[noreturn]] void throw_finished() { throw std::logic_error("tool-call output decoder is already finished"); }

}  // namespace

ToolCallOutputDecoder::ToolCallOutputDecoder(std::shared_ptr<const ToolCallOutputContract> contract,
                                             std::uint32_t max_name_bytes)
    : contract_(std::move(contract)), max_name_bytes_(max_name_bytes) {}

std::string ToolCallOutputDecoder::feed(std::string_view text) {
  if (finished_) throw_finished();
  if (text.empty()) return {};
  if (!contract_) return std::string(text);
  if (capturing_) {
    captured_.append(text);
    return {};
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char byte = text[i];
    if (matched_ > 0) {
      if (byte == kCallOpen[matched_]) {
        if (++matched_ == kCallOpen.size()) {
          // The whitespace before the tag is kept in the capture, so a failed decode can restore
          // the text exactly.
          captured_ = std::move(pending_whitespace_);
          captured_.append(kCallOpen);
          captured_.append(text.substr(i + 1));
          pending_whitespace_.clear();
          matched_ = 0;
          capturing_ = true;
          return out;
        }
        continue;
      }
      // The held bytes were not a tag, so they are released and the current byte is examined
      // afresh. In "<<tool_call>" the second '<' thus starts a new match; no other restart is
      // possible, as '<' occurs only at the tag's start.
      out += pending_whitespace_;
      out.append(kCallOpen.substr(0, matched_));
      pending_whitespace_.clear();
      matched_ = 0;
    }
    if (byte == '<') {
      matched_ = 1;
    } else if (is_markup_space(byte)) {
      // Held back because it may turn out to precede a call.
      pending_whitespace_ += byte;
    } else {
      out += pending_whitespace_;
      pending_whitespace_.clear();
      out += byte;
    }
  }
  return out;
}

ToolCallDecodeResult ToolCallOutputDecoder::finish() {
  if (finished_) throw_finished();
  finished_ = true;
  ToolCallDecodeResult result;
  if (!contract_) return result;
  detail::MarkupDecode decoded = detail::decode_tool_call_markup(captured_, contract_.get(), max_name_bytes_);
  result.stats = decoded.stats;
  if (capturing_ && decoded.ok) {
    result.calls = std::move(decoded.calls);
  } else {
    // Whitespace, partial tag and capture are joined in stream order; an output ending in "<tool"
    // gets those 5 bytes back here.
    result.content = std::move(pending_whitespace_);
    result.content.append(kCallOpen.substr(0, matched_));
    result.content.append(captured_);
    result.error = decoded.error;
  }
  pending_whitespace_.clear();
  captured_.clear();
  matched_ = 0;
  capturing_ = false;
  return result;
}

}  // namespace drelix::models::qwen3_5::frontend
