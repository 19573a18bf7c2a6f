/*
 * Turns a KV capacity policy into a page count, its byte reservation and the figures reported for
 * it. Automatic mode works from free bytes to pages, explicit mode from tokens to pages; both then
 * pass the same reservation and token-range checks. The result is a plan only: nothing is
 * allocated here.
 */
#include "runtime/engine/kv_capacity.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace drelix {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

ResolvedKvCapacity resolve_kv_capacity(const KvCapacityPolicy& policy, const SequenceCapacityCurve& curve,
                                       std::uint64_t free_bytes) {
  curve.validate();
  std::uint64_t pages = 0;
  std::uint64_t available = 0;
  std::uint64_t headroom = 0;
  if (policy.mode == KvCapacityMode::Automatic) {
    headroom = policy.headroom_bytes;
    // Tested before the subtraction, which is unsigned and would wrap to a huge available amount.
    if (free_bytes < headroom) {
      throw std::invalid_argument("automatic KV headroom requires " + std::to_string(headroom) +
                                  " bytes, but only " + std::to_string(free_bytes) +
                                  " bytes are available after weights");
    }
    available = free_bytes - headroom;
    if (available < curve.bytes_at_min) {
      throw std::invalid_argument("minimum Engine runtime reservation requires " +
                                  std::to_string(curve.bytes_at_min) + " bytes in addition to " +
                                  std::to_string(headroom) + " bytes of automatic headroom, but only " +
                                  std::to_string(free_bytes) + " bytes are available after weights");
    }
    pages = curve.min_pages;
    if (curve.min_pages < curve.max_pages) {  // a fixed curve never divides by its stride
      // Capped before adding min_pages: the quotient alone can reach 2^64 - 1.
      const std::uint64_t extra = (available - curve.bytes_at_min) / curve.bytes_per_page;
      // With min_pages 10, max_pages 100, bytes_at_min 1000, bytes_per_page 50 and 1730 bytes
      // available, extra is 730 / 50 = 14 and the result is 24 pages; the remaining 30 bytes
      // become slack.
      const std::uint64_t room = curve.max_pages - curve.min_pages;
      pages = curve.min_pages + std::min(extra, room);
    }
  } else if (policy.mode == KvCapacityMode::Explicit) {
    if (policy.headroom_bytes != 0) {
      throw std::invalid_argument("explicit KV capacity must not carry automatic headroom");
    }
    if (policy.tokens == 0) throw std::invalid_argument("explicit KV capacity must be positive");
    // Rounds up without a sum that could overflow. With 256-token pages, 1000 tokens give 999 /
    // 256 + 1 = 4 pages, and 1025 give 5. Zero tokens would wrap, hence the check above.
    pages = (static_cast<std::uint64_t>(policy.tokens) - 1) / curve.page_tokens + 1;
    if (pages > kU32Max) throw std::overflow_error("explicit KV page count exceeds uint32");
    available = free_bytes;
  } else {
    throw std::invalid_argument("unknown KV capacity policy");
  }

  // The cast loses nothing: explicit counts were range-checked above, and automatic counts do not
  // exceed the larger curve bound.
  const std::uint64_t reservation = curve.bytes_for_pages(static_cast<std::uint32_t>(pages));
  if (available < reservation) {
    throw std::invalid_argument("requested Engine runtime reservation requires " +
                                std::to_string(reservation) + " bytes, but only " +
                                std::to_string(available) + " bytes are available for runtime capacity");
  }
  // Whole pages are counted, so a request for 1000 tokens on 256-token pages resolves to 1024. A
  // request near the uint32 limit can therefore overflow here although its page count fits.
  const std::uint64_t tokens = pages * curve.page_tokens;
  if (tokens > kU32Max) throw std::overflow_error("resolved KV token capacity exceeds uint32");

  ResolvedKvCapacity resolved;
  resolved.kv_capacity_mode = static_cast<std::uint8_t>(policy.mode);
  resolved.kv_capacity_page_groups = static_cast<std::uint32_t>(pages);
  resolved.kv_capacity_max_page_groups = curve.max_pages;
  resolved.kv_capacity_tokens = static_cast<std::uint32_t>(tokens);
  resolved.minimum_runtime_reservation_bytes = curve.bytes_at_min;
  resolved.kv_capacity_increment_bytes = curve.bytes_per_page;
  resolved.runtime_reservation_bytes = reservation;
  resolved.available_after_weights_bytes = free_bytes;
  resolved.available_after_startup_bytes = 0;
  resolved.kv_capacity_headroom_bytes = headroom;
  // Cannot wrap, since the reservation fits in available, which is at most free_bytes. The
  // headroom is included: 2000 free bytes with 270 of headroom and a 1700-byte reservation leave
  // 300.
  resolved.planned_slack_bytes = free_bytes - reservation;
  return resolved;
}

}  // namespace drelix
