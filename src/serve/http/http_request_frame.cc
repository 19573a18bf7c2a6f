/*
 * Finds the end of one HTTP request in a buffer that grows between calls. scan first looks for the
 * blank line that ends the head, gives the header lines to read_framing, and then either compares
 * the buffered size with the declared length or walks the chunks in scan_chunks. Its progress
 * lives in the scanner's members as offsets from the request's first byte, so that byte has to
 * stay at the front of the buffer until reset. Any status other than NeedMore is final until then.
 */
#include "serve/http/http_request_frame.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace drelix::serve {
namespace {

constexpr std::uint64_t kMaxChunkLine = 1024;

// Only `text` is folded, so `lower` has to be in lower case already. The size check comes first
// because std::equal reads as many characters of `lower` as `text` has.
bool equals_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  // At most 18 digits keep the value below 10^18, so the arithmetic cannot overflow 64 bits. A
  // sign or a list such as "5, 5" gives no value.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

struct BodyFraming {
  bool bad = false;
  bool chunked = false;
  bool expects_continue = false;
  std::optional<std::uint64_t> length;
};

BodyFraming malformed() {
  BodyFraming framing;
  framing.bad = true;
  return framing;
}

// The header lines between the request line and the blank line.
BodyFraming read_framing(std::string_view headers) {
  BodyFraming framing;
  int lengths = 0;
  int codings = 0;
  while (!headers.empty()) {
    // The caller cuts the range just after a line feed, so one is found for every line. Without it
    // `end + 1` would wrap to 0 and the loop would never advance.
    const std::size_t end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end + 1);
    if (line.empty() || line.back() != '\r') return malformed();  // bare LF
    line.remove_suffix(1);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return malformed();  // folded line
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) return malformed();
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equals_lower(name, "content-length")) {
      ++lengths;
      framing.length = decimal(value);
      if (!framing.length) return malformed();
    } else if (equals_lower(name, "transfer-encoding")) {
      ++codings;
      // Only the single coding "chunked" is accepted; a list such as "gzip, chunked" is refused.
      if (!equals_lower(value, "chunked")) return malformed();
      framing.chunked = true;
    } else if (equals_lower(name, "expect")) {
      framing.expects_continue = equals_lower(value, "100-continue");
    }
  }
  // Repeated lengths are refused even when they agree, as is a length beside a coding: either
  // could let another parser see a different end.
  if (lengths > 1 || codings > 1 || (lengths == 1 && codings == 1)) return malformed();
  return framing;
}

