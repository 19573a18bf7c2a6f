// Route choice, plans, schedules and workspace sizes of ops::sparse_moe,
// without a device.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/sparse_moe/sparse_moe.h"
#include "ops/sparse_moe/sparse_moe_plan.h"
#include "moe_qtypes.h"

namespace ops {
namespace {

using drelix::QType;

std::uint64_t a256(std::uint64_t v) { return (v + 255) / 256 * 256; }

// The prefill layout summed from its table: every tensor 256-aligned, views free.
std::uint64_t prefill_bytes(std::uint64_t m) {
  const std::uint64_t b = (m + 7) / 8, l = 8 * m / 32 + 256;
  return 3 * a256(32 * m) + a256(4 * m) + 2 * a256(1024 * b) + a256(4 * 257) + 2 * a256(4 * l) + 256 +
         a256(1040 * m) + a256(2 * 2048 * 8 * m) + a256(2 * 512 * 8 * m);
}

std::uint64_t small_t_bytes(std::uint64_t t) { return a256(68 * t) + 4 * 512 * 9 * t; }

template <typename F>
void expect_throw(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no throw; expected " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(SparseMoePlan, RouteByProfileAndTokenCount) {
  const MoeCodecProfile q4q5 = moe_codec_profile(Q4, Q5), q4q6 = moe_codec_profile(Q4, Q6),
                        q8q8 = moe_codec_profile(Q8, Q8), other = moe_codec_profile(Q8, Q5);
  EXPECT_EQ(other, MoeCodecProfile::Unsupported);
  EXPECT_EQ(moe_codec_profile(Q4, Q8), MoeCodecProfile::Unsupported);
  struct Case {
    MoeCodecProfile profile;
    std::int32_t t;
    SparseMoeRoute route;
  };
  const std::vector<Case> cases = {
      {q4q5, 1, SparseMoeRoute::Decode},     {q8q8, 1, SparseMoeRoute::Decode},
      {q4q6, 2, SparseMoeRoute::SmallT},     {q8q8, 19, SparseMoeRoute::SmallT},
      {q8q8, 20, SparseMoeRoute::Prefill},   {q4q5, 20, SparseMoeRoute::SmallT},
      {q4q5, 46, SparseMoeRoute::SmallT},    {q4q5, 47, SparseMoeRoute::Prefill},
      {q4q6, 5000, SparseMoeRoute::Prefill}, {other, 10, SparseMoeRoute::SmallT},
      {other, 47, SparseMoeRoute::Decode},   {other, 1, SparseMoeRoute::Decode},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_sparse_moe_route(c.profile, c.t), c.route) << int(c.profile) << " T=" << c.t;
  }
}

TEST(SparseMoePlan, DecodePlanCutsThePrefetchWindow) {
  const MoeCodecProfile q4q5 = moe_codec_profile(Q4, Q5);
  const SparseMoeDecodePlan cut = plan_sparse_moe_decode(q4q5, 0x10000, 100ull << 20);
  EXPECT_EQ(cut.prefetch_data, 0x10000u);
  EXPECT_EQ(cut.prefetch_bytes, 8ull << 20);
  EXPECT_EQ(cut.workspace_bytes, 18688u);  // ids, alpha, scale, then act [9, 512] at 256
  const SparseMoeDecodePlan small = plan_sparse_moe_decode(q4q5, 0x10000, 4096);
  EXPECT_EQ(small.prefetch_bytes, 4096u);
  const SparseMoeDecodePlan none = plan_sparse_moe_decode(q4q5, 0, 4096);
  EXPECT_EQ(none.prefetch_data, 0u);
  EXPECT_EQ(none.prefetch_bytes, 0u);
  expect_throw([] { plan_sparse_moe_decode(MoeCodecProfile::Unsupported, 0, 0); },
               "sparse_moe: unsupported routed codec profile");
}

TEST(SparseMoePlan, SmallTSchedulesFollowTheProfileTable) {
  struct Case {
    QType down;
    QType gate_up;
    std::int32_t t;
    int d3;
    int d4;
  };
  const std::vector<Case> cases = {
      {Q8, Q8, 2, 0, 0}, {Q8, Q8, 5, 0, 0},  {Q8, Q8, 6, 2, 0},  {Q8, Q8, 8, 2, 0},  {Q8, Q8, 9, 2, 2},
      {Q5, Q4, 2, 1, 0}, {Q5, Q4, 3, 1, 1},  {Q5, Q4, 17, 1, 1}, {Q5, Q4, 18, 1, 2}, {Q5, Q4, 46, 1, 2},
      {Q6, Q4, 2, 1, 0}, {Q6, Q4, 11, 1, 1}, {Q6, Q4, 12, 1, 2},
  };
  for (const Case& c : cases) {
    const SparseMoeSmallTPlan plan = plan_sparse_moe_small_t(moe_codec_profile(c.gate_up, c.down), c.t);
    EXPECT_EQ(plan.T, c.t);
    EXPECT_EQ(plan.d3_schedule, c.d3) << "T=" << c.t;
    EXPECT_EQ(plan.d4_schedule, c.d4) << "T=" << c.t;
    EXPECT_EQ(plan.workspace_bytes, small_t_bytes(static_cast<std::uint64_t>(c.t)));
  }
  const MoeCodecProfile q4q5 = moe_codec_profile(Q4, Q5);
  expect_throw([&] { plan_sparse_moe_small_t(q4q5, 1); }, "sparse_moe small-T: unsupported token count");
  expect_throw([&] { plan_sparse_moe_small_t(q4q5, 47); }, "sparse_moe small-T: unsupported token count");
  expect_throw([] { plan_sparse_moe_small_t(MoeCodecProfile::Unsupported, 10); },
               "sparse_moe small-T: unsupported routed codec profile");
}

TEST(SparseMoePlan, PrefillPlanChunksAndSizes) {
  EXPECT_EQ(sparse_moe_prefill_workspace_bytes(20), 852992u);  // worked by hand from the table
  for (std::int32_t m : {20, 47, 64, 768, 4096}) {
    EXPECT_EQ(sparse_moe_prefill_workspace_bytes(m), prefill_bytes(static_cast<std::uint64_t>(m))) << m;
  }
  const SparseMoePrefillPlan p = plan_sparse_moe_prefill(moe_codec_profile(Q4, Q6), 5000);
  EXPECT_EQ(p.T, 5000);
  EXPECT_EQ(p.max_tokens, 4096);
  EXPECT_EQ(p.workspace_bytes, prefill_bytes(4096));
  EXPECT_EQ(plan_sparse_moe_prefill(moe_codec_profile(Q8, Q8), 20).max_tokens, 20);
  expect_throw([] { plan_sparse_moe_prefill(moe_codec_profile(Q4, Q5), 46); },
               "sparse_moe prefill: unsupported token count");
  expect_throw([] { plan_sparse_moe_prefill(moe_codec_profile(Q8, Q8), 19); },
               "sparse_moe prefill: unsupported token count");
  expect_throw([] { plan_sparse_moe_prefill(MoeCodecProfile::Unsupported, 100); },
               "sparse_moe prefill: unsupported routed codec profile");
  expect_throw([] { sparse_moe_prefill_workspace_bytes(19); },
               "sparse_moe prefill: max_tokens must be at least 20");
}

TEST(SparseMoePlan, WorkspaceCompanionTakesTheLargestReachableRoute) {
  const std::uint64_t decode = sparse_moe_decode_workspace_bytes();
  EXPECT_EQ(sparse_moe_workspace(Q8, Q8, 1, 1), decode);
  EXPECT_EQ(sparse_moe_workspace(Q8, Q8, 1, 64), std::max({decode, small_t_bytes(19), prefill_bytes(64)}));
  EXPECT_EQ(sparse_moe_workspace(Q8, Q8, 30, 40), prefill_bytes(40));
  EXPECT_EQ(sparse_moe_workspace(Q4, Q5, 2, 46), small_t_bytes(46));
  EXPECT_EQ(sparse_moe_workspace(Q4, Q6, 1, 10000), prefill_bytes(4096));
  EXPECT_EQ(sparse_moe_workspace(Q4, Q5, 3, 3), small_t_bytes(3));
  expect_throw([] { sparse_moe_workspace(Q8, Q8, 0, 4); }, "sparse_moe workspace: invalid token interval");
  expect_throw([] { sparse_moe_workspace(Q8, Q8, 5, 4); }, "sparse_moe workspace: invalid token interval");
  expect_throw([] { sparse_moe_workspace(Q8, Q5, 1, 4); }, "sparse_moe: unsupported routed codec profile");
}

}  // namespace
}  // namespace ops
