#include "serve/http/http_lib_server.h"

#include <sys/socket.h>
#include <unistd.h>

namespace drelix::serve {

HttpLibServer::HttpLibServer(const ConnectionLimits& limits) : limits_(limits) {
  new_task_queue = [this] {
    auto* queue = new HttpConnectionQueue(
        limits_, [this](HttpConnection& connection, bool last) { return serve_request(connection, last); });
    queue_.store(queue);
    return queue;
  };
}

void HttpLibServer::raise_backlog() {
  const socket_t sock = svr_sock_.load();
  if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

void HttpLibServer::stop_listening() {
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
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
  const bool written = process_request(connection, last, closed, [&connection](httplib::Request& request) {
    // The intake has answered "100 Continue" already; without the header
    // the library does not send a second one.
    if (connection.continue_sent()) request.headers.erase("Expect");
  });
  return written && !closed;
}

}  // namespace drelix::serve
