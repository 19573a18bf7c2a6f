#include "serve/http/http_connection_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

namespace drelix::serve {
namespace {

using Clock = HttpConnection::Clock;

constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char* kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char* kTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char* kNoRoom =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

HttpConnectionQueue::HttpConnectionQueue(const ConnectionLimits& limits, ServeRequest serve,
                                         LightRequest light)
    : limits_(limits), serve_(std::move(serve)), light_(std::move(light)), pool_(limits.workers) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "HTTP intake wake-up");
  intake_ = std::thread([this] { intake_loop(); });
}

HttpConnectionQueue::~HttpConnectionQueue() {
  shutdown();
  ::close(wake_fd_);
}

void HttpConnectionQueue::enqueue(std::function<void()> job) { job(); }

void HttpConnectionQueue::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (intake_.joinable()) intake_.join();
  pool_.shutdown();
  std::lock_guard<std::mutex> lock(mutex_);
  incoming_.clear();
}

void HttpConnectionQueue::accept(socket_t socket) {
  auto connection = std::make_shared<HttpConnection>(socket, limits_.frame, limits_.write_timeout);
  add(std::move(connection), false);
}

void HttpConnectionQueue::add(std::shared_ptr<HttpConnection> connection, bool lingering) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // When stopping, or far past the bound, the connection is closed at once;
    // the intake trims the rest (see intake_loop).
    if (stopping_ || waiting_count_ >= 2 * limits_.max_waiting_connections) return;
    if (lingering) ::shutdown(connection->socket(), SHUT_WR);
    const std::chrono::milliseconds wait = lingering                     ? limits_.linger_timeout
                                           : connection->request_started ? limits_.request_timeout
                                                                         : limits_.idle_timeout;
    connection->deadline = Clock::now() + wait;
    Waiting waiting;
    waiting.connection = std::move(connection);
    waiting.lingering = lingering;
    incoming_.push_back(std::move(waiting));
    ++waiting_count_;
  }
  wake();
}

void HttpConnectionQueue::wake() {
  const std::uint64_t one = 1;
  static_cast<void>(::write(wake_fd_, &one, sizeof(one)));
}

void HttpConnectionQueue::intake_loop() {
  std::vector<pollfd> fds;
  while (true) {
    std::size_t left = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      for (Waiting& waiting : incoming_) waiting_.push_back(std::move(waiting));
      incoming_.clear();
    }
    trim();
    grant_shares();
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (Waiting& waiting : waiting_) {
      // A body that has used its allowance waits for its share, its
      // deadline still running; heads (bounded) are always read. The rate
      // clock runs while the body may be read.
      HttpConnection& connection = *waiting.connection;
      const RequestFrame frame = connection.scan();
      const bool waits = paused(waiting, frame);
      const bool readable_body =
          !waiting.lingering && !waits && frame.status == FrameStatus::NeedMore && frame.head_bytes != 0;
      if (!readable_body) {
        waiting.rate_running = false;
      } else if (!waiting.rate_running) {
        waiting.rate_running = true;
        waiting.rate_since = now;
        waiting.rate_base = connection.buffered_bytes();
      }
      fds.push_back(pollfd{connection.socket(), static_cast<short>(waits ? 0 : POLLIN), 0});
      next = std::min({next, connection.deadline, too_slow_at(waiting)});
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait, 0) + 1)) < 0 &&
        errno != EINTR)
      break;
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t drained = 0;
      static_cast<void>(::read(wake_fd_, &drained, sizeof(drained)));
    }
    const Clock::time_point after = Clock::now();
    std::vector<Waiting> kept;
    kept.reserve(waiting_.size());
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      Waiting& waiting = waiting_[i];
      bool keep = true;
      if (fds[i + 1].revents != 0) keep = on_readable(waiting);
      if (keep && (after >= waiting.connection->deadline || after >= too_slow_at(waiting))) {
        if (!waiting.lingering && waiting.connection->request_started) waiting.connection->send_now(kTimeout);
        keep = false;
      }
      if (keep) kept.push_back(std::move(waiting));
    }
    waiting_.swap(kept);
    left = waiting_.size();
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_count_ = left + incoming_.size();
  }
  waiting_.clear();
}

