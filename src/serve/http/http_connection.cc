#include "serve/http/http_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace drelix::serve {
namespace {

constexpr std::uint64_t kReceiveChunk = 64 * 1024;
constexpr std::string_view kInterimAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
// The HTTP library names every status it has no phrase for "Internal Server
// Error"; the overload answer of the Anthropic family goes out with its own.
constexpr std::string_view kLibraryOverloadedLine = "HTTP/1.1 529 Internal Server Error\r\n";
constexpr std::string_view kOverloadedLine = "HTTP/1.1 529 Overloaded\r\n";
thread_local HttpConnection* current_connection = nullptr;

void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

HttpConnection::HttpConnection(socket_t socket, const FrameLimits& limits,
                               std::chrono::milliseconds write_timeout)
    : socket_(socket), write_timeout_(write_timeout), scanner_(limits) {
  const int flags = ::fcntl(socket_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
  // A response goes out as its head and then its body; with Nagle's
  // algorithm the body of a small answer would wait for the client to
  // acknowledge the head. Fails harmlessly on a socket that is not TCP.
  const int yes = 1;
  static_cast<void>(::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes)));
}

HttpConnection::~HttpConnection() {
  ::shutdown(socket_, SHUT_RDWR);
  ::close(socket_);
}

std::int64_t HttpConnection::receive(std::uint64_t max_bytes) {
  const std::uint64_t want = std::min(max_bytes, kReceiveChunk);
  if (want == 0) return 0;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + want);
  const ssize_t got = ::recv(socket_, buffer_.data() + old_size, want, MSG_DONTWAIT);
  buffer_.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
  if (got > 0) return got;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

RequestFrame HttpConnection::scan() { return scanner_.scan(std::string_view(buffer_).substr(consumed_)); }

RequestLine HttpConnection::request_line() const {
  return read_request_line(std::string_view(buffer_).substr(consumed_));
}

void HttpConnection::send_now(std::string_view text) {
  static_cast<void>(::send(socket_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
}

void HttpConnection::begin_request(const RequestFrame& frame) {
  // A body over the limit is never handed to the library; the library and
  // the body reader refuse it from its declared size or the flag.
  over_limit_ = frame.status == FrameStatus::BodyTooLarge;
  window_end_ = consumed_ + (over_limit_ ? frame.head_bytes : frame.request_bytes);
  request_end_ = consumed_ + frame.request_bytes;
  close_after_ = frame.status != FrameStatus::Complete;
  interim_allowed_ = request_line().version == "HTTP/1.1";
  interim_sent_ = false;
  answer_begun_ = false;
}

bool HttpConnection::end_request() {
  consumed_ = std::max(consumed_, request_end_);
  over_limit_ = false;
  buffer_.erase(0, std::min<std::uint64_t>(consumed_, buffer_.size()));
  if (buffer_.capacity() > 4 * kReceiveChunk && buffer_.size() < kReceiveChunk) buffer_.shrink_to_fit();
  consumed_ = 0;
  window_end_ = 0;
  request_end_ = 0;
  scanner_.reset();
  continue_sent_ = false;
  request_started = !buffer_.empty();
  ++requests_served_;
  return !close_after_;
}

bool HttpConnection::peer_closed() const {
  pollfd probe{socket_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&probe, 1, 0) <= 0) return false;
  // A reset sets the socket's error (and hang-up); a FIN only RDHUP.
  if ((probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  if ((probe.revents & POLLRDHUP) == 0 || !interim_allowed_ || interim_sent_) return false;
  // Only into an empty send queue, where the few bytes cannot go out in
  // part (earlier answers may still be queued for a slow reader).
  int queued = 0;
  if (::ioctl(socket_, TIOCOUTQ, &queued) != 0 || queued != 0) return false;
  interim_sent_ = true;
  const ssize_t sent =
      ::send(socket_, kInterimAnswer.data(), kInterimAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool HttpConnection::is_readable() const { return consumed_ < window_end_; }

bool HttpConnection::is_writable() const {
  if (peer_closed()) return false;
  pollfd probe{socket_, POLLOUT, 0};
  return ::poll(&probe, 1, static_cast<int>(write_timeout_.count())) > 0 && (probe.revents & POLLOUT) != 0;
}

ssize_t HttpConnection::read(char* ptr, size_t size) {
  const std::uint64_t count = std::min<std::uint64_t>(size, window_end_ - consumed_);
  if (count == 0) return 0;
  std::memcpy(ptr, buffer_.data() + consumed_, count);
  consumed_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t HttpConnection::write(const char* ptr, size_t size) {
  interim_allowed_ = false;  // the answer has begun
  const bool first = !answer_begun_;
  answer_begun_ = true;
  if (first && std::string_view(ptr, size).starts_with(kLibraryOverloadedLine)) {
    // The library's line is taken as written once its replacement is out.
    return send_whole(kOverloadedLine) ? static_cast<ssize_t>(kLibraryOverloadedLine.size()) : -1;
  }
  return send_some(ptr, size);
}

bool HttpConnection::send_whole(std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = send_some(text.data(), text.size());
    if (sent < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

ssize_t HttpConnection::send_some(const char* ptr, size_t size) {
  const Clock::time_point until = Clock::now() + write_timeout_;
  while (true) {
    const ssize_t sent = ::send(socket_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return -1;
    pollfd probe{socket_, POLLOUT, 0};
    if (::poll(&probe, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return -1;
  }
}

void HttpConnection::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    address_text(address, ip, port);
}

void HttpConnection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    address_text(address, ip, port);
}

HttpConnection* HttpConnection::current() { return current_connection; }

void HttpConnection::set_current(HttpConnection* connection) { current_connection = connection; }

}  // namespace drelix::serve
