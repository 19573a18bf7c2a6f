// The DFlash2 NVFP4 shapes: pieces of at most 32 tokens, the chunk launch of
// each piece size (kind, capacity, block threads and grid), the tables'
// static K, the refusal of an oversized piece, and the host backend running
// a call piece by piece in the SIMT/GEMV rounding without touching the
// workspace under AllowA4.
#include "ops/linear/nvfp4/nvfp4_dflash2_routes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/linear.h"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/nvfp4/nvfp4_template_plan.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "support/stream_test.h"

namespace ops::detail {
namespace {

// One piece of a call next to the launch chosen for it. launches_of fills these from the real
// tables and the golden rows below are written as the same aggregate, so both depend on the order
// of the fields: moving one means rewriting the rows.
struct Launch {
  std::int64_t offset;
  std::int32_t count;
  Nvfp4Kind kind;
  std::int32_t capacity;  // SIMT
  // Not the same as count == capacity: 3 and 4 tokens share a launch of capacity 4 with exact
  // false, and 29 tokens run an inexact capacity 32 while 32 tokens run an exact one.
  bool exact;
  std::uint32_t threads, blocks;
};

// Walks the pieces of a T-token call as the backend would split it and records the launch of each.
// The lookup goes from the shape to its chunk table, then by piece size to an index into
// kNvfp4Instances. The expectations inside hold for any piece, so a table row need not repeat
// them.
std::vector<Launch> launches_of(std::int32_t n, std::int32_t k, std::int64_t t) {
  std::vector<Launch> out;
  const Nvfp4Dflash2Shape& shape = nvfp4_dflash2_shape(n, k);
  for_each_nvfp4_dflash2_piece(t, [&](std::int64_t offset, std::int32_t count) {
    const Nvfp4LaunchShape& s = kNvfp4Instances[nvfp4_dflash2_chunk(shape.chunks, count)].shape;
    EXPECT_EQ(s.static_k, k);
    // The addresses are only numbers here: 16 is nonzero and 16-byte aligned, and nothing is
    // stored there. The token count is the piece's, not the whole call's, because the capacity
    // rule applies to one launch.
    const Nvfp4A16Operands o{16, 16, 16, n, k, count, 1.0f};
    EXPECT_NO_THROW(check_nvfp4_launch(s, o)) << count;
    // The plan takes rows but no token count, so the grid depends on n and the chosen schedule
    // alone. With n = 5120, a GEMV block of 16 rows gives 320 blocks and a SIMT block of 8 rows
    // gives 640.
    const KernelLaunch l = plan_nvfp4_rows(s, n);
    // The GEMV stages its scale chunks (K bytes) in static shared memory.
    EXPECT_EQ(s.shared_bytes, s.kind == Nvfp4Kind::Gemv ? static_cast<std::uint32_t>(k) : 0u);
    // Both kinds keep their shared memory static, so a launch must ask for no extra bytes and must
    // not need the raised limit, even at K = 25600.
    EXPECT_EQ(l.dynamic_shared_bytes, 0u);
    EXPECT_FALSE(l.raises_shared_limit);
    out.push_back({offset, count, s.kind, s.token_tile, s.exact, l.block.x, l.grid.x});
  });
  return out;
}

TEST(Nvfp4Dflash2Routes, PiecesRunTheLaunchOfTheirSize) {
  const auto K = Nvfp4Kind::Simt, G = Nvfp4Kind::Gemv;
  // The rows sit on both sides of a change of launch: 28 tokens run 8 rows per block (5120 / 640),
  // 29 tokens run 4 rows per block (5120 / 1280). T = 33 splits into 32 + 1, so its tail goes back
  // to the GEMV, and T = 100 into three pieces of 32 and one of 4.
  struct Case {
    std::int32_t n, k;
    std::int64_t t;
    std::vector<Launch> want;
  } cases[] = {
      {5120, 25600, 1, {{0, 1, G, 1, false, 256, 320}}},
      {6144, 5120, 1, {{0, 1, G, 1, false, 256, 384}}},
      {1280, 5120, 1, {{0, 1, G, 1, false, 256, 80}}},
      {256, 5120, 1, {{0, 1, G, 1, false, 256, 16}}},
      {5120, 4096, 2, {{0, 2, K, 2, true, 128, 640}}},
      {5120, 4096, 3, {{0, 3, K, 4, false, 128, 640}}},
      {5120, 4096, 4, {{0, 4, K, 4, false, 128, 640}}},
      {5120, 4096, 5, {{0, 5, K, 5, true, 128, 640}}},
      {5120, 4096, 7, {{0, 7, K, 7, true, 128, 640}}},
      {5120, 4096, 8, {{0, 8, K, 8, true, 512, 160}}},
      {6144, 5120, 16, {{0, 16, K, 16, true, 512, 192}}},
      {6144, 5120, 17, {{0, 17, K, 17, true, 128, 768}}},
      {5120, 25600, 28, {{0, 28, K, 28, true, 128, 640}}},
      {5120, 25600, 29, {{0, 29, K, 32, false, 128, 1280}}},
      {256, 5120, 31, {{0, 31, K, 32, false, 128, 64}}},
      {256, 5120, 32, {{0, 32, K, 32, true, 128, 32}}},
      {1280, 5120, 33, {{0, 32, K, 32, true, 128, 160}, {32, 1, G, 1, false, 256, 80}}},
      {5120,
       4096,
       100,
       {{0, 32, K, 32, true, 128, 640},
        {32, 32, K, 32, true, 128, 640},
        {64, 32, K, 32, true, 128, 640},
        {96, 4, K, 4, false, 128, 640}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + "x" + std::to_string(c.k) + " T=" + std::to_string(c.t));
    const std::vector<Launch> got = launches_of(c.n, c.k, c.t);
    // Must stay an ASSERT: the loop indexes want by the length of got, so a differing piece count
    // would read past the end. It leaves the whole test, so later cases do not run after such a
    // failure.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, c.want[i].offset);
      EXPECT_EQ(got[i].count, c.want[i].count);
      EXPECT_EQ(got[i].kind, c.want[i].kind);
      EXPECT_EQ(got[i].capacity, c.want[i].capacity);
      EXPECT_EQ(got[i].exact, c.want[i].exact);
      EXPECT_EQ(got[i].threads, c.want[i].threads);
      EXPECT_EQ(got[i].blocks, c.want[i].blocks);
    }
  }
}

// Every piece size has its launch of the shape's K; the K = 5120 shapes
// share them; the single token runs the main K = 5120 shapes' GEMV; a
// piece above 32 tokens is refused.
TEST(Nvfp4Dflash2Routes, TablesHoldOneLaunchPerSizeAndStaticK) {
  // Holds the launch indices of the first K = 5120 shape met, which later shapes of that K are
  // compared with.
  std::set<std::uint16_t> k5120;
  for (const Nvfp4Dflash2Shape& shape : nvfp4_dflash2_shapes()) {
    std::set<std::uint16_t> launches;
    for (std::int32_t c = 1; c <= 32; ++c) {
      const std::uint16_t i = nvfp4_dflash2_chunk(shape.chunks, c);
      const Nvfp4LaunchShape& s = kNvfp4Instances[i].shape;
      EXPECT_EQ(s.static_k, shape.k);
      // Size 1 is left out because it runs the GEMV, whose exact flag is false although its
      // capacity is 1.
      if (c > 1) {
        EXPECT_EQ(s.exact, !(c == 3 || c == 4 || (c >= 29 && c <= 31))) << c;
      }
      launches.insert(i);
    }
    // Thirty-two sizes give 29 launches: 3 and 4 share one, which saves one, and 29 to 31 share
    // another, which saves two. Size 32 has its own, since its exact flag differs from theirs.
    EXPECT_EQ(launches.size(), 29u) << shape.n;
    if (shape.k == 5120) {
      // The first shape is compared with itself and passes trivially; the check works from the
      // second one on.
      if (k5120.empty()) k5120 = launches;
      EXPECT_EQ(launches, k5120) << shape.n;
    }
  }
  EXPECT_EQ(std::string(kNvfp4Instances[nvfp4_dflash2_chunk(nvfp4_dflash2_shape(256, 5120).chunks, 1)].name),
            "gemv_k5120");
  const Nvfp4Dflash2ChunkTable& table = nvfp4_dflash2_shape(5120, 25600).chunks;
  // The sizes just outside 1 to 32. Zero is refused with the same capacity message as 33, so a
  // caller must not ask for the launch of an empty piece.
  for (const std::int32_t c : {0, 33}) {
    try {
      nvfp4_dflash2_chunk(table, c);
      // Reached only when the lookup returned instead of throwing. An exception that is not a
      // logic_error escapes the handler, and the test framework reports it as a failure.
      ADD_FAILURE() << c;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "nvfp4 DFlash2 A16 chunk exceeds shape capacity");
    }
  }
}

class Nvfp4Dflash2OnTheHost : public drelix::testing::StreamTest {};

// 70 tokens (pieces of 32, 32 and 6) with AllowA4 and a workspace: every
// column in the FP32-chain rounding, the workspace untouched.
TEST_F(Nvfp4Dflash2OnTheHost, CallsRunPieceByPieceAndNeverTakeTheWorkspace) {
  std::mt19937 rng(9);
  // 70 = 32 + 32 + 6, so the call has two full pieces at offsets 0 and 32 and a short one at 64.
  const int n = 256, k = 5120, t = 70;
  auto hw = linear_test::random_weight(drelix::QType::NVFP4, n, k, rng);
  std::vector<std::uint16_t> x(static_cast<std::size_t>(k) * t);
  std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
  for (auto& v : x) v = drelix::float_to_bf16(unit(rng));
  std::vector<std::uint16_t> out(static_cast<std::size_t>(n) * t), want(out.size());
  drelix::DeviceArena arena(1 << 20);
  const std::uint64_t before = arena.offset();
  // The tensors carry the addresses of host vectors, which works because the backend of this test
  // reads host memory. The vectors must outlive the synchronize below.
  ops::linear(drelix::Tensor(reinterpret_cast<std::uint64_t>(x.data()), drelix::DType::BF16, {k, t}),
              hw->weight,
              drelix::Tensor(reinterpret_cast<std::uint64_t>(out.data()), drelix::DType::BF16, {n, t}),
              ActivationPolicy::AllowA4, &arena, stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(arena.offset(), before);
  // An unchanged arena offset could also mean memory taken and given back; a workspace size of
  // zero shows that none is asked for in the first place.
  EXPECT_EQ(ops::linear_workspace(drelix::QType::NVFP4, n, k, ActivationPolicy::AllowA4, 1, t), 0u);
  reference::LinearProblem p;
  p.weight = &hw->weight;
  // The reference gets all 70 tokens as one problem. A piece written at the wrong offset, or a
  // token left out, therefore shows up as a mismatch.
  p.tokens = t;
  p.x = x.data();
  p.out = want.data();
  p.out_token_stride = n;
  p.arithmetic = reference::LinearArithmetic::Fp32WeightChain;
  reference::linear(p);
  // Compares BF16 bit patterns with no tolerance, so another order of rounding fails even when the
  // values are close.
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace ops::detail