void HttpConnectionQueue::grant_shares() {
  std::vector<Waiting*> asking;
  for (Waiting& waiting : waiting_) {
    if (waiting.lingering) continue;
    HttpConnection& connection = *waiting.connection;
    const RequestFrame frame = connection.scan();
    if (frame.status != FrameStatus::NeedMore || frame.head_bytes == 0) continue;
    // A declared length is known at once; a chunked body asks once it has
    // used the small allowance.
    const bool needs_share = frame.chunked
                                 ? connection.buffered_bytes() >= frame.head_bytes + limits_.small_body_bytes
                                 : frame.content_length > limits_.small_body_bytes;
    if (!needs_share) continue;
    if (waiting.ticket == 0) waiting.ticket = next_ticket_++;
    asking.push_back(&waiting);
  }
  if (asking.empty()) return;
  std::sort(asking.begin(), asking.end(),
            [](const Waiting* a, const Waiting* b) { return a->ticket < b->ticket; });
  // Each body holds what it has sent and a window beyond it, granted in
  // line while the budget has room; one that finds none keeps what it sent
  // and waits (and those after it). So slow uploads hold only what they
  // sent, and a body beside them is read while memory is free. The first in
  // line always gets its window: when the others' bytes leave no room for
  // it, the last in line are refused until there is, so that the first
  // always completes (or fails on its own time limits).
  const auto sent_of = [](Waiting& waiting) {
    return waiting.connection->buffered_bytes() - waiting.connection->scan().head_bytes;
  };
  const auto want_of = [&](Waiting& waiting) {
    const RequestFrame frame = waiting.connection->scan();
    // One byte past a chunked body's most, so that its refusal is seen.
    const std::uint64_t need =
        frame.chunked ? max_chunked_body_bytes(limits_.frame) + 1 : frame.content_length;
    return std::min(need, sent_of(waiting) + limits_.share_window_bytes);
  };
  const auto held_by = [&](Waiting& waiting) { return std::min(waiting.share, sent_of(waiting)); };
  const std::uint64_t first_want = want_of(*asking.front());
  std::uint64_t others = 0;
  for (std::size_t i = 1; i < asking.size(); ++i) others += held_by(*asking[i]);
  const std::uint64_t room = limits_.max_buffered_bytes - std::min(limits_.max_buffered_bytes, first_want);
  for (std::size_t i = asking.size(); i > 1 && others > room; --i) {
    Waiting& last = *asking[i - 1];
    const std::uint64_t holds = held_by(last);
    if (holds == 0) continue;
    others -= holds;
    refuse_for_room(last);
    asking.erase(asking.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
  asking.front()->share = first_want;
  std::uint64_t held = first_want;
  bool blocked = false;
  for (std::size_t i = 1; i < asking.size(); ++i) {
    Waiting& waiting = *asking[i];
    const std::uint64_t want = want_of(waiting);
    if (!blocked && want <= limits_.max_buffered_bytes - std::min(limits_.max_buffered_bytes, held)) {
      waiting.share = want;
    } else {
      blocked = true;
      waiting.share = held_by(waiting);
    }
    held += waiting.share;
  }
}

void HttpConnectionQueue::refuse_for_room(Waiting& waiting) {
  HttpConnection& connection = *waiting.connection;
  connection.send_now(kNoRoom);
  waiting.lingering = true;
  waiting.share = 0;
  waiting.rate_running = false;
  ::shutdown(connection.socket(), SHUT_WR);
  connection.deadline = Clock::now() + limits_.linger_timeout;
}

std::uint64_t HttpConnectionQueue::body_allowance(const Waiting& waiting) const {
  return std::max(waiting.share, limits_.small_body_bytes);
}

bool HttpConnectionQueue::paused(const Waiting& waiting, const RequestFrame& frame) const {
  return !waiting.lingering && frame.status == FrameStatus::NeedMore && frame.head_bytes != 0 &&
         waiting.connection->buffered_bytes() >= frame.head_bytes + body_allowance(waiting);
}

Clock::time_point HttpConnectionQueue::too_slow_at(const Waiting& waiting) const {
  if (!waiting.rate_running || limits_.min_body_bytes_per_second == 0) return Clock::time_point::max();
  // The bytes that came since the clock started buy time at the rate.
  const std::uint64_t got = std::min<std::uint64_t>(waiting.connection->buffered_bytes() - waiting.rate_base,
                                                    std::uint64_t{1} << 43);
  const std::chrono::microseconds bought(
      static_cast<std::int64_t>(got * 1000000 / limits_.min_body_bytes_per_second));
  return waiting.rate_since + limits_.body_rate_grace + bought;
}

void HttpConnectionQueue::trim() {
  if (waiting_.size() <= limits_.max_waiting_connections) return;
  // The order in which connections close: by rank, then by the key.
  struct Place {
    int rank;
    std::int64_t key;
    std::size_t index;
  };
  std::vector<Place> order;
  order.reserve(waiting_.size());
  const auto since_head = limits_.request_timeout - limits_.idle_timeout;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    Waiting& waiting = waiting_[i];
    const HttpConnection& connection = *waiting.connection;
    if (waiting.lingering) {
      order.push_back({0, 0, i});  // answered: only draining
    } else if (!connection.request_started && connection.requests_served() != 0) {
      order.push_back({1, connection.deadline.time_since_epoch().count(), i});  // idle kept-alive
    } else if (paused(waiting, waiting.connection->scan())) {
      // The last in line for a share first (one that has not asked yet is last).
      const std::uint64_t ticket = waiting.ticket == 0 ? next_ticket_ : waiting.ticket;
      order.push_back({2, -static_cast<std::int64_t>(ticket), i});
    } else {
      // Nearest deadline first; a connection that has sent nothing yet
      // counts from when it came, as a head would.
      const Clock::time_point deadline =
          connection.request_started ? connection.deadline : connection.deadline + since_head;
      order.push_back({3, deadline.time_since_epoch().count(), i});
    }
  }
  const std::size_t excess = waiting_.size() - limits_.max_waiting_connections;
  std::nth_element(
      order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess - 1), order.end(),
      [](const Place& a, const Place& b) { return std::tie(a.rank, a.key) < std::tie(b.rank, b.key); });
  std::vector<bool> closing(waiting_.size(), false);
  for (std::size_t k = 0; k < excess; ++k) closing[order[k].index] = true;
  // The count accept() checks drops them before they close: a client that
  // sees its neighbour closed finds the room it made, not the count from
  // before the trim.
  std::vector<Waiting> kept;
  std::vector<Waiting> trimmed;
  kept.reserve(waiting_.size() - excess);
  for (std::size_t i = 0; i < waiting_.size(); ++i)
    (closing[i] ? trimmed : kept).push_back(std::move(waiting_[i]));
  waiting_.swap(kept);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_count_ = waiting_.size() + incoming_.size();
  }
  trimmed.clear();
}

