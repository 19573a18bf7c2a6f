// A raw TCP client for tests of the HTTP server's connection handling: it
// sends exact bytes (pipelined, partial, malformed) and reads what comes
// back, so framing faults are seen as a client would see them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace drelix::serve::raw_http {

class Connection {
 public:
  // Reads give up after `timeout_seconds` without data.
  explicit Connection(int port, int timeout_seconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void close_now() {
    ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of a FIN.
  void reset_now() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close_now();
  }
  // Ends the sending half only; the answer can still be read.
  void half_close() { ::shutdown(fd_, SHUT_WR); }

  // True when the server has closed the connection: nothing more arrives
  // within `wait` and the socket reads end of stream, or the read fails.
  bool closed_by_server(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    pollfd probe{fd_, POLLIN, 0};
    if (::poll(&probe, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

  // True when nothing from the server is waiting to be read.
  bool quiet() {
    pollfd probe{fd_, POLLIN, 0};
    return buffer_.empty() && ::poll(&probe, 1, 0) == 0;
  }

  // Sends everything it can; a server that stops reading early may refuse
  // the rest, which is fine here.
  void send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Sends all of `data`; false when the connection refuses part of it.
  bool try_send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Sends what the socket takes now, without waiting for the rest.
  void send_without_waiting(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Everything the server sends until it closes the connection.
  std::string read_to_end() {
    while (fill()) {
    }
    return std::exchange(buffer_, std::string());
  }

  // One whole response (headers and a Content-Length body): status and body.
  std::pair<int, std::string> response() {
    std::size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {0, ""};
    }
    const std::string head = buffer_.substr(0, header_end);
    std::size_t length = 0;
    const std::size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < header_end + 4 + length) {
      if (!fill()) return {0, ""};
    }
    const int status = std::stoi(head.substr(9, 3));
    std::string body = buffer_.substr(header_end + 4, length);
    buffer_.erase(0, header_end + 4 + length);
    return {status, body};
  }

  // The next response's head (status line and header lines, without the
  // blank line that ends it); empty when the connection ends first.
  std::string read_head() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return "";
    }
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    return head;
  }

  // The body after a head from read_head: its Content-Length bytes, or its
  // chunks decoded up to the last chunk. Empty when the connection ends (or
  // the framing breaks) before the body is whole.
  std::optional<std::string> read_body(const std::string& head) {
    if (const std::optional<std::string> length = header_value(head, "Content-Length")) {
      const std::size_t size = std::stoul(*length);
      while (buffer_.size() < size) {
        if (!fill()) return std::nullopt;
      }
      std::string body = buffer_.substr(0, size);
      buffer_.erase(0, size);
      return body;
    }
    std::string body;
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      std::size_t size = 0;
      try {
        size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      while (buffer_.size() < line_end + 2 + size + 2) {
        if (!fill()) return std::nullopt;
      }
      if (buffer_.compare(line_end + 2 + size, 2, "\r\n") != 0) return std::nullopt;
      body.append(buffer_, line_end + 2, size);
      buffer_.erase(0, line_end + 2 + size + 2);
      if (size == 0) return body;
    }
  }

  // Reads until what has arrived and not been consumed holds `count`
  // occurrences of `marker`; false when the connection ends first.
  bool read_until(const std::string& marker, std::size_t count = 1) {
    for (;;) {
      std::size_t seen = 0;
      for (std::size_t at = buffer_.find(marker); at != std::string::npos && seen < count;
           at = buffer_.find(marker, at + marker.size()))
        ++seen;
      if (seen >= count) return true;
      if (!fill()) return false;
    }
  }

  // A header's value in a head from read_head (names compare without case).
  static std::optional<std::string> header_value(const std::string& head, const std::string& name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      const std::size_t start = at + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const std::size_t colon = line.find(':');
      if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
      }
      at = end;
    }
    return std::nullopt;
  }

 private:
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace drelix::serve::raw_http
