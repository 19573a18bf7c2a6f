// The HTTP library's server as drelix-serve runs it: connections go through
// HttpConnectionQueue (installed by the task-queue factory), which reads
// each request whole before a worker serves it with the library's request
// processing; and a stop that also holds before the accept loop has started
// (the library's own stop is ignored until then, so a stop signal arriving
// between bind and listen would be lost).
//
// A stop ends the accept loop, then lets the workers finish what they
// serve: every answer whose head has gone out is written whole before
// listen_after_bind returns. (The library stops writing a body from a
// content provider as soon as its listening socket reads as closed; so the
// listening socket's slot holds a descriptor number that no socket has, not
// the closed mark, until the workers have been joined.)
#pragma once

#include <httplib.h>

#include <atomic>

#include "serve/http/http_connection_queue.h"

namespace drelix::serve {

class HttpLibServer : public httplib::Server {
 public:
  // Installs the task-queue factory; each listen creates a queue with these
  // limits, whose light jobs are the requests `light` accepts.
  explicit HttpLibServer(const ConnectionLimits& limits, HttpConnectionQueue::LightRequest light = {});

  // The library listens with a backlog of 5, so a burst of connections
  // overflows the kernel's accept queue and the surplus waits a second for
  // its SYN to be sent again; after a bind, this raises the backlog to the
  // system's maximum. No effect before a bind.
  void raise_backlog();

  // The library's accept loop; returns when stopped (true) or when the
  // loop failed (false), in both cases after the workers have finished.
  bool listen_after_bind();

  // Closing the listening socket makes a later accept loop end at once.
  // Async-signal-safe (atomic operations, shutdown and close). stop() is
  // the same.
  void stop_listening();
  void stop() { stop_listening(); }

 private:
  // Called by the accept loop for each accepted socket.
  bool process_and_close_socket(socket_t sock) override;
  // One request of `connection`, through the library's request processing.
  bool serve_request(HttpConnection& connection, bool last);

  ConnectionLimits limits_;
  HttpConnectionQueue::LightRequest light_;
  std::atomic<HttpConnectionQueue*> queue_{nullptr};  // the current listen's
  std::atomic<bool> stopped_{false};
};

}  // namespace drelix::serve
