// ops::sparse_moe on the host backend over a model-shaped block of small
// widths (admitted by structural shape admission): every route against a
// straightforward per-token computation, the prefill chunking, the small-T
// fallback of the prefill route, and the arena after success.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/shape_admission.h"
#include "device/host_control.h"
#include "moe_fixture.h"
#include "moe_qtypes.h"
#include "ops/sparse_moe/host/sparse_moe_reference.h"
#include "ops/sparse_moe/sparse_moe.h"
#include "ops/sparse_moe/sparse_moe_launch.h"
#include "ops/sparse_moe/sparse_moe_routing.h"
#include "runtime/engine/public/trace.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;

class SparseMoeReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }
  static Tensor bf16(std::vector<std::uint16_t>& v, std::int32_t h, std::int32_t t) {
    return Tensor(reinterpret_cast<std::uint64_t>(v.data()), DType::BF16, {h, t});
  }
  // destination + oracle, within the route's rounding.
  static void expect_matches_oracle(const moe_test::MoeBlock& b, const std::vector<std::uint16_t>& x,
                                    const std::vector<std::uint16_t>& before,
                                    const std::vector<std::uint16_t>& after, std::int64_t tokens,
                                    double term_tolerance, bool prefill_rounding = false) {
    moe_test::g_prefill_rounding = prefill_rounding;
    int bad = 0;
    for (std::int64_t t = 0; t < tokens; ++t) {
      const moe_test::OracleToken o = moe_test::oracle_token(b, x.data() + t * b.hidden);
      for (std::int64_t r = 0; r < b.hidden; ++r) {
        const std::size_t at = static_cast<std::size_t>(t * b.hidden + r);
        const double base = drelix::bf16_to_float(before[at]);
        const double want = base + o.out[static_cast<std::size_t>(r)];
        const double got = drelix::bf16_to_float(after[at]);
        const double tol = std::abs(want) * 0x1p-8 +
                           term_tolerance * (o.magnitude[static_cast<std::size_t>(r)] + std::abs(base)) +
                           1e-30;
        if (std::abs(got - want) > tol && ++bad <= 5) {
          ADD_FAILURE() << "token " << t << " row " << r << ": got " << got << " want " << want;
        }
      }
    }
    moe_test::g_prefill_rounding = false;
    EXPECT_EQ(bad, 0);
  }
  cudaStream_t stream_ = nullptr;
};

TEST_F(SparseMoeReferenceTest, EveryRouteMatchesThePerTokenComputation) {
  struct Case {
    QType gate_up;
    QType down;
    std::int32_t tokens;
    const char* route;
    double tolerance;  // relative to the rounding bound
  };
  // GEMV routes compute in FP32; the grouped prefill path rounds weights,
  // activations and routed outputs to BF16.
  const std::vector<Case> cases = {
      {Q4, Q5, 1, "sparse_moe_decode", 1e-5},   {Q8, Q8, 1, "sparse_moe_decode", 1e-5},
      {Q4, Q6, 3, "sparse_moe_small_t", 1e-5},  {Q8, Q8, 19, "sparse_moe_small_t", 1e-5},
      {Q4, Q5, 47, "sparse_moe_prefill", 1e-4}, {Q4, Q6, 53, "sparse_moe_prefill", 1e-4},
      {Q8, Q8, 20, "sparse_moe_prefill", 1e-4},
  };
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " T=" + std::to_string(c.tokens));
    const auto block = moe_test::make_block(128, 16, 128, c.gate_up, c.down, seed++);
    std::vector<std::uint16_t> x = moe_test::random_bf16(128 * c.tokens, seed++, -1.0f, 1.0f);
    std::vector<std::uint16_t> dest = moe_test::random_bf16(128 * c.tokens, seed++, -0.5f, 0.5f);
    const std::vector<std::uint16_t> before = dest;
    drelix::DeviceArena arena(sparse_moe_workspace(c.gate_up, c.down, c.tokens, c.tokens) + 4096);
    arena.allocate(48);  // the call starts at an offset that is not 256-aligned
    const std::uint64_t offset = arena.offset();
    drelix::host::set_call_log_enabled(true);
    drelix::host::clear_call_log();
    sparse_moe(bf16(x, 128, c.tokens), block->weights, 0, bf16(dest, 128, c.tokens), PrefetchWindow{}, arena,
               stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(arena.offset(), offset);
    bool launched = false;
    for (const auto& call : drelix::host::call_log()) launched = launched || call.function == c.route;
    EXPECT_TRUE(launched);
    expect_matches_oracle(*block, x, before, dest, c.tokens, c.tolerance,
                          std::string(c.route) == "sparse_moe_prefill");
  }
}

