// One client connection of the HTTP server: its socket, the bytes read from
// it, and the request being served. The connection intake fills the buffer
// until a whole request has arrived; a worker then serves that request with
// the HTTP library, which reads it through this Stream. Reads never touch
// the socket: they end at the request's last byte, so a body the library
// leaves unread is skipped rather than parsed as the next request, and a
// pipelined request stays buffered for its turn. Writes go to the socket
// with a time-out; the socket sends without delay (no Nagle), so a small
// answer on a kept-alive connection never waits for the client's delayed
// acknowledgement.
//
// Owned by exactly one of the intake thread or one worker at a time (handed
// over with the connection), so nothing here locks. peer_closed may be
// called by the worker while it serves a request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "serve/http/http_request_frame.h"

namespace drelix::serve {

class HttpConnection final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of `socket` and makes it non-blocking.
  HttpConnection(socket_t socket, const FrameLimits& limits, std::chrono::milliseconds write_timeout);
  ~HttpConnection() override;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Intake side. Reads what the socket holds (at most `max_bytes`): the
  // number of bytes read, 0 when nothing was waiting, -1 when the peer
  // closed or the socket failed.
  std::int64_t receive(std::uint64_t max_bytes);
  // The framing of the request that starts at the front of the buffer.
  RequestFrame scan();
  // The request line of that request (empty parts until its first line
  // has arrived); the views are valid until the buffer next changes.
  RequestLine request_line() const;
  bool has_buffered_bytes() const { return buffer_.size() > consumed_; }
  std::uint64_t buffered_bytes() const { return buffer_.size() - consumed_; }
  // Best effort for a short answer or interim line on a failing connection.
  void send_now(std::string_view text);

  // Worker side: serve the scanned request. begin_request limits reads to
  // it; end_request skips what the library left unread and answers whether
  // the connection may carry another request.
  void begin_request(const RequestFrame& frame);
  bool end_request();
  // The served request's body passes the payload limit (and was not read).
  bool body_over_limit() const { return over_limit_; }
  bool continue_sent() const { return continue_sent_; }
  void set_continue_sent() { continue_sent_ = true; }
  std::uint64_t requests_served() const { return requests_served_; }

  // True when the client is known to be gone: the connection was reset or
  // the socket failed. A client that has finished sending (a FIN) may still
  // be reading (HTTP/1.1 allows a half-close after the request), so its
  // end of stream alone is no disconnect. Before any byte of the answer has
  // been written, such a client of an HTTP/1.1 request is sent one interim
  // "100 Continue" (which every HTTP/1.1 client skips): a client that has
  // closed its socket answers it with a reset, which a later call sees.
  // Never blocks.
  bool peer_closed() const;

  // Deadlines kept by the intake.
  Clock::time_point deadline;
  bool request_started = false;  // a byte of the next request has arrived

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  // The status line of a 529 answer says "Overloaded".
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return socket_; }

  // The connection whose request the calling worker is serving, or null.
  // Valid only while that request is being served.
  static HttpConnection* current();
  static void set_current(HttpConnection* connection);

 private:
  socket_t socket_;
  std::chrono::milliseconds write_timeout_;
  RequestFrameScanner scanner_;
  std::string buffer_;
  std::uint64_t consumed_ = 0;     // bytes of buffer_ handed out or skipped
  std::uint64_t window_end_ = 0;   // reads stop here
  std::uint64_t request_end_ = 0;  // the request's last byte; skipped to at its end
  bool close_after_ = false;       // the request's body was not framed whole
  bool over_limit_ = false;
  bool continue_sent_ = false;
  std::uint64_t requests_served_ = 0;
  // Of the request being served: whether an interim answer may be sent (an
  // HTTP/1.1 request and no byte of its answer written yet), and whether
  // peer_closed has sent its one interim answer.
  bool interim_allowed_ = false;
  mutable bool interim_sent_ = false;
  bool answer_begun_ = false;  // a byte of the answer has been written

  // Socket writes within the write time-out: as much as goes (-1 on failure),
  // or all of `text`.
  ssize_t send_some(const char* ptr, size_t size);
  bool send_whole(std::string_view text);
};

}  // namespace drelix::serve
