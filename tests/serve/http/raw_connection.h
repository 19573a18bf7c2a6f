// A raw TCP client for tests of the HTTP server's connection handling: it
// sends exact bytes (pipelined, partial, malformed) and reads what comes
// back, so framing faults are seen as a client would see them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace drelix::serve::raw_http {

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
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