TEST_F(SparseMoeReferenceTest, RepeatedCallsAddIntoTheDestinationAgain) {
  // The output is added to the destination's contents: two calls add twice.
  const auto block = moe_test::make_block(128, 12, 128, Q8, Q8, 7);
  std::vector<std::uint16_t> x = moe_test::random_bf16(128, 70, -1.0f, 1.0f);
  std::vector<std::uint16_t> once(128, 0), twice(128, 0);
  drelix::DeviceArena arena(sparse_moe_workspace(Q8, Q8, 1, 1));
  sparse_moe(bf16(x, 128, 1), block->weights, 0, bf16(once, 128, 1), PrefetchWindow{}, arena, stream_);
  sparse_moe(bf16(x, 128, 1), block->weights, 0, bf16(twice, 128, 1), PrefetchWindow{}, arena, stream_);
  sparse_moe(bf16(x, 128, 1), block->weights, 0, bf16(twice, 128, 1), PrefetchWindow{}, arena, stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  for (int r = 0; r < 128; ++r) {
    const float one = drelix::bf16_to_float(once[static_cast<std::size_t>(r)]);
    EXPECT_NEAR(drelix::bf16_to_float(twice[static_cast<std::size_t>(r)]), 2 * one,
                std::abs(one) * 0x1p-7 + 1e-6);
  }
}

TEST_F(SparseMoeReferenceTest, PrefillRunsInChunksOfMaxTokens) {
  // A plan with 20-token chunks over 50 tokens: chunks of 20, 20 and 10, each
  // routed and combined on its own columns.
  const auto block = moe_test::make_block(128, 16, 128, Q8, Q8, 11);
  std::vector<std::uint16_t> x = moe_test::random_bf16(128 * 50, 12, -1.0f, 1.0f);
  std::vector<std::uint16_t> dest = moe_test::random_bf16(128 * 50, 13, -0.5f, 0.5f);
  const std::vector<std::uint16_t> before = dest;
  SparseMoePrefillPlan plan;
  plan.T = 50;
  plan.max_tokens = 20;
  plan.workspace_bytes = sparse_moe_prefill_workspace_bytes(20);
  drelix::DeviceArena arena(plan.workspace_bytes);
  const SparseMoePrefillWorkspace ws = carve_sparse_moe_prefill_workspace(arena, 20);
  EXPECT_EQ(arena.offset(), plan.workspace_bytes);  // carving matches the sizing pass
  drelix::host::set_call_log_enabled(true);
  drelix::host::clear_call_log();
  const SparseMoeGeometry g{128, 16, 128};
  detail::launch_sparse_moe_prefill(g, bf16(x, 128, 50), block->weights, bf16(dest, 128, 50), plan, ws,
                                    stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  int chunks = 0;
  for (const auto& call : drelix::host::call_log()) chunks += call.function == "sparse_moe_prefill" ? 1 : 0;
  EXPECT_EQ(chunks, 3);
  expect_matches_oracle(*block, x, before, dest, 50, 1e-4, true);

  SparseMoePrefillPlan wrong = plan;
  wrong.T = 49;
  try {
    detail::launch_sparse_moe_prefill(g, bf16(x, 128, 50), block->weights, bf16(dest, 128, 50), wrong, ws,
                                      stream_);
    ADD_FAILURE() << "accepted a plan for other tensors";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "sparse_moe prefill: launch plan does not match tensors");
  }
}

TEST_F(SparseMoeReferenceTest, PrefillControlWordCountsTilesAndSelectsTheFallback) {
  const reference::MoeShape shape{64, 256, 64};
  // 50 tokens whose 400 slots fall on 180 distinct experts, one tile each.
  std::vector<std::int32_t> ids(400);
  for (std::size_t s = 0; s < ids.size(); ++s)
    ids[s] = static_cast<std::int32_t>(s < 180 ? s : (s - 180) % 11);
  EXPECT_EQ(reference::moe_prefill_control(shape, ids.data(), 50, true).tiles, -180);
  EXPECT_EQ(reference::moe_prefill_control(shape, ids.data(), 50, false).tiles, 180);
  EXPECT_EQ(reference::moe_prefill_control(shape, ids.data(), 50, true).active, 180);
  // Few experts: 400 slots on 8 experts of 50 rows take 2 tiles of 32 each.
  for (std::size_t s = 0; s < ids.size(); ++s) ids[s] = static_cast<std::int32_t>(s % 8);
  EXPECT_EQ(reference::moe_prefill_control(shape, ids.data(), 50, true).tiles, 16);
  // 768 tokens switch to tiles of 64 rows: 6144 slots on 8 experts, 12 each.
  std::vector<std::int32_t> many(6144);
  for (std::size_t s = 0; s < many.size(); ++s) many[s] = static_cast<std::int32_t>(s % 8);
  EXPECT_EQ(reference::moe_prefill_control(shape, many.data(), 768, false).tiles, 96);
  EXPECT_EQ(reference::moe_prefill_control(shape, many.data(), 767, false).tiles, 8 * 24);  // 767 rows each
}

TEST_F(SparseMoeReferenceTest, PrefillFallsBackToTheSmallTWayWhenTilesAreMany) {
  // 256 experts: 50 tokens spread their slots over ~200 experts, so with the
  // Q5 down projection (fallback window 47..51) the chunk takes the GEMV way
  // bit for bit; 52 tokens are past the window and take the grouped way.
  const auto block = moe_test::make_block(128, 256, 128, Q4, Q5, 21);
  for (const std::int32_t tokens : {50, 52}) {
    SCOPED_TRACE(tokens);
    std::vector<std::uint16_t> x = moe_test::random_bf16(128 * tokens, 22, -1.0f, 1.0f);
    std::vector<std::uint16_t> dest(static_cast<std::size_t>(128 * tokens), 0);
    drelix::DeviceArena arena(sparse_moe_workspace(Q4, Q5, tokens, tokens));
    sparse_moe(bf16(x, 128, tokens), block->weights, 0, bf16(dest, 128, tokens), PrefetchWindow{}, arena,
               stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);

    std::vector<std::uint16_t> gemv(dest.size(), 0);
    reference::MoeOperands p;
    p.shape = {128, 256, 128};
    p.weights = &block->weights;
    p.x = x.data();
    p.destination = gemv.data();
    p.tokens = tokens;
    std::vector<std::int32_t> ids(static_cast<std::size_t>(8 * tokens));
    std::vector<float> alpha(ids.size()), scale(static_cast<std::size_t>(tokens)), scores(257);
    std::vector<float> act(static_cast<std::size_t>(9 * 128 * tokens));
    reference::moe_route_tokens(p, ids.data(), alpha.data(), scale.data(), scores.data());
    ASSERT_LT(reference::moe_prefill_control(p.shape, ids.data(), tokens, true).tiles, 0);
    reference::moe_gemv_activations(p, ids.data(), act.data());
    reference::moe_gemv_combine(p, ids.data(), alpha.data(), scale.data(), act.data());
    EXPECT_EQ(dest == gemv, tokens == 50);
  }
}

// Router scores of many tokens at once (each row decoded once for all of
// them) are each token's own, bit for bit, and so is the routing, which
// scores 64 tokens at a time: 70 tokens cross that chunk.
TEST_F(SparseMoeReferenceTest, RouterScoresOfManyTokensAreEachTokensOwn) {
  const std::int32_t tokens = 70;
  const auto block = moe_test::make_block(128, 16, 64, Q8, Q8, 31);
  const std::vector<std::uint16_t> x = moe_test::random_bf16(128 * tokens, 32, -1.0f, 1.0f);
  reference::MoeOperands p;
  p.shape = {128, 16, 64};
  p.weights = &block->weights;
  p.x = x.data();
  p.tokens = tokens;
  std::vector<float> many(static_cast<std::size_t>(17 * tokens));
  reference::moe_router_scores(p, 0, tokens, many.data());
  std::vector<std::int32_t> ids(static_cast<std::size_t>(8 * tokens));
  std::vector<float> alpha(ids.size()), scale(static_cast<std::size_t>(tokens)), scratch(17);
  reference::moe_route_tokens(p, ids.data(), alpha.data(), scale.data(), scratch.data());
  for (std::int32_t t = 0; t < tokens; ++t) {
    SCOPED_TRACE(t);
    std::vector<float> one(17);
    reference::moe_router_scores(p, t, one.data());
    EXPECT_EQ(std::memcmp(one.data(), many.data() + 17 * t, 17 * sizeof(float)), 0);
    const ops::MoeTokenRouting r = ops::route_moe_token(one.data(), 16);
    EXPECT_EQ(std::memcmp(r.ids, ids.data() + 8 * t, sizeof r.ids), 0);
    EXPECT_EQ(std::memcmp(r.alpha, alpha.data() + 8 * t, sizeof r.alpha), 0);
    EXPECT_EQ(std::memcmp(&r.shared_scale, &scale[static_cast<std::size_t>(t)], sizeof(float)), 0);
  }
}

TEST_F(SparseMoeReferenceTest, ExactAdmissionRefusesSmallGeometries) {
  const auto block = moe_test::make_block(128, 16, 128, Q8, Q8, 5);
  std::vector<std::uint16_t> x(128, 0), dest(128, 0);
  drelix::DeviceArena arena(sparse_moe_workspace(Q8, Q8, 1, 1));
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
  try {
    sparse_moe(bf16(x, 128, 1), block->weights, 0, bf16(dest, 128, 1), PrefetchWindow{}, arena, stream_);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "sparse_moe: invalid x");
  }
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
}

