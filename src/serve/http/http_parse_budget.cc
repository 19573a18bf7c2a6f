#include "serve/http/http_parse_budget.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "serve/api_error.h"
#include "serve/json_text.h"

namespace drelix::serve {

JsonParseBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

JsonParseBudget::Share& JsonParseBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

JsonParseBudget::Share::~Share() { release(); }

void JsonParseBudget::Share::release() noexcept {
  if (budget_ != nullptr) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

JsonParseBudget& JsonParseBudget::process() {
  static JsonParseBudget budget(kJsonParseBudgetBytes, kJsonParseWait);
  return budget;
}

std::uint64_t JsonParseBudget::cost_of(std::uint64_t body_bytes) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // Payload limits are far below this; beyond it the count saturates.
  if (body_bytes > (std::uint64_t{1} << 56)) return kMost;
  const std::uint64_t values = std::min(body_bytes / 2 + 1, max_json_values(body_bytes));
  return values * kJsonParseBytesPerValue + body_bytes * kJsonParseBytesPerBodyByte + kJsonParseBytesPerBody;
}

JsonParseBudget::Share JsonParseBudget::reserve(std::uint64_t body_bytes) {
  const std::uint64_t cost = cost_of(body_bytes);
  if (cost > capacity_) {
    throw ApiException(ApiError{413, "invalid_request_error",
                                "request body of " + std::to_string(body_bytes) +
                                    " bytes needs more memory to parse than the server sets aside for it",
                                "", "request_too_large"});
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!room_.wait_for(lock, max_wait_, [&] { return cost <= capacity_ - used_; })) {
    throw ApiException(ApiError{503, "server_error",
                                "request body waited too long for memory to parse it; retry later", "",
                                "request_queue_timeout"});
  }
  used_ += cost;
  return Share(this, cost);
}

std::uint64_t JsonParseBudget::used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

void JsonParseBudget::give_back(std::uint64_t bytes) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= bytes;
  }
  room_.notify_all();
}

}  // namespace drelix::serve
