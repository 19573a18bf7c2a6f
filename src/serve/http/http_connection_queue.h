// The connection queue of the HTTP server, installed as the HTTP library's
// task queue. The library's accept loop hands each accepted socket to it;
// an intake thread then waits, with poll, until the connection's next
// request has arrived whole (head and body), and only then gives the
// connection to a worker of the pool, which serves that request (and any
// request pipelined behind it) and hands a kept-alive connection back to
// the intake. A body is read without delay up to a small allowance; a
// larger one first takes a share of the intake's byte budget, in the order
// the heads arrived: what it has sent and a window beyond it, so that slow
// uploads hold only what they sent and bodies beside them are read while
// memory is free; the first in line always gets its window (the last in
// line are refused when no room is left for it), so it always completes.
// Every body must keep a minimum rate once a short grace has passed, and no
// body goes long without a byte read, also while it waits for its share, so
// that no upload holds a share, or waits for one, without end. Over the bound
// on waiting connections, those that have had the most are closed first
// (answered ones, idle kept-alive ones, bodies waiting for a share), and a
// new connection last, so that its first request is never starved. Requests
// that the light-request test accepts (cheap informational answers) run as
// light jobs, which a worker kept for them serves however many other requests
// hold the rest. Idle, slow and stalled clients therefore wait in the intake,
// bounded in number, bytes and time, and never hold a worker: a worker only
// runs requests that are ready. A ready request that finds every worker busy
// and the pool's queue full has its connection closed without an answer.
//
// Threads: the library's accept thread calls accept(); the intake thread
// owns the waiting connections; workers own the connection they serve.
// mutex_ guards incoming_ and stopping_; everything else of the intake is
// the intake thread's.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "serve/http/http_connection.h"
#include "serve/http/http_request_frame.h"
#include "serve/http/http_worker_pool.h"

namespace drelix::serve {

struct ConnectionLimits {
  FrameLimits frame;
  WorkerPoolLimits workers;
  std::uint64_t max_requests_per_connection = 5;
  // In the intake; beyond it connections are closed without an answer:
  // lingering ones, then idle kept-alive ones, then bodies waiting for a
  // share (the last in line first), then the rest nearest their deadline,
  // where a connection that has sent nothing yet counts as if its head had
  // begun when it came.
  std::size_t max_waiting_connections = 1024;
  // Body bytes a waiting connection may always hold: smaller bodies never
  // wait for the budget.
  std::uint64_t small_body_bytes = 256 * 1024;
  // The shares of larger bodies that waiting connections may hold in all,
  // given in the order their heads arrived: each holds what it has sent and
  // a window beyond it (at most its declared length, or the most a chunked
  // body may take); one that finds no room waits (and those after it). The
  // first in line always gets its window: the last in line are refused
  // (503) while the others' bytes leave it no room.
  std::uint64_t max_buffered_bytes = 64 * 1024 * 1024;
  std::uint64_t share_window_bytes = 1024 * 1024;
  std::chrono::milliseconds idle_timeout{5000};  // for a request's first byte
  // For the head (from the request's first byte), and the longest a body
  // may go without a byte read, whether the client is slow or the body
  // waits for its share (408).
  std::chrono::milliseconds request_timeout{10000};
  // Once a body may be read (its head has come, or its share was granted),
  // after the grace it must have arrived at this average rate since (408).
  std::uint64_t min_body_bytes_per_second = 64 * 1024;
  std::chrono::milliseconds body_rate_grace{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds linger_timeout{1000};  // draining before a close
};

class HttpConnectionQueue final : public httplib::TaskQueue {
 public:
  // Serves the request a worker has been given; answers whether the
  // connection may carry another one. `last` asks for "Connection: close".
  using ServeRequest = std::function<bool(HttpConnection& connection, bool last)>;
  // Whether a request (by its request line) is light; called on the intake
  // thread and on workers, so it must be thread-safe. Empty: none is.
  using LightRequest = std::function<bool(const RequestLine& line)>;

  HttpConnectionQueue(const ConnectionLimits& limits, ServeRequest serve, LightRequest light = {});
  ~HttpConnectionQueue() override;

  // httplib::TaskQueue: the accept loop's job runs at once on the accept
  // thread; it hands the socket on through accept().
  void enqueue(std::function<void()> job) override;
  // Closes the waiting connections, then lets the workers finish.
  void shutdown() override;

  // Takes ownership of an accepted socket.
  void accept(socket_t socket);

  std::size_t worker_threads() const { return pool_.thread_count(); }

 private:
  struct Waiting {
    std::shared_ptr<HttpConnection> connection;
    bool lingering = false;    // answered and half-closed: drain, then close
    std::uint64_t ticket = 0;  // its place in the line for a share; 0: none asked
    std::uint64_t share = 0;   // the body bytes of the budget it may hold
    // The body's rate clock: running while the body may be read, from
    // `rate_since`, when `rate_base` bytes were buffered.
    bool rate_running = false;
    HttpConnection::Clock::time_point rate_since;
    std::uint64_t rate_base = 0;
  };

  void add(std::shared_ptr<HttpConnection> connection, bool lingering);
  void intake_loop();
  // Gives shares of the byte budget to the connections whose bodies need
  // one, in the order they asked.
  void grant_shares();
  // Answers 503 and drains the connection: its body finds no room.
  void refuse_for_room(Waiting& waiting);
  // Body bytes the waiting connection may hold now.
  std::uint64_t body_allowance(const Waiting& waiting) const;
  // Its head has come (frame: what its buffer holds) and its body has used
  // its allowance: it waits for a share (or for the worker that refuses it).
  bool paused(const Waiting& waiting, const RequestFrame& frame) const;
  // Closes connections beyond the bound (see max_waiting_connections).
  void trim();
  // When the body's rate clock says it is too slow (the largest time point
  // when its clock is not running).
  HttpConnection::Clock::time_point too_slow_at(const Waiting& waiting) const;
  // Reads what one waiting connection sent; false when it leaves the intake.
  bool on_readable(Waiting& waiting);
  JobClass job_class(const HttpConnection& connection) const;
  void dispatch(std::shared_ptr<HttpConnection> connection);
  void serve(const std::shared_ptr<HttpConnection>& connection, JobClass served_as);
  void wake();

  const ConnectionLimits limits_;
  const ServeRequest serve_;
  const LightRequest light_;
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::vector<Waiting> incoming_;  // guarded by mutex_
  std::size_t waiting_count_ = 0;  // guarded by mutex_: incoming_ and the intake's own
  bool stopping_ = false;          // guarded by mutex_
  std::vector<Waiting> waiting_;   // the intake thread's
  std::uint64_t next_ticket_ = 1;  // the intake thread's
  HttpWorkerPool pool_;
  std::thread intake_;
};

}  // namespace drelix::serve
