// Request framing of the HTTP connections: where one request (its head and
// its body) ends in the bytes a connection has buffered. The connection
// intake reads a whole request before a worker thread sees it, so that slow
// or idle clients never hold a worker, and the worker's reads end exactly
// at the request's end, so that no body byte is ever taken for the next
// request. Framing that two parsers could read differently (duplicate or
// malformed lengths, a length with a transfer coding, folded or bare-LF
// header lines, chunk trailers) is refused. Pure functions; no state.
#pragma once

#include <cstdint>
#include <string_view>

namespace drelix::serve {

struct FrameLimits {
  std::uint64_t max_head_bytes = 64 * 1024;  // request line and header lines
  std::uint64_t max_head_lines = 128;        // request line and header lines
  std::uint64_t max_body_bytes = 0;          // the payload limit (decoded bytes)
};

enum class FrameStatus : std::uint8_t {
  NeedMore,      // the request is not complete yet
  Complete,      // request_bytes hold the whole request
  BodyTooLarge,  // the head is complete; the body passes the limit (413 at once), the rest is never read
  HeadTooLarge,  // answer 431 and close
  BadFraming,    // answer 400 and close
};

struct RequestFrame {
  FrameStatus status = FrameStatus::NeedMore;
  std::uint64_t head_bytes = 0;     // with the blank line; 0 until the head is complete
  std::uint64_t request_bytes = 0;  // head and framed body when Complete; head_bytes when BodyTooLarge
  bool expects_continue = false;    // "Expect: 100-continue" with a body still to come
  // Once the head is complete: the body's framing.
  bool chunked = false;
  std::uint64_t content_length = 0;  // without chunked framing
};

// The most bytes a chunked body may take on the wire: its decoded limit and
// a sixteenth more (and 64 KiB) for the chunk framing. A body whose framing
// passes it is refused like one whose data passes the limit.
std::uint64_t max_chunked_body_bytes(const FrameLimits& limits);

// The three parts of a request line ("GET /health HTTP/1.1"); all empty
// when the head's first line is not three parts separated by single spaces.
struct RequestLine {
  std::string_view method;
  std::string_view target;
  std::string_view version;
};

// The request line at the front of `data` (a request's head). The views
// point into `data`.
RequestLine read_request_line(std::string_view data);

// Scans the bytes of one request as they arrive. Each call is given all
// bytes buffered so far from the request's first byte (the same prefix
// growing); work done by earlier calls is not repeated, so a request that
// arrives a byte at a time costs linear time. reset() starts a new request.
class RequestFrameScanner {
 public:
  explicit RequestFrameScanner(const FrameLimits& limits) : limits_(limits) {}

  RequestFrame scan(std::string_view data);
  void reset();

 private:
  FrameStatus scan_chunks(std::string_view data);

  FrameLimits limits_;
  RequestFrame frame_;
  std::uint64_t head_scanned_ = 0;  // bytes searched for the head's end
  std::uint64_t head_lines_ = 0;    // line feeds in those bytes
  bool chunked_ = false;
  std::uint64_t body_length_ = 0;
  std::uint64_t chunk_at_ = 0;  // the next chunk line
  std::uint64_t decoded_ = 0;   // chunk data bytes before chunk_at_
};

}  // namespace drelix::serve
