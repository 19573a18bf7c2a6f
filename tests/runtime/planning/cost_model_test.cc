/*
 * Pins the arithmetic that turns transfer and prefill work into costs in nanoseconds, held in
 * unsigned integers that stop at their maximum instead of wrapping. The saturating helpers come
 * first, then the cost of one transfer, of a list of transfers, of prefill work, of the cheapest
 * recovery and of a breakdown that combines them. The maximum also stands for work that has no
 * usable cost, such as a transfer in an unknown direction.
 */
#include "runtime/planning/cost_model.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "runtime/planning/saturating.h"

namespace drelix::runtime {
namespace {

using models::qwen3_5::ContextTransfer;
using models::qwen3_5::PrefillWork;
using models::qwen3_5::RecoveryAlternative;
using models::qwen3_5::TransferDirection;
using models::qwen3_5::TransferWork;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SaturatingTest, Q32RoundsUpAndSaturates) {
  EXPECT_EQ(q32_product(0, 123), 0u);
  EXPECT_EQ(q32_product(123, 0), 0u);
  EXPECT_EQ(q32_product(1, 1), 1u);                  // 2^-32 rounds up to 1
  // The raw product is 2^64, which no longer fits in 64 bits although the shifted result does, so
  // the intermediate value has to be wider than the inputs.
  EXPECT_EQ(q32_product(1ull << 32, 1ull << 32), 1ull << 32);
  EXPECT_EQ(q32_product(3, (1ull << 31) + 1), 2u);   // 1.5 + 3 x 2^-32 -> 2
  EXPECT_EQ(q32_product(kMax, kMax), kMax);
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_mul(1ull << 32, 1ull << 32), kMax);
  EXPECT_EQ(saturating_add_u32(0xffffffffu, 1), 0xffffffffu);
}

TEST(ContextCostModelTest, TransferCostCases) {
  const ContextCostModel model = generic_context_cost_model();
  struct Case {
    std::uint8_t direction;
    TransferWork work;
    std::uint64_t expected;
  };
  // A transfer costs the larger of its fixed part, batch plus operations, and its byte part. With
  // 2^30 bytes and one operation the fixed part is 112000 and the byte part 26843546, so the fixed
  // part vanishes from the result.
  const Case cases[] = {
      {0, {0, 0}, 0},
      {1, {0, 0}, 0},
      {2, {0, 0}, 0},
      {3, {0, 0}, 0},              // emptiness is tested before the direction
      {3, {1, 0}, kMax},
      {200, {0, 1}, kMax},
      {0, {0, 1}, 100000 + 12000},  // batch + one operation
      {1, {0, 2}, 50000 + 24000},
      {0, {1ull << 30, 1}, 26843546},  // bandwidth-bound: max, not sum
      {2, {kMax, 1}, 42949673ull << 32},  // exact in 128 bits, rounded up
      {0, {0, 0xffffffffu}, 100000 + 12000ull * 0xffffffffu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.transfer_cost(c.direction, c.work), c.expected)
        << int(c.direction) << " " << c.work.bytes << " " << c.work.operations;
  }
}

TEST(ContextCostModelTest, TransferListPaysBatchOncePerDirection) {
  const ContextCostModel model = generic_context_cost_model();
  std::vector<ContextTransfer> list(3);
  list[0].direction = TransferDirection::DeviceToHost;
  list[0].work = {0, 1};
  list[1].direction = TransferDirection::DeviceToHost;
  list[1].work = {0, 2};
  list[2].direction = TransferDirection::DeviceToDevice;
  list[2].work = {0, 1};
  // Work is pooled by direction before it is priced: the two device-to-host entries become three
  // operations with one batch charge.
  EXPECT_EQ(model.transfer_list_cost(list), (100000 + 3 * 12000) + (25000 + 12000));
  EXPECT_EQ(model.transfer_set_cost({0, 3}, {}, {0, 1}), model.transfer_list_cost(list));
  EXPECT_EQ(model.transfer_list_cost({}), 0u);

  ContextTransfer invalid;
  invalid.direction = static_cast<TransferDirection>(3);  // even empty work is unbounded
  list.push_back(invalid);
  EXPECT_EQ(model.transfer_list_cost(list), kMax);
}

