// Launch plans of the KV-cache appends, without a device.
#include "ops/kv_cache/append/kv_cache_append_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ops::detail {
namespace {

using drelix::KVCacheDType;

TEST(KVCacheAppendPlan, KernelChoiceFollowsKindHeadsAndTokens) {
  struct Case {
    KVCacheDType kind;
    int heads;
    int tokens;
    const char* kernel;
    LaunchDim grid;
    std::uint32_t block;
    bool page_window;
  };
  // The plain kernels spend 32 threads per token and head, rounded up to whole blocks: bf16 with 2
  // heads and T 3 needs 192 threads, so two blocks of 96, and int8 with 2 heads and T 5 needs 320,
  // so two blocks of 256. The page kernels appear here for 2 heads from T 128 on, never for bf16.
  // Their grid is ceil((T + 7) / 8) by heads, the most aligned 8-token windows that T consecutive
  // tokens can touch: T 129 gives 136 / 8 = 17.
  const std::vector<Case> cases = {
      {KVCacheDType::bf16, 2, 3, "kv_cache_append_full_bf16_kernel", {2, 1, 1}, 96, false},
      {KVCacheDType::bf16, 2, 300, "kv_cache_append_full_bf16_kernel", {200, 1, 1}, 96, false},
      {KVCacheDType::bf16, 4, 7, "kv_cache_append_full_bf16_kernel", {7, 1, 1}, 128, false},
      {KVCacheDType::int8, 2, 5, "kv_cache_append_full_i8_kernel", {2, 1, 1}, 256, false},
      {KVCacheDType::int8, 2, 127, "kv_cache_append_full_i8_kernel", {32, 1, 1}, 256, false},
      {KVCacheDType::int8, 2, 200, "kv_cache_append_full_i8_page_kernel", {26, 2, 1}, 256, true},
      {KVCacheDType::int8, 4, 200, "kv_cache_append_full_i8_kernel", {100, 1, 1}, 256, false},
      {KVCacheDType::fp8, 2, 128, "kv_cache_append_full_fp8_page_kernel", {17, 2, 1}, 256, true},
      {KVCacheDType::fp8, 4, 3, "kv_cache_append_full_fp8_kernel", {2, 1, 1}, 256, false},
      {KVCacheDType::nvfp4, 2, 1, "kv_cache_append_full_nvfp4_kernel", {1, 1, 1}, 256, false},
      {KVCacheDType::nvfp4, 2, 129, "kv_cache_append_full_nvfp4_page_kernel", {17, 2, 1}, 256, true},
      {KVCacheDType::k8v4, 4, 9, "kv_cache_append_full_k8v4_kernel", {5, 1, 1}, 256, false},
      {KVCacheDType::k8v4, 2, 1000, "kv_cache_append_full_k8v4_page_kernel", {126, 2, 1}, 256, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " T=" + std::to_string(c.tokens));
    const auto plan = plan_kv_cache_append(c.kind, c.heads, c.tokens);
    EXPECT_STREQ(plan.launch.kernel, c.kernel);
    EXPECT_EQ(plan.launch.grid, c.grid);
    EXPECT_EQ(plan.launch.block, (LaunchDim{c.block, 1, 1}));
    EXPECT_EQ(plan.launch.dynamic_shared_bytes, 0u);
    EXPECT_EQ(plan.page_window, c.page_window);
  }
}

TEST(KVCacheAppendPrefixPlan, EnvelopeAndLaunches) {
  // The inner catch compares the text and rethrows, so EXPECT_THROW still sees the exception and
  // also fails if none was thrown.
  EXPECT_THROW(
      {
        try {
          plan_kv_cache_append_prefix(0, {0, 0});
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "kv_cache_append_prefix plan: T must be positive");
          throw;
        }
      },
      std::invalid_argument);
  // The first envelope has its lower bound above its upper one; the second reaches 5 while T is 4.
  for (const ExecutionEnvelope bad : {ExecutionEnvelope{3, 2}, ExecutionEnvelope{0, 5}}) {
    try {
      plan_kv_cache_append_prefix(4, bad);
      ADD_FAILURE() << "accepted envelope";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "kv_cache_append_prefix plan: invalid execution envelope");
    }
  }
  const auto plan = plan_kv_cache_append_prefix(16, {1, 16});
  // A paged block covers four tokens, so the envelope's upper bound of 16 gives 4 blocks along x,
  // with one line of blocks per batch row along y.
  const KernelLaunch paged = prefix_paged_launch(plan, 8);
  EXPECT_STREQ(paged.kernel, "kv_cache_append_prefix_paged_kernel");
  EXPECT_EQ(paged.grid, (LaunchDim{4, 8, 1}));
  EXPECT_EQ(paged.block, (LaunchDim{256, 1, 1}));
  // hi * B > 128: one token per 128-thread block; otherwise half a token per
  // 64-thread block.
  const KernelLaunch wide = prefix_cyclic_launch(plan, 9, 2048);
  EXPECT_EQ(wide.grid, (LaunchDim{16, 9, 1}));
  EXPECT_EQ(wide.block, (LaunchDim{128, 1, 1}));
  const KernelLaunch narrow = prefix_cyclic_launch(plan, 8, 4096);
  EXPECT_EQ(narrow.grid, (LaunchDim{32, 8, 1}));
  EXPECT_EQ(narrow.block, (LaunchDim{64, 1, 1}));
  try {
    // Capacities 2048 and 4096 pass above; 1024 is refused before any launch is built.
    prefix_cyclic_launch(plan, 8, 1024);
    ADD_FAILURE() << "accepted capacity";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "kv_cache_append_prefix: unsupported cyclic capacity");
  }
  // A plan is tied to the size it was made for. Using it with another one is reported as a
  // logic_error, unlike the invalid_argument for bad caller input.
  EXPECT_THROW(check_prefix_plan(plan, 15), std::logic_error);
  EXPECT_NO_THROW(check_prefix_plan(plan, 16));
}

}  // namespace
}  // namespace ops::detail
