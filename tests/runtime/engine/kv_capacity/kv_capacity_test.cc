/*
 * Feeds resolve_kv_capacity a policy, a curve and a count of free bytes, then pins the resolved
 * numbers or the exact refusal. Accepted inputs are rows of one table, checked field by field;
 * refused ones go through expect_refusal, which compares exception type and text. Many cases share
 * kCurve, so their numbers can be worked out by hand from 1000 bytes at 4 page groups. Refusals
 * often sit one byte or one page group past a limit, which keeps each boundary fixed.
 */
#include "runtime/engine/kv_capacity.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace drelix {
namespace {

// Given as the free byte count where the memory check must not be the one that decides, and used
// to build curves whose arithmetic overflows.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// 64-token page groups, 4 to 100 of them, 1000 bytes at the minimum and 10
// more per page group.
constexpr SequenceCapacityCurve kCurve{64, 4, 100, 1000, 10};

// Headroom stays 0 because an explicit policy that carries headroom is refused.
KvCapacityPolicy explicit_tokens(std::uint32_t tokens) {
  return {KvCapacityMode::Explicit, tokens, 0};
}

KvCapacityPolicy automatic(std::uint64_t headroom) {
  return {KvCapacityMode::Automatic, 0, headroom};
}

// An automatic row takes what is left after headroom and the minimum, divides by the stride and
// rounds down: 1529 - 500 - 1000 leaves 29, which buys 2 groups beyond 4, so 6 groups, 384 tokens
// and 1020 bytes. An explicit row rounds up: 2049 tokens need 33 groups of 64, so 2112 tokens are
// reported. The fixed curve has stride 0, so its page count cannot come from that division.
TEST(KvCapacityTest, ResolvedCases) {
  struct Case {
    const char* name;
    KvCapacityPolicy policy;
    SequenceCapacityCurve curve;
    std::uint64_t free_bytes;
    std::uint32_t pages;
    std::uint32_t tokens;
    std::uint64_t reservation;
  };
  const Case cases[] = {
      {"explicit 2048", explicit_tokens(2048), kCurve, 5000, 32, 2048, 1000 + 28 * 10},
      {"explicit 2049 rounds up", explicit_tokens(2049), kCurve, 5000, 33, 2112, 1000 + 29 * 10},
      {"explicit at the minimum", explicit_tokens(1), {64, 1, 9, 1000, 10}, 1000, 1, 64, 1000},
      {"automatic exact minimum", automatic(500), kCurve, 1500, 4, 256, 1000},
      {"automatic rounds down", automatic(500), kCurve, 1500 + 29, 6, 384, 1020},
      {"automatic capped at max", automatic(0), kCurve, 1u << 20, 100, 6400, 1000 + 96 * 10},
      {"automatic fixed curve zero stride", automatic(7), {64, 8, 8, 1000, 0}, 2000, 8, 512, 1000},
      // (free - bytes_at_min) / stride + min_pages does not fit 64 bits.
      {"automatic page count beyond 64 bits caps", automatic(0), {64, 4, 100, 1, 1}, kMax64, 100, 6400,
       1 + 96},
      {"u32 token capacity", explicit_tokens(0xffffffffu), {1, 1, 0xffffffffu, 1, 1}, kMax64,
       0xffffffffu, 0xffffffffu, 0xffffffffull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedKvCapacity r = resolve_kv_capacity(c.policy, c.curve, c.free_bytes);
    EXPECT_EQ(r.kv_capacity_mode, static_cast<std::uint8_t>(c.policy.mode));
    EXPECT_EQ(r.kv_capacity_page_groups, c.pages);
    EXPECT_EQ(r.kv_capacity_max_page_groups, c.curve.max_pages);
    EXPECT_EQ(r.kv_capacity_tokens, c.tokens);
    EXPECT_EQ(r.minimum_runtime_reservation_bytes, c.curve.bytes_at_min);
    EXPECT_EQ(r.kv_capacity_increment_bytes, c.curve.bytes_per_page);
    EXPECT_EQ(r.runtime_reservation_bytes, c.reservation);
    EXPECT_EQ(r.available_after_weights_bytes, c.free_bytes);
    EXPECT_EQ(r.available_after_startup_bytes, 0u);
    EXPECT_EQ(r.kv_capacity_headroom_bytes, c.policy.headroom_bytes);
    // Headroom is not taken off the slack: 1500 free bytes with 500 of headroom and 1000 reserved
    // give a slack of 500. No row reserves more than it has free, so the subtraction cannot wrap.
    EXPECT_EQ(r.planned_slack_bytes, c.free_bytes - c.reservation);
  }
}

// The exception type is named by the caller. An exception of an unrelated type is not caught here
// and leaves the helper.
template <typename Exception>
void expect_refusal(const KvCapacityPolicy& policy, const SequenceCapacityCurve& curve,
                    std::uint64_t free_bytes, const std::string& message) {
  try {
    resolve_kv_capacity(policy, curve, free_bytes);
    ADD_FAILURE() << "accepted: " << message;
  } catch (const Exception& error) {
    // The handler also catches classes derived from Exception; comparing the dynamic type rules
    // those out.
    EXPECT_EQ(typeid(error), typeid(Exception)) << message;
    EXPECT_EQ(error.what(), message);
  }
}

TEST(KvCapacityTest, Refusals) {
  using Invalid = std::invalid_argument;
  const std::string invalid_curve = "sequence capacity curve is invalid";
  // These four curves each break one rule: tokens per group, minimum pages and bytes at the
  // minimum must be nonzero, and the minimum may not exceed the maximum.
  expect_refusal<Invalid>(explicit_tokens(64), {0, 1, 2, 1, 1}, 100, invalid_curve);
  expect_refusal<Invalid>(explicit_tokens(64), {64, 0, 2, 1, 1}, 100, invalid_curve);
  expect_refusal<Invalid>(explicit_tokens(64), {64, 3, 2, 1, 1}, 100, invalid_curve);
  expect_refusal<Invalid>(explicit_tokens(64), {64, 1, 2, 0, 1}, 100, invalid_curve);
  // A zero stride is refused here because the curve can grow from 1 to 2 groups; ResolvedCases
  // accepts it where both bounds are 8.
  expect_refusal<Invalid>(automatic(0), {64, 1, 2, 1, 0}, 100,
                          "expandable sequence capacity curve has zero byte stride");
  expect_refusal<Invalid>(automatic(2000), kCurve, 1999,
                          "automatic KV headroom requires 2000 bytes, but only 1999 bytes are "
                          "available after weights");
  // One byte short of 500 + 1000; the same policy with 1500 bytes resolves to the minimum.
  expect_refusal<Invalid>(automatic(500), kCurve, 1499,
                          "minimum Engine runtime reservation requires 1000 bytes in addition to "
                          "500 bytes of automatic headroom, but only 1499 bytes are available "
                          "after weights");
  expect_refusal<Invalid>({KvCapacityMode::Explicit, 64, 1}, kCurve, 5000,
                          "explicit KV capacity must not carry automatic headroom");
  expect_refusal<Invalid>(explicit_tokens(0), kCurve, 5000, "explicit KV capacity must be positive");
  expect_refusal<Invalid>({static_cast<KvCapacityMode>(2), 64, 0}, kCurve, 5000,
                          "unknown KV capacity policy");
  // Below the curve's minimum is refused, not rounded up; so is above its maximum.
  expect_refusal<Invalid>(explicit_tokens(64), kCurve, 5000,
                          "Main KV page count is outside the target capacity curve");
  // 101 groups would need only 1970 bytes, so the range check refuses this and not the memory
  // check.
  expect_refusal<Invalid>(explicit_tokens(101 * 64), kCurve, 1u << 20,
                          "Main KV page count is outside the target capacity curve");
  expect_refusal<Invalid>(explicit_tokens(2048), kCurve, 1279,
                          "requested Engine runtime reservation requires 1280 bytes, but only "
                          "1279 bytes are available for runtime capacity");
  // Two groups beyond the minimum at 2^63 bytes each make 2^64, one more than 64 bits hold.
  expect_refusal<std::overflow_error>(explicit_tokens(3), {1, 1, 3, 1, kMax64 / 2 + 1}, kMax64,
                                      "sequence capacity increment overflows size_t");
  // The increment of 1 byte fits, but adding it to a minimum of kMax64 does not.
  expect_refusal<std::overflow_error>(explicit_tokens(2), {1, 1, 3, kMax64, 1}, kMax64,
                                      "sequence capacity reservation overflows size_t");
  // With 2 tokens per group the request rounds up to 0x80000000 groups, which is 2^32 tokens and
  // one too many for 32 bits.
  expect_refusal<std::overflow_error>(explicit_tokens(0xffffffffu), {2, 1, 0x80000000u, 1, 1},
                                      kMax64, "resolved KV token capacity exceeds uint32");
}

// The count is the total, not the number of groups added: 100 groups cost 1000 + 96 * 10 = 1960.
// One group outside either bound throws instead of being extrapolated.
TEST(KvCapacityTest, BytesForPages) {
  EXPECT_EQ(kCurve.bytes_for_pages(4), 1000u);
  EXPECT_EQ(kCurve.bytes_for_pages(100), 1960u);
  EXPECT_THROW(kCurve.bytes_for_pages(3), std::invalid_argument);
  EXPECT_THROW(kCurve.bytes_for_pages(101), std::invalid_argument);
  EXPECT_NO_THROW(kCurve.validate());
}

}  // namespace
}  // namespace drelix
