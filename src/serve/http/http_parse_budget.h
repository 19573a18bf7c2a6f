// The memory budget of requests, from their first body byte until their
// prompt's tokens exist: the parse of the body as JSON, then the
// preparation (the request record, the template context of every message,
// the rendered prompt and its tokens), which for a body of many small
// values takes a hundred and more times the body's bytes. Each request
// first takes a share of one budget (the server's, sized by
// ServeOptions::request_memory_bytes) for the most its body may cost,
// waits (a bounded time) while others hold it, and gives the share back
// once its tokens exist (or it failed); once its request is built, the
// share grows by what its text adds. A body whose count could never fit
// is refused with 413, one that waited too long with 503. Thread-safe:
// mutex_ guards used_.
//
// What a body is counted for bounds the real peak of every body shape. The
// parse's part (a fixed part per value, for as many values as the body may
// hold, at most one per two bytes and at most the value budget of
// max_json_values; a part per body byte; a part per body) bounds the
// parse's peak; measured peaks per value: at most 96 bytes (an empty string
// in an array that has just grown: 32 times its 3 bytes), 70 for a chain of
// nested one-element arrays, 48 for small numbers; per byte of one long
// string 4.9 (tests/serve/http/parse_peak_benchmark prints them). The
// preparation's part counts the values the body holds (a scan of its bytes:
// objects, arrays and the other values, keys included) and its bytes, with
// the measured peaks of docs/benchmarks.md ("Request memory").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "serve/serve_options.h"

namespace drelix::serve {

// The parse's bytes per value the body may hold, per body byte and per
// body; the preparation's bytes per object, per array, per other value
// (strings, keys, numbers, literals) and per request, counted before the
// parse; per byte of the request's text (what the prompt renders: contents,
// reasoning, tool calls and definitions), counted once the request is built
// (a body's media are held a few times over, which the parse's count per
// value leaves room for); per message a stored conversation adds; the
// longest wait for room.
inline constexpr std::uint64_t kRequestMemoryBudgetBytes = kDefaultRequestMemoryBytes;
inline constexpr std::uint64_t kJsonParseBytesPerValue = 84;
inline constexpr std::uint64_t kJsonParseBytesPerBodyByte = 5;
inline constexpr std::uint64_t kJsonParseBytesPerBody = 1024 * 1024;
inline constexpr std::uint64_t kPreparationBytesPerObject = 3072;
inline constexpr std::uint64_t kPreparationBytesPerArray = 1024;
inline constexpr std::uint64_t kPreparationBytesPerValue = 512;
inline constexpr std::uint64_t kPreparationBytesPerRequest = 4 * 1024 * 1024;
inline constexpr std::uint64_t kPreparationBytesPerTextByte = 40;
inline constexpr std::uint64_t kPreparationBytesPerStoredMessage = 4096;
inline constexpr std::chrono::milliseconds kRequestMemoryWait{30000};
// A share at least this large returns the memory its request freed to the
// system when it is given back.
inline constexpr std::uint64_t kTrimAfterShareBytes = 32 * 1024 * 1024;

// The values of a JSON text, counted by a scan of its bytes (no tree); for
// text that is not JSON, counts that are no smaller than any prefix's.
struct JsonShape {
  std::uint64_t objects = 0;
  std::uint64_t arrays = 0;
  std::uint64_t values = 0;  // strings (keys included), numbers, literals
};
JsonShape scan_json_shape(std::string_view text) noexcept;

class RequestMemoryBudget {
 public:
  // A share of the budget, given back when destroyed (or moved from); a
  // large one also trims the process's heap (see kTrimAfterShareBytes).
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class RequestMemoryBudget;
    Share(RequestMemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    void release() noexcept;
    RequestMemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  RequestMemoryBudget(std::uint64_t capacity_bytes, std::chrono::milliseconds max_wait)
      : capacity_(capacity_bytes), max_wait_(max_wait) {}

  // The parse's count of a body of `body_bytes` (saturating).
  static std::uint64_t parse_cost_of(std::uint64_t body_bytes);
  // The preparation's count of a body (saturating).
  static std::uint64_t preparation_cost_of(std::string_view body);
  // The whole count of a body: its parse and its preparation.
  static std::uint64_t cost_of(std::string_view body);

  // A share for parsing and preparing `body`. Throws ApiException 413
  // "request_too_large" when the share is larger than the whole budget, 503
  // "request_queue_timeout" when no room came within the wait.
  Share reserve(std::string_view body);
  // A share of `bytes` for a body of `body_bytes`, with the same refusals.
  Share reserve_bytes(std::uint64_t bytes, std::uint64_t body_bytes);
  // Adds `bytes` to a share of this budget, waiting for room; growths are
  // served before new shares, in the order they asked. 413 when the share
  // would be larger than the whole budget; 503 "request_queue_timeout" when
  // no room came within the wait, or when every share is waiting to grow and
  // the first in line cannot (the last to ask is refused, and so on until
  // the first fits).
  void grow(Share& share, std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const;

 private:
  void give_back(std::uint64_t bytes) noexcept;

  struct Growth {
    std::uint64_t bytes = 0;
    bool refused = false;
  };

  const std::uint64_t capacity_;
  const std::chrono::milliseconds max_wait_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t used_ = 0;       // guarded by mutex_
  std::uint64_t shares_ = 0;     // guarded by mutex_: live shares
  std::deque<Growth*> growing_;  // guarded by mutex_: waiting growths, in order
};

}  // namespace drelix::serve