std::optional<std::uint64_t> hexadecimal(std::string_view text) {
  // Fifteen hex digits stay below 2^60, so adding a chunk size and its CRLF to an offset cannot
  // wrap.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace

std::uint64_t max_chunked_body_bytes(const FrameLimits& limits) {
  // The cap at 2^60 keeps the sum below from overflowing for a huge limit. A limit of 16 MiB gives
  // 16 MiB + 1 MiB + 64 KiB, or 17891328 bytes.
  const std::uint64_t limit = std::min<std::uint64_t>(limits.max_body_bytes, std::uint64_t{1} << 60);
  return limit + limit / 16 + 64 * 1024;
}

RequestLine read_request_line(std::string_view data) {
  const std::size_t end = data.find("\r\n");
  if (end == std::string_view::npos) return {};
  const std::string_view line = data.substr(0, end);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t second = line.find(' ', first + 1);
  // In "GET /health HTTP/1.1" the spaces are at 3 and 11, so the target has 11 - 3 - 1 = 7
  // characters. A third space is refused here; two adjacent ones leave an empty target, which the
  // check below refuses.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return {};
  RequestLine parts{line.substr(0, first), line.substr(first + 1, second - first - 1),
                    line.substr(second + 1)};
  if (parts.method.empty() || parts.target.empty() || parts.version.empty()) return {};
  return parts;
}

void RequestFrameScanner::reset() {
  frame_ = RequestFrame{};
  head_scanned_ = 0;
  head_lines_ = 0;
  chunked_ = false;
  body_length_ = 0;
  chunk_at_ = 0;
  decoded_ = 0;
}

// Resumes at chunk_at_; Complete sets frame_.request_bytes.
FrameStatus RequestFrameScanner::scan_chunks(std::string_view data) {
  // Framing costs a few bytes per chunk; a body of many tiny chunks is
  // bounded by its raw size as well, also while a chunk is arriving.
  const std::uint64_t max_body = limits_.max_body_bytes;
  const std::uint64_t max_raw = max_chunked_body_bytes(limits_);
  const auto need_more = [&] {
    return data.size() - frame_.head_bytes > max_raw ? FrameStatus::BodyTooLarge : FrameStatus::NeedMore;
  };
  while (true) {
    if (chunk_at_ - frame_.head_bytes > max_raw) return FrameStatus::BodyTooLarge;
    const std::size_t end = data.find('\n', chunk_at_);
    if (end == std::string_view::npos) {
      // A size line still without its line feed after 1024 bytes is refused, so it cannot keep the
      // scan waiting.
      return data.size() - chunk_at_ > kMaxChunkLine ? FrameStatus::BadFraming : need_more();
    }
    std::string_view line = data.substr(chunk_at_, end - chunk_at_);
    if (line.size() > kMaxChunkLine || line.empty() || line.back() != '\r') return FrameStatus::BadFraming;
    line.remove_suffix(1);
    // Chunk extensions are ignored: "5;a=b" has size 5.
    const std::optional<std::uint64_t> size = hexadecimal(line.substr(0, line.find(';')));
    if (!size) return FrameStatus::BadFraming;
    const std::uint64_t data_at = end + 1;
    if (*size == 0) {
      // No trailers: the last chunk is followed by the blank line alone.
      if (data.size() - data_at < 2) return need_more();
      if (data.substr(data_at, 2) != "\r\n") return FrameStatus::BadFraming;
      frame_.request_bytes = data_at + 2;
      return FrameStatus::Complete;
    }
    // Judged from the size line alone, before the chunk's data arrives. The inner min keeps the
    // subtraction from going below zero.
    if (*size > max_body - std::min(max_body, decoded_)) return FrameStatus::BodyTooLarge;
    if (data.size() - data_at < *size + 2) return need_more();
    if (data.substr(data_at + *size, 2) != "\r\n") return FrameStatus::BadFraming;
    decoded_ += *size;
    // With chunk_at_ at 100, "5\r\nhello\r\n" has its data at 103 and the next size line at 110.
    // Moving on only after a whole chunk lets a later call resume here.
    chunk_at_ = data_at + *size + 2;
  }
}

RequestFrame RequestFrameScanner::scan(std::string_view data) {
  if (frame_.status != FrameStatus::NeedMore) return frame_;
  if (frame_.head_bytes == 0) {
    // The head ends with the first line that is exactly CRLF after the
    // request line; the search resumes two bytes back so that a terminator
    // split between calls is found.
    const std::size_t first = data.find('\n');
    std::size_t blank = std::string_view::npos;
    if (first != std::string_view::npos) {
      // The terminator is three bytes long, so two old bytes are enough to step back. Starting no
      // earlier than the first line feed lets a request without headers end its head there.
      const std::uint64_t from = std::max<std::uint64_t>(first, head_scanned_ >= 2 ? head_scanned_ - 2 : 0);
      blank = data.find("\n\r\n", from);
    }
    const std::uint64_t head_end = blank == std::string_view::npos ? data.size() : blank + 3;
    if (head_end > head_scanned_) {
      head_lines_ +=
          static_cast<std::uint64_t>(std::count(data.begin() + static_cast<std::ptrdiff_t>(head_scanned_),
                                                data.begin() + static_cast<std::ptrdiff_t>(head_end), '\n'));
      head_scanned_ = head_end;
    }
    // The blank line's own line feed is counted too, hence the 1: a limit of 128 lines allows 129
    // line feeds.
    if (head_end > limits_.max_head_bytes || head_lines_ > limits_.max_head_lines + 1) {
      frame_.status = FrameStatus::HeadTooLarge;
      return frame_;
    }
    if (blank == std::string_view::npos) return frame_;
    frame_.head_bytes = head_end;
    // The range keeps the last header's line feed and leaves out the blank line; it is empty when
    // there are no headers.
    const BodyFraming framing = read_framing(data.substr(first + 1, blank + 1 - (first + 1)));
    if (framing.bad) {
      frame_.status = FrameStatus::BadFraming;
      return frame_;
    }
    chunked_ = framing.chunked;
    chunk_at_ = head_end;
    body_length_ = framing.length.value_or(0);
    frame_.expects_continue = framing.expects_continue;
    frame_.chunked = chunked_;
    frame_.content_length = body_length_;
    if (!chunked_ && body_length_ > limits_.max_body_bytes) frame_.status = FrameStatus::BodyTooLarge;
  }
  if (frame_.status == FrameStatus::NeedMore) {
    if (chunked_) {
      frame_.status = scan_chunks(data);
    } else if (data.size() - frame_.head_bytes >= body_length_) {
      frame_.status = FrameStatus::Complete;
      frame_.request_bytes = frame_.head_bytes + body_length_;
    }
  }
  if (frame_.status == FrameStatus::BodyTooLarge) frame_.request_bytes = frame_.head_bytes;
  if (frame_.status != FrameStatus::NeedMore) frame_.expects_continue = false;
  return frame_;
}

}  // namespace drelix::serve