TEST(ContextCostModelTest, PrefillCostSumsTermsAndSaturates) {
  ContextCostModel model;
  // In Q32, 2^32 means one nanosecond and 2^31 half of one. The terms are rounded up one by one
  // before they are added: 3 pairs at 0.5 give 2, and 1 patch at 3 x 2^-32 gives 1, for a sum of
  // 56.
  model.prefill = {10, 1ull << 32, 1ull << 31, 7, 3};
  EXPECT_EQ(model.prefill_cost({2, 5, 3, 4, 1}), 20u + 5 + 2 + 28 + 1);
  EXPECT_EQ(model.prefill_cost({}), 0u);
  model.prefill.token_ns_q32 = 1ull << 63;
  EXPECT_EQ(model.prefill_cost({0, 1ull << 40, 0, 0, 0}), kMax);
  model.prefill = {kMax, 0, 0, 0, 0};
  EXPECT_EQ(model.prefill_cost({2, 0, 0, 0, 0}), kMax);
}

TEST(ContextCostModelTest, CheapestRecoveryTakesTheMinimum) {
  ContextCostModel model = generic_context_cost_model();
  model.prefill = {1000, 0, 0, 1, 0};
  EXPECT_EQ(model.cheapest_recovery_cost({}), kMax);
  RecoveryAlternative rebuild;
  rebuild.prefill.chunks = 200;  // 200000 ns
  RecoveryAlternative restore;
  restore.h2d = {0, 1};  // 62000 ns
  restore.prefill.chunks = 1;
  RecoveryAlternative broken;
  broken.d2h = {0, 1};
  // At 1000 ns a chunk this saturates, so the alternative ties with having no alternative and
  // cannot win against a finite one.
  broken.prefill.chunks = kMax;
  const std::vector<RecoveryAlternative> alternatives = {rebuild, restore, broken};
  EXPECT_EQ(model.cheapest_recovery_cost(alternatives), 63000u);
  EXPECT_EQ(model.cheapest_recovery_cost(std::vector<RecoveryAlternative>{broken}), kMax);
}

TEST(ContextCostModelTest, CostBreakdownSeparatesCriticalAndTotal) {
  ContextCostModel model = generic_context_cost_model();
  model.prefill = {1000, 0, 0, 1, 0};
  MaterializationCostInput input;
  input.t1 = {TransferWork{0, 1}, TransferWork{}, TransferWork{}};         // 112000
  input.t2 = {TransferWork{}, TransferWork{10, 2}, TransferWork{5, 0}};    // 74000 + 25000
  input.t3 = {TransferWork{}, TransferWork{}, TransferWork{0, 1}};         // 37000
  input.prefill.chunks = 3;                                                 // 3000
  // Prefill enters both costs. t3 adds to the critical cost alone, while t1 and t2 add to the
  // total alone, so the critical cost is not a subset of the total.
  const CostBreakdown b = model.cost_breakdown(input);
  EXPECT_EQ(b.critical_cost, 3000u + 37000);
  EXPECT_EQ(b.total_cost, 3000u + 112000 + 74000 + 25000);
  EXPECT_EQ(b.transfer_bytes, 15u);       // t3 is not counted
  EXPECT_EQ(b.transfer_operations, 3u);

  // Both counters also meet work left over from t2, 15 bytes and 2 operations, and must stop at
  // their own widths of 64 and 32 bits.
  input.t1[0] = {kMax, 0xffffffffu};
  input.prefill.chunks = kMax;
  const CostBreakdown saturated = model.cost_breakdown(input);
  EXPECT_EQ(saturated.critical_cost, kMax);
  EXPECT_EQ(saturated.total_cost, kMax);
  EXPECT_EQ(saturated.transfer_bytes, kMax);
  EXPECT_EQ(saturated.transfer_operations, 0xffffffffu);
}

}  // namespace
}  // namespace drelix::runtime
