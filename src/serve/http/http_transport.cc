/*
 * Carries request and response bodies between the HTTP library and the generation endpoints, with
 * memory accounting on the way in. A request body is charged to the budget before it is parsed,
 * and the charge grows once the text of the built request is known. On the way out, a JSON answer
 * is served from a shared buffer, while a stream goes through SseWriter, whose disconnected flag,
 * once set, stops further writes.
 */
#include "serve/http/http_transport.h"

#include <cstring>
#include <limits>
#include <utility>

#include "serve/error_body.h"
#include "serve/http/http_errors.h"

namespace drelix::serve {

ParsedBody parse_request_json(const httplib::Request& request, RequestMemoryBudget& budget) {
  ParsedBody parsed;
  parsed.memory = budget.reserve(request.body);
  parsed.json = parse_request_body(request.body);
  return parsed;
}

void reserve_preparation(RequestMemoryBudget& budget, RequestMemoryBudget::Share& share,
                         const GenerationRequest& request, std::uint64_t stored_messages) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t text = prompt_text_bytes(request);
  const std::uint64_t text_cost =
      text > kMost / kPreparationBytesPerTextByte ? kMost : text * kPreparationBytesPerTextByte;
  const std::uint64_t stored_cost = stored_messages > kMost / kPreparationBytesPerStoredMessage
                                        ? kMost
                                        : stored_messages * kPreparationBytesPerStoredMessage;
  // The products and the sum saturate instead of wrapping, so a huge count asks for the maximum
  // rather than a small amount: with stored_cost at kMost, a text_cost of 1 exceeds the remaining
  // 0 and yields kMost, where plain addition would give 0.
  budget.grow(share, text_cost > kMost - stored_cost ? kMost : text_cost + stored_cost);
}

void set_json_response(httplib::Response& response, std::string body,
                       std::shared_ptr<RequestLifetime> lifetime) {
  // This HTTP library has no per-response user data; the releaser of a
  // content provider is what it destroys with the response, so the token
  // rides on it and is dropped exactly when the response object goes away.
  auto shared_body = std::make_shared<const std::string>(std::move(body));
  const std::size_t length = shared_body->size();
  response.body.clear();
  response.set_content_provider(
      length, "application/json",
      [shared_body](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
        if (offset > shared_body->size()) return false;
        const std::size_t count = std::min(size, shared_body->size() - offset);
        return sink.write(shared_body->data() + offset, count);
      },
      [token = std::move(lifetime)](bool) mutable { token.reset(); });
}

void set_sse_headers(httplib::Response& response) {
  response.set_header("Cache-Control", "no-cache");
  response.set_header("X-Accel-Buffering", "no");
}

std::string sse_data_frame(const ApiError& error) {
  return "data: " + render_openai_error(with_valid_utf8(error)) + "\n\n";
}

SseWriter::SseWriter(httplib::DataSink& sink, bool* disconnected, std::chrono::nanoseconds heartbeat_interval,
                     Clock::time_point now)
    : sink_(sink), disconnected_(disconnected), heartbeat_interval_(heartbeat_interval), last_write_(now) {
  if (heartbeat_interval.count() <= 0) throw std::invalid_argument("SSE heartbeat interval must be positive");
  if (disconnected == nullptr) throw std::invalid_argument("SSE writer needs a disconnected flag");
}

void SseWriter::write_frame(const std::string& frame, Clock::time_point now) {
  // The flag is tested first, so a writer already marked disconnected throws without calling the
  // sink. last_write_ moves only after an accepted write, which restarts the heartbeat interval.
  if (!*disconnected_ && sink_.write && sink_.write(frame.data(), frame.size())) {
    last_write_ = now;
    return;
  }
  *disconnected_ = true;
  throw ClientDisconnected();
}

void SseWriter::write_frames(const std::vector<std::string>& frames, Clock::time_point now) {
  for (const std::string& frame : frames) write_frame(frame, now);
}

bool SseWriter::poll(Clock::time_point now) {
  if (*disconnected_) return true;
  if (sink_.is_writable && !sink_.is_writable()) return mark_disconnected();
  // With an interval of 5 s and the last write at 10 s, a poll at 14 s sends nothing and one at 15
  // s sends the heartbeat, an SSE comment that clients ignore.
  if (now - last_write_ < heartbeat_interval_) return false;
  if (sink_.write && sink_.write(kHeartbeat, std::strlen(kHeartbeat))) {
    last_write_ = now;
    return false;
  }
  return mark_disconnected();
}

// Returns true so that poll can set the flag and report the lost client in one statement.
bool SseWriter::mark_disconnected() {
  *disconnected_ = true;
  return true;
}

}  // namespace drelix::serve
