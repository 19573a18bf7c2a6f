// The process-wide memory budget of parsing request bodies as JSON. A
// parsed body's tree takes many times the body's bytes, and each request
// parses its own; so a request first takes a share of one budget for its
// body's tree, waits (a bounded time) while other trees hold it, and gives
// the share back when its tree goes. A body whose tree could never fit is
// refused with 413, one that waited too long with 503. Thread-safe: mutex_
// guards used_.
//
// What a body is counted for bounds the parse's real peak (its tree, the
// growth of its arrays and objects, the parser's buffers) for every body
// shape: a fixed part per value, for as many values as the body may hold
// (at most one per two bytes, and at most the value budget of
// max_json_values), a part per body byte (text held in strings and keys),
// and a part per body. Measured peaks (the heap bytes in use, each
// allocation with its chunk header): per value at most 96 bytes (an empty
// string in an array that has just grown: 32 times its 3 bytes), 70 for a
// chain of nested one-element arrays (35 times its 2 bytes), 48 for small
// numbers; per byte of one long string 4.9 (the lexer's two growing
// buffers). tests/serve/http/parse_peak_benchmark prints them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace drelix::serve {

// The budget's bounds (fixed): all parsed trees together, the bytes a body
// is counted per value it may hold, per body byte and per body, and the
// longest wait for room. A body at the default payload limit (384 MiB)
// fits the budget alone.
inline constexpr std::uint64_t kJsonParseBudgetBytes = std::uint64_t{6} << 30;
inline constexpr std::uint64_t kJsonParseBytesPerValue = 84;
inline constexpr std::uint64_t kJsonParseBytesPerBodyByte = 5;
inline constexpr std::uint64_t kJsonParseBytesPerBody = 1024 * 1024;
inline constexpr std::chrono::milliseconds kJsonParseWait{30000};

class JsonParseBudget {
 public:
  // A share of the budget, given back when destroyed (or moved from).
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
    friend class JsonParseBudget;
    Share(JsonParseBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    void release() noexcept;
    JsonParseBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  JsonParseBudget(std::uint64_t capacity_bytes, std::chrono::milliseconds max_wait)
      : capacity_(capacity_bytes), max_wait_(max_wait) {}

  // The process's budget (kJsonParseBudgetBytes, kJsonParseWait).
  static JsonParseBudget& process();

  // The bytes a body of `body_bytes` is counted for (saturating).
  static std::uint64_t cost_of(std::uint64_t body_bytes);

  // A share for parsing a body of `body_bytes`. Throws ApiException 413
  // "request_too_large" when the share is larger than the whole budget, 503
  // "request_queue_timeout" when no room came within the wait.
  Share reserve(std::uint64_t body_bytes);

  std::uint64_t used() const;

 private:
  void give_back(std::uint64_t bytes) noexcept;

  const std::uint64_t capacity_;
  const std::chrono::milliseconds max_wait_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t used_ = 0;  // guarded by mutex_
};

}  // namespace drelix::serve
