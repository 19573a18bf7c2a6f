/*
 * Limits the memory that concurrent requests may use for parsing and preparation. A body's cost is
 * estimated from its size and a quick scan of its JSON shape, then reserved as a Share that
 * returns its bytes when released. A share can grow later; growths queue in order and go ahead of
 * new reservations. The mutex guards the used bytes, the share count and the growth queue, and
 * used bytes stay within capacity.
 */
#include "serve/http/http_parse_budget.h"


#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/process.h"
#include "serve/api_error.h"
#include "serve/json_text.h"

namespace drelix::serve {
namespace {

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// a * b + c, saturating.
std::uint64_t add_product(std::uint64_t c, std::uint64_t a, std::uint64_t b) {
  // Dividing keeps the test itself from overflowing, and the check on a avoids a division by zero.
  if (a != 0 && b > (kMost - c) / a) return kMost;
  return c + a * b;
}

}  // namespace

// Counts without validating. For {"a":[1,true]} it finds one object, one array and three values,
// since the key counts as a string value.
JsonShape scan_json_shape(std::string_view text) noexcept {
  JsonShape shape;
  JsonStringScan strings;
  bool in_scalar = false;  // inside a number or literal
  for (const char c : text) {
    // Characters within strings are skipped, so a brace in text is not taken for an object.
    if (strings.inside(c)) continue;
    switch (c) {
      case '"':
        strings.enter();
        in_scalar = false;
        ++shape.values;
        break;
      case '{':
        in_scalar = false;
        ++shape.objects;
        break;
      case '[':
        in_scalar = false;
        ++shape.arrays;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ':':
      case '}':
      case ']':
        in_scalar = false;
        break;
      default:
        // A number or literal: one value for each run of its characters.
        if (!in_scalar) ++shape.values;
        in_scalar = true;
        break;
    }
  }
  return shape;
}

RequestMemoryBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

RequestMemoryBudget::Share& RequestMemoryBudget::Share::operator=(Share&& other) noexcept {
  // Without this test a self-move would release the share it is meant to keep.
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

RequestMemoryBudget::Share::~Share() { release(); }

void RequestMemoryBudget::Share::release() noexcept {
  if (budget_ != nullptr) {
    budget_->give_back(bytes_);
    // Each worker allocates from its own heap arena, which keeps what a
    // request freed: without a trim every worker would hold the peak of the
    // largest request it served, and the process many budgets' worth.
    if (bytes_ >= kTrimAfterShareBytes) platform::release_free_heap();
  }
  // Clearing both fields makes a repeated release harmless.
  budget_ = nullptr;
  bytes_ = 0;
}

std::uint64_t RequestMemoryBudget::parse_cost_of(std::uint64_t body_bytes) {
  // Payload limits are far below this; beyond it the count saturates.
  if (body_bytes > (std::uint64_t{1} << 56)) return kMost;
  // Neighbouring values need a separator, so n bytes hold at most n/2 + 1 of them: the 9 bytes of
  // [1,2,3,4] give a bound of 5.
  const std::uint64_t values = std::min(body_bytes / 2 + 1, max_json_values(body_bytes));
  return values * kJsonParseBytesPerValue + body_bytes * kJsonParseBytesPerBodyByte + kJsonParseBytesPerBody;
}

std::uint64_t RequestMemoryBudget::preparation_cost_of(std::string_view body) {
  const JsonShape shape = scan_json_shape(body);
  std::uint64_t cost = kPreparationBytesPerRequest;
  cost = add_product(cost, shape.objects, kPreparationBytesPerObject);
  cost = add_product(cost, shape.arrays, kPreparationBytesPerArray);
  return add_product(cost, shape.values, kPreparationBytesPerValue);
}

std::uint64_t RequestMemoryBudget::cost_of(std::string_view body) {
  const std::uint64_t parse = parse_cost_of(body.size());
  const std::uint64_t preparation = preparation_cost_of(body);
  return preparation > kMost - parse ? kMost : parse + preparation;
}

RequestMemoryBudget::Share RequestMemoryBudget::reserve(std::string_view body) {
  return reserve_bytes(cost_of(body), body.size());
}

namespace {

[[noreturn]] void throw_too_large(std::uint64_t body_bytes) {
  throw ApiException(
      ApiError{413, "invalid_request_error",
               "request body of " + std::to_string(body_bytes) +
                   " bytes needs more memory to parse and prepare than the server sets aside for it",
               "", "request_too_large"});
}

[[noreturn]] void throw_no_room() {
  throw ApiException(ApiError{503, "server_error",
                              "request waited too long for memory to parse and prepare it; retry later", "",
                              "request_queue_timeout"});
}

}  // namespace

RequestMemoryBudget::Share RequestMemoryBudget::reserve_bytes(std::uint64_t cost, std::uint64_t body_bytes) {
  // A cost above the whole capacity could never fit, so it is refused at once instead of after a
  // wait.
  if (cost > capacity_) throw_too_large(body_bytes);
  std::unique_lock<std::mutex> lock(mutex_);
  // New requests also wait while a growth is queued: growing requests already hold memory, and
  // newcomers could otherwise keep taking the room they need.
  if (!room_.wait_for(lock, max_wait_, [&] { return growing_.empty() && cost <= capacity_ - used_; }))
    throw_no_room();
  used_ += cost;
  ++shares_;
  return Share(this, cost);
}

void RequestMemoryBudget::grow(Share& share, std::uint64_t bytes) {
  if (share.budget_ != this) throw std::logic_error("request memory share grown in another budget");
  // With capacity 100 and a share of 40, a growth of 70 exceeds the remaining 60 and is refused,
  // even if nobody else holds memory.
  if (bytes > capacity_ - std::min(capacity_, share.bytes_)) throw_too_large(share.bytes_ + bytes);
  if (bytes == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  Growth growth{bytes, false};
  // The queue points at a local variable, so each way out must first remove the entry.
  growing_.push_back(&growth);
  // One deadline covers the whole wait; being woken early does not extend it.
  const auto until = std::chrono::steady_clock::now() + max_wait_;
  const auto leave = [&] {
    growing_.erase(std::find(growing_.begin(), growing_.end(), &growth));
    // Leaving may put another growth at the front or empty the queue, so the waiters must look
    // again.
    room_.notify_all();
  };
  while (true) {
    if (growing_.front() == &growth && bytes <= capacity_ - used_) {
      growing_.pop_front();
      used_ += bytes;
      // The share records its new size so that release returns all of it.
      share.bytes_ += bytes;
      room_.notify_all();  // the next growth may fit too
      return;
    }
    if (growth.refused) {
      leave();
      throw_no_room();
    }
    // Every share waits to grow and the first cannot: none would ever be
    // given back, so the last to ask gives up its own.
    if (growing_.size() == shares_ && !growing_.back()->refused &&
        growing_.front()->bytes > capacity_ - used_) {
      // With capacity 100 and two shares of 50 that each ask for 10, the second is refused. Once
      // its caller drops the share, 50 bytes come free and the first can proceed.
      growing_.back()->refused = true;
      room_.notify_all();
      continue;
    }
    // A timeout may coincide with a refusal or with room becoming free, so both are checked again;
    // in either case the loop goes round once more.
    if (room_.wait_until(lock, until) == std::cv_status::timeout && !growth.refused &&
        !(growing_.front() == &growth && bytes <= capacity_ - used_)) {
      leave();
      throw_no_room();
    }
  }
}

std::uint64_t RequestMemoryBudget::used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

void RequestMemoryBudget::give_back(std::uint64_t bytes) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= bytes;
    --shares_;
  }
  // Notified after the lock is dropped, so woken threads need not wait for it; all are woken
  // because reservations and growths wait on the same condition.
  room_.notify_all();
}

}  // namespace drelix::serve
