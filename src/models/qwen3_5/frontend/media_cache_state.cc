#include "models/qwen3_5/frontend/media_cache_state.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include "runtime/engine/public/request_error.h"

namespace drelix::models::qwen3_5::frontend {

namespace {

constexpr std::uint64_t kMaxElements = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Broken invariants of the cache cannot arise from input; continuing would
// corrupt the byte accounting of every later request.
[[noreturn]] void invariant_failure(const char* what) {
  std::fprintf(stderr, "media preprocessing cache invariant broken: %s\n", what);
  std::abort();
}

// Bytes charged to the account, returned when the owner is destroyed.
class AccountCharge {
 public:
  AccountCharge() = default;
  AccountCharge(std::shared_ptr<MemoryAccount> account, std::uint64_t bytes)
      : account_(std::move(account)), bytes_(bytes) {}
  AccountCharge(AccountCharge&& other) noexcept
      : account_(std::move(other.account_)), bytes_(std::exchange(other.bytes_, 0)) {}
  AccountCharge& operator=(AccountCharge&& other) noexcept {
    if (this != &other) {
      reset();
      account_ = std::move(other.account_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~AccountCharge() { reset(); }

 private:
  void reset() {
    if (account_) account_->release(bytes_);
    account_.reset();
    bytes_ = 0;
  }
  std::shared_ptr<MemoryAccount> account_;
  std::uint64_t bytes_ = 0;
};

// The payload and its charge in one allocation; members are destroyed in
// reverse order, so the patches are freed before their bytes are returned.
struct ChargedPayload {
  AccountCharge charge;
  PreparedMediaPayload payload;
};

}  // namespace

std::uint64_t PreparedMedia::patch_bytes() const {
  if (!payload) throw std::logic_error("prepared media has no patch payload");
  if (payload->element_count > kMaxElements) {
    throw std::overflow_error("prepared media patch byte count overflows size_t");
  }
  return 2 * payload->element_count;
}

std::size_t MediaCacheKeyHash::operator()(const MediaCacheKey& key) const noexcept {
  std::uint64_t h = 0;
  for (const std::uint8_t b : key.digest) h ^= b + (h >> 2) + (h << 6) + 0x9E3779B9u;
  return static_cast<std::size_t>(h ^ key.kind);
}

std::uint64_t MemoryAccount::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

bool MemoryAccount::try_charge(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > capacity_ || used_ > capacity_ - bytes) return false;
  used_ += bytes;
  return true;
}

void MemoryAccount::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (used_ < bytes) invariant_failure("a payload released more bytes than are charged");
    used_ -= bytes;
  }
  released_.notify_all();
}

void MemoryAccount::wait_for_release() {
  std::unique_lock lock(mutex_);
  released_.wait_for(lock, std::chrono::milliseconds(10));
}

void MediaCacheState::touch(MediaCacheEntry& entry) {
  if (entry.position != lru.begin()) lru.splice(lru.begin(), lru, entry.position);
}

bool MediaCacheState::evict_one() {
  if (lru.empty()) return false;
  const auto last = std::prev(lru.end());
  const auto found = entries.find(*last);
  if (found == entries.end()) invariant_failure("an LRU key has no entry");
  if (found->second.bytes > resident_bytes) invariant_failure("an entry is larger than the resident bytes");
  resident_bytes -= found->second.bytes;
  lru.erase(last);
  entries.erase(found);  // may run the payload's deleter (account lock inside)
  ++evictions;
  return true;
}

bool MediaCacheState::retain(const MediaCacheKey& key, const PreparedMedia& media, std::uint64_t bytes) {
  if (bytes > cache_capacity) {
    ++rejected;
    return false;
  }
  while (cache_capacity - bytes < resident_bytes) {
    if (!evict_one()) break;
  }
  if (cache_capacity - bytes < resident_bytes) {
    ++rejected;
    return false;
  }
  // A key is prepared by one flight at a time, so it is never already
  // retained here; replace defensively rather than leave two LRU positions.
  if (const auto old = entries.find(key); old != entries.end()) {
    resident_bytes -= old->second.bytes;
    lru.erase(old->second.position);
    entries.erase(old);
  }
  lru.push_front(key);
  entries.emplace(key, MediaCacheEntry{media, bytes, lru.begin()});
  resident_bytes += bytes;
  return true;
}

std::shared_ptr<PreparedMediaPayload> allocate_payload(MediaCacheState& state, std::uint64_t element_count,
                                                       const PreparationControl& control) {
  if (element_count == 0) throw std::invalid_argument("prepared media patch allocation must be nonzero");
  if (element_count > kMaxElements)
    throw std::overflow_error("prepared media patch allocation overflows size_t");
  const std::uint64_t bytes = 2 * element_count;
  const std::shared_ptr<MemoryAccount> account = state.account;
  if (bytes > account->capacity()) {
    throw RequestError(RequestErrorKind::MediaBudget,
                       "one prepared media payload exceeds the configured live-byte capacity");
  }
  for (;;) {
    control.check("preparation");
    if (account->try_charge(bytes)) break;
    bool evicted = false;
    {
      std::lock_guard lock(state.mutex);
      evicted = state.evict_one();
    }
    if (!evicted) account->wait_for_release();
  }
  // From here on the charge is owned by an object that returns it, so a
  // failed allocation gives the bytes back before the failure propagates.
  AccountCharge charge(account, bytes);
  auto holder = std::make_shared<ChargedPayload>();
  holder->charge = std::move(charge);
  holder->payload.data = std::make_unique<std::uint16_t[]>(static_cast<std::size_t>(element_count));
  holder->payload.element_count = element_count;
  return std::shared_ptr<PreparedMediaPayload>(holder, &holder->payload);
}

}  // namespace drelix::models::qwen3_5::frontend