// A profiler that records the ranges the operation opens.
struct TraceRecord {
  std::deque<std::string> strings;
  std::vector<std::string> events;
  std::vector<drelix::TraceEventAttributes> pushes;
};
TraceRecord g_trace;
int g_trace_domain = 0;

const drelix::TraceTool* recording_tool() {
  static const drelix::TraceTool tool = [] {
    drelix::TraceTool t;
    t.domain_create = [](const char*) -> drelix::TraceDomainHandle { return &g_trace_domain; };
    t.domain_name_category = [](drelix::TraceDomainHandle, std::uint32_t, const char*) {};
    t.domain_register_string = [](drelix::TraceDomainHandle, const char* text) -> drelix::TraceStringHandle {
      g_trace.strings.emplace_back(text);
      return &g_trace.strings.back();
    };
    t.domain_range_push = [](drelix::TraceDomainHandle, const drelix::TraceEventAttributes* a) {
      g_trace.pushes.push_back(*a);
      g_trace.events.push_back("push " + *static_cast<const std::string*>(a->message));
      return 0;
    };
    t.domain_range_pop = [](drelix::TraceDomainHandle) {
      g_trace.events.push_back("pop");
      return 0;
    };
    return t;
  }();
  return &tool;
}

TEST_F(SparseMoeReferenceTest, EachCallIsOneMoeTraceRangeWithItsTokenCount) {
  const auto block = moe_test::make_block(128, 16, 128, Q4, Q6, 31);
  std::vector<std::uint16_t> x = moe_test::random_bf16(128 * 3, 32, -1.0f, 1.0f);
  std::vector<std::uint16_t> dest(128 * 3, 0);
  drelix::DeviceArena arena(sparse_moe_workspace(Q4, Q6, 1, 3));
  drelix::DeviceArena tiny(256);
  g_trace = TraceRecord{};
  drelix::install_trace_tool(recording_tool());
  sparse_moe(bf16(x, 128, 3), block->weights, 0, bf16(dest, 128, 3), PrefetchWindow{}, arena, stream_);
  sparse_moe(bf16(x, 128, 1), block->weights, 0, bf16(dest, 128, 1), PrefetchWindow{}, arena, stream_);
  // A check before the route is chosen opens no range; one after it closes
  // the range on the way out.
  EXPECT_THROW(
      sparse_moe(bf16(x, 128, 3), block->weights, 1, bf16(dest, 128, 3), PrefetchWindow{}, arena, stream_),
      std::invalid_argument);
  EXPECT_THROW(
      sparse_moe(bf16(x, 128, 3), block->weights, 0, bf16(dest, 128, 3), PrefetchWindow{}, tiny, stream_),
      std::invalid_argument);
  drelix::install_trace_tool(nullptr);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(g_trace.events,
            (std::vector<std::string>{"push sparse_moe.small_t", "pop", "push sparse_moe.decode", "pop",
                                      "push sparse_moe.small_t", "pop"}));
  ASSERT_EQ(g_trace.pushes.size(), 3u);
  EXPECT_EQ(g_trace.pushes[0].category, 9u);
  EXPECT_EQ(g_trace.pushes[0].color, 0xFFB07AA1u);
  EXPECT_EQ(g_trace.pushes[0].payload_type, drelix::kTracePayloadUnsigned64);
  EXPECT_EQ(g_trace.pushes[0].payload, 3u);
  EXPECT_EQ(g_trace.pushes[1].payload, 1u);
}

}  // namespace
}  // namespace ops