bool HttpConnectionQueue::on_readable(Waiting& waiting) {
  HttpConnection& connection = *waiting.connection;
  if (waiting.lingering) {
    char scratch[16 * 1024];
    const ssize_t got = ::recv(connection.socket(), scratch, sizeof(scratch), MSG_DONTWAIT);
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }
  RequestFrame frame = connection.scan();
  // A head may always be read to one byte past its limit (so that its
  // refusal is seen); a body within its allowance.
  const std::uint64_t head_room = limits_.frame.max_head_bytes + 1;
  const std::uint64_t cap = frame.head_bytes == 0 ? head_room : frame.head_bytes + body_allowance(waiting);
  const std::uint64_t room = cap - std::min(cap, connection.buffered_bytes());
  const std::int64_t got = connection.receive(std::max<std::uint64_t>(room, 1));
  if (got < 0) return false;
  if (got == 0) return true;
  const Clock::time_point now = Clock::now();
  if (!connection.request_started) {
    connection.request_started = true;
    connection.deadline = now + limits_.request_timeout;
  } else if (frame.head_bytes != 0) {
    connection.deadline = now + limits_.request_timeout;  // the body made progress
  }
  frame = connection.scan();
  switch (frame.status) {
    case FrameStatus::NeedMore:
      if (frame.expects_continue && !connection.continue_sent()) {
        connection.send_now(kContinue);
        connection.set_continue_sent();
      }
      return true;
    case FrameStatus::Complete:
    case FrameStatus::BodyTooLarge:
      dispatch(waiting.connection);
      return false;
    case FrameStatus::HeadTooLarge:
    case FrameStatus::BadFraming:
      connection.send_now(frame.status == FrameStatus::HeadTooLarge ? kHeadTooLarge : kBadRequest);
      waiting.lingering = true;
      ::shutdown(connection.socket(), SHUT_WR);
      connection.deadline = now + limits_.linger_timeout;
      return true;
  }
  return false;
}

JobClass HttpConnectionQueue::job_class(const HttpConnection& connection) const {
  return light_ && light_(connection.request_line()) ? JobClass::Light : JobClass::Ordinary;
}

void HttpConnectionQueue::dispatch(std::shared_ptr<HttpConnection> connection) {
  // A refused job drops its connection, which closes it without an answer.
  const JobClass served_as = job_class(*connection);
  static_cast<void>(
      pool_.try_submit([this, connection, served_as] { serve(connection, served_as); }, served_as));
}

void HttpConnectionQueue::serve(const std::shared_ptr<HttpConnection>& connection, JobClass served_as) {
  while (true) {
    const RequestFrame frame = connection->scan();
    if (frame.status == FrameStatus::HeadTooLarge || frame.status == FrameStatus::BadFraming) {
      connection->send_now(frame.status == FrameStatus::HeadTooLarge ? kHeadTooLarge : kBadRequest);
      add(connection, true);
      return;
    }
    if (frame.status == FrameStatus::NeedMore) {
      add(connection, false);  // the next request has not arrived whole
      return;
    }
    // A light job serves light requests only: an ordinary request pipelined
    // behind one goes back to the pool as an ordinary job.
    if (served_as == JobClass::Light && job_class(*connection) != JobClass::Light) {
      dispatch(connection);
      return;
    }
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
    }
    // A body that was not read whole (over the limit) ends the connection:
    // its answer says so ("Connection: close", no keep-alive terms).
    const bool last = stopping || frame.status != FrameStatus::Complete ||
                      connection->requests_served() + 1 >= limits_.max_requests_per_connection;
    connection->begin_request(frame);
    HttpConnection::set_current(connection.get());
    bool keep = false;
    try {
      keep = serve_(*connection, last);
    } catch (...) {
      keep = false;
    }
    HttpConnection::set_current(nullptr);
    keep = connection->end_request() && keep && !last;
    if (!keep) {
      add(connection, true);
      return;
    }
  }
}

}  // namespace drelix::serve
