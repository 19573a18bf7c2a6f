#include "serve/http/http_lib_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace drelix::serve {
namespace {

// Held in the listening socket's slot from a stop until the workers are
// joined: not the library's closed mark, and no descriptor, so the accept
// loop fails on it and ends while bodies are still written.
constexpr socket_t kStoppedSocket = -2;

}  // namespace

HttpLibServer::HttpLibServer(const ConnectionLimits& limits, HttpConnectionQueue::LightRequest light)
    : limits_(limits), light_(std::move(light)) {
  new_task_queue = [this] {
    auto* queue = new HttpConnectionQueue(
        limits_, [this](HttpConnection& connection, bool last) { return serve_request(connection, last); },
        light_);
    queue_.store(queue);
    return queue;
  };
}

void HttpLibServer::raise_backlog() {
  const socket_t sock = svr_sock_.load();
  if (sock != INVALID_SOCKET && sock != kStoppedSocket) ::listen(sock, SOMAXCONN);
}

bool HttpLibServer::listen_after_bind() {
  const bool result = httplib::Server::listen_after_bind();
  // The queue, and with it every worker, is gone: the closed mark is safe.
  svr_sock_.store(INVALID_SOCKET);
  return result || stopped_.load();
}

void HttpLibServer::stop_listening() {
  stopped_.store(true);  // before the accept loop can fail on the mark
  socket_t sock = svr_sock_.load();
  while (sock != INVALID_SOCKET && sock != kStoppedSocket) {
    if (svr_sock_.compare_exchange_weak(sock, kStoppedSocket)) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return;
    }
  }
}

bool HttpLibServer::process_and_close_socket(socket_t sock) {
  HttpConnectionQueue* queue = queue_.load();
  if (queue == nullptr) {
    ::close(sock);
    return false;
  }
  queue->accept(sock);
  return true;
}

bool HttpLibServer::serve_request(HttpConnection& connection, bool last) {
  bool closed = false;
  const bool written = process_request(connection, last, closed, [](httplib::Request& request) {
    // The intake has read the whole body, inviting it with "100 Continue"
    // where it was awaited, or refuses a body over the limit unread: without
    // the header the library sends no interim answer of its own (a late
    // one, or one that invites a body it then refuses).
    request.headers.erase("Expect");
  });
  return written && !closed;
}

}  // namespace drelix::serve
