// The Q8 token-count routes and their band launchers: every band edge and
// cap of the 17 shape rows against golden tables, every route answer a
// known band and every band reached, the launch geometry of the bands at
// their edges, the bands' refusals, and the host backend computing each
// kind of band in that band's rounding.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/linear.h"
#include "ops/linear/linear_route_table.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/q8/q8_bands.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::message_of;
using ops::detail::LinearLauncher;

// Reverse lookup from a launcher to its name in the band table. A launcher outside the table
// yields the text "not a band", which the reachability test counts.
std::string band_name(LinearLauncher launcher) {
  return linear_test::band_name(ops::detail::q8_bands(), launcher);
}

// Inverse of band_name, by exact name. The reference points into the table that q8_bands() hands
// out, so it must not outlive that table. An unknown name throws, which also stops a test whose
// route answered a launcher outside the table, since "not a band" matches no entry.
const ops::detail::Q8Band& band_named(const std::string& name) {
  for (const auto& entry : ops::detail::q8_bands()) {
    if (name == entry.name) return entry.band;
  }
  throw std::logic_error("no band " + name);
}

// Fixes the policy to A16Only, so the tests vary just shape and token count. Refusals of the
// lookup leave as exceptions and are read with message_of.
LinearLauncher route_of(int n, int k, int t) {
  return ops::detail::find_q8_linear_launcher(n, k, t, ops::ActivationPolicy::A16Only);
}

// "T:band ..." at the first and last T of every band, in increasing T.
struct Q8Golden {
  int n, k;
  const char* edges;
};

// A band need not be one contiguous range: at 2048x4608, T 14 and 16 go to simt_8x4 while 15 and
// 17 go to mma_32x128, so a row cannot be reduced to one threshold per band. A T listed alone is a
// band of one token, such as 33 at 248320x5120, or the start of a last band whose end is left
// open, such as 129 at 1024x5120.
const Q8Golden kQ8Golden[] = {
    {1024, 2048,
     "1:simt_8x4 4:simt_8x4 5:sliced_k_16x8_t16 80:sliced_k_16x8_t16 81:sliced_k_16x4_t16 "
     "96:sliced_k_16x4_t16 "
     "97:sliced_k_32x4_t32 128:sliced_k_32x4_t32 129:mma_32x128 131072:mma_32x128"},
    {1024, 5120,
     "1:simt_4x4 4:simt_4x4 5:sliced_k_16x8_t16 80:sliced_k_16x8_t16 81:sliced_k_16x4_t16 "
     "96:sliced_k_16x4_t16 "
     "97:sliced_k_32x4_t32 128:sliced_k_32x4_t32 129:mma_32x128"},
    {2048, 4096,
     "1:n2048_k4096_t4 4:n2048_k4096_t4 5:n2048_k4096_t8 8:n2048_k4096_t8 9:sliced_k_16x8_t16 "
     "32:sliced_k_16x8_t16 33:n2048_k4096_t40 40:n2048_k4096_t40 41:n2048_k4096_t48 48:n2048_k4096_t48 "
     "49:n2048_k4096_t56 56:n2048_k4096_t56 57:n2048_k4096_t64 64:n2048_k4096_t64 65:sliced_k_16x8_t16 "
     "128:sliced_k_16x8_t16 129:mma_32x128 895:mma_32x128 896:mma_64x128 32769:mma_64x128"},
    {2048, 4608,
     "1:simt_8x4 14:simt_8x4 15:mma_32x128 16:simt_8x4 17:mma_32x128 30:mma_32x128 32:simt_8x4 "
     "33:mma_32x128 871:mma_32x128 872:mma_64x128 32768:mma_64x128"},
    {2048, 16384,
     "1:gemv_k16384 2:n2048_k16384_t8 8:n2048_k16384_t8 9:n2048_k16384_t16 16:n2048_k16384_t16 "
     "17:n2048_k16384_t24 24:n2048_k16384_t24 25:n2048_k16384_t32 32:n2048_k16384_t32 33:n2048_k16384_t40 "
     "40:n2048_k16384_t40 41:n2048_k16384_t48 48:n2048_k16384_t48 49:n2048_k16384_t64 64:n2048_k16384_t64 "
     "65:n2048_k16384_t80 80:n2048_k16384_t80 81:n2048_k16384_t128 128:n2048_k16384_t128 129:mma_32x64 "
     "384:mma_32x64 385:mma_32x96 480:mma_32x96 481:mma_32x128 640:mma_32x128 641:mma_48x64 704:mma_48x64 "
     "705:mma_64x96 960:mma_64x96 961:mma_128x64 1344:mma_128x64 1345:mma_128x80 1680:mma_128x80 "
     "1681:mma_64x96 2016:mma_64x96 2017:mma_96x96 2112:mma_96x96 2113:mma_64x128"},
    {4608, 4608,
     "1:simt_8x4 8:simt_8x4 9:mma_32x128 11:mma_32x128 12:simt_8x4 13:mma_32x128 256:mma_32x128 "
     "257:mma_64x128 32768:mma_64x128"},
    {5120, 4608, "1:simt_8x4 4:simt_8x4 5:simt_8x8 6:mma_64x128 32768:mma_64x128"},
    {5120, 6144,
     "1:n5120_k6144_t4 4:n5120_k6144_t4 5:n5120_k6144_t8 8:n5120_k6144_t8 9:n5120_k6144_t16 "
     "16:n5120_k6144_t16 17:n5120_k6144_t24 24:n5120_k6144_t24 25:n5120_k6144_t32 32:n5120_k6144_t32 "
     "33:n5120_k6144_t40 40:n5120_k6144_t40 41:n5120_k6144_t48 48:n5120_k6144_t48 49:n5120_k6144_t56 "
     "56:n5120_k6144_t56 57:n5120_k6144_t64 64:n5120_k6144_t64 65:mma_32x128 128:mma_32x128 129:mma_64x128"},
    {5120, 10240,
     "1:n5120_k10240_t4 4:n5120_k10240_t4 5:n5120_k10240_t8 8:n5120_k10240_t8 9:n5120_k10240_t16 "
     "16:n5120_k10240_t16 17:n5120_k10240_t24 24:n5120_k10240_t24 25:n5120_k10240_t32 32:n5120_k10240_t32 "
     "33:n5120_k10240_t40 40:n5120_k10240_t40 41:n5120_k10240_t48 48:n5120_k10240_t48 49:mma_64x128"},
    {5120, 17408,
     "1:n5120_k17408_t4 4:n5120_k17408_t4 5:n5120_k17408_t8 8:n5120_k17408_t8 9:n5120_k17408_t16 "
     "16:n5120_k17408_t16 17:n5120_k17408_t24 24:n5120_k17408_t24 25:n5120_k17408_t32 32:n5120_k17408_t32 "
     "33:n5120_k17408_t40 40:n5120_k17408_t40 41:n5120_k17408_t48 48:n5120_k17408_t48 49:n5120_k17408_t56 "
     "56:n5120_k17408_t56 57:n5120_k17408_t64 64:n5120_k17408_t64 65:mma_32x128 128:mma_32x128 "
     "129:mma_64x128"},
    {5120, 25600,
     "1:n5120_k25600_t8 8:n5120_k25600_t8 9:n5120_k25600_t16 16:n5120_k25600_t16 17:n5120_k25600_t24 "
     "24:n5120_k25600_t24 25:n5120_k25600_t32 32:n5120_k25600_t32 33:n5120_k25600_t40 40:n5120_k25600_t40 "
     "41:n5120_k25600_t48 48:n5120_k25600_t48 49:n5120_k25600_t56 56:n5120_k25600_t56 "
     "57:n5120_k25600_mma_16x64 64:n5120_k25600_mma_16x64 65:n5120_k25600_mma_32x64 "
     "128:n5120_k25600_mma_32x64 129:mma_64x128"},
    {6144, 5120,
     "1:n6144_k5120_t4 4:n6144_k5120_t4 5:n6144_k5120_t8 8:n6144_k5120_t8 9:n6144_k5120_t16 "
     "16:n6144_k5120_t16 17:n6144_k5120_t24 24:n6144_k5120_t24 25:n6144_k5120_t32 32:n6144_k5120_t32 "
     "33:n6144_k5120_t40 40:n6144_k5120_t40 41:n6144_k5120_t48 48:n6144_k5120_t48 49:n6144_k5120_t56 "
     "56:n6144_k5120_t56 57:mma_32x64 192:mma_32x64 193:mma_64x128"},
    {9216, 2048, "1:simt_8x4 13:simt_8x4 14:mma_32x128 128:mma_32x128 129:mma_64x128"},
    {12288, 2048, "1:simt_8x4 16:simt_8x4 17:mma_64x128"},
    {14336, 5120,
     "1:n14336_k5120_t4 4:n14336_k5120_t4 5:n14336_k5120_t8 8:n14336_k5120_t8 9:n14336_k5120_t16 "
     "16:n14336_k5120_t16 17:n14336_k5120_t24 24:n14336_k5120_t24 25:n14336_k5120_t32 32:n14336_k5120_t32 "
     "33:n14336_k5120_t40 40:n14336_k5120_t40 41:n14336_k5120_t48 48:n14336_k5120_t48 49:n14336_k5120_t56 "
     "56:n14336_k5120_t56 57:mma_32x64 64:mma_32x64 65:mma_64x128"},
    {34816, 5120,
     "1:n34816_k5120_t4 4:n34816_k5120_t4 5:n34816_k5120_t8 8:n34816_k5120_t8 9:n34816_k5120_t16 "
     "16:n34816_k5120_t16 17:n34816_k5120_t24 24:n34816_k5120_t24 25:n34816_k5120_t32 32:n34816_k5120_t32 "
     "33:n34816_k5120_t40 40:n34816_k5120_t40 41:mma_64x48_k128 48:mma_64x48_k128 49:n34816_k5120_t56 "
     "56:n34816_k5120_t56 57:mma_128x64 64:mma_128x64 65:mma_64x128"},
    {248320, 5120,
     "1:n248320_k5120_t8 8:n248320_k5120_t8 9:n248320_k5120_t16 16:n248320_k5120_t16 17:n248320_k5120_t24 "
     "24:n248320_k5120_t24 25:n248320_k5120_t32 32:n248320_k5120_t32 33:n248320_k5120_t33 "
     "34:mma_64x48_k128 48:mma_64x48_k128 49:mma_64x64_k128 64:mma_64x64_k128 65:mma_64x96 96:mma_64x96 "
     "97:mma_64x128 131072:mma_64x128"},
};

TEST(Q8Routes, EveryBandEdgeMatchesTheGoldenTable) {
  // Catches a shape added to the route table without golden edges, which the loop over the golden
  // rows would not notice.
  ASSERT_EQ(std::size(kQ8Golden), ops::detail::q8_linear_shapes().size());
  for (const Q8Golden& g : kQ8Golden) {
    linear_test::expect_route_edges(ops::detail::q8_bands(), std::to_string(g.n) + "x" + std::to_string(g.k),
                                    g.edges, [&](int t) { return route_of(g.n, g.k, t); });
  }
}

TEST(Q8Routes, CapsRefuseAboveTheColumnExtentWhenDispatchingAndSizing) {
  // The three shapes accept T 32768 and refuse 32769. Both entry points are asked, so that a
  // caller that sizes its workspace first meets the same refusal, with the same text, as one that
  // dispatches.
  for (const auto& [n, k] : std::vector<std::pair<int, int>>{{2048, 4608}, {4608, 4608}, {5120, 4608}}) {
    EXPECT_EQ(message_of([&] { route_of(n, k, 32769); }), "q8 linear: column extent exceeds 32768");
    EXPECT_EQ(message_of([&] {
                ops::linear_workspace(QType::Q8_G32_FP16, n, k, ops::ActivationPolicy::A16Only, 1, 32769);
              }),
              "q8 linear: column extent exceeds 32768");
    EXPECT_EQ(ops::linear_workspace(QType::Q8_G32_FP16, n, k, ops::ActivationPolicy::A16Only, 1, 32768), 0u);
  }
  // The cap belongs to the shape and not to the band: mma_64x128 also serves the capped 2048x4608,
  // yet 2048x4096 still routes to it one token past the cap.
  EXPECT_EQ(band_name(route_of(2048, 4096, 32769)), "mma_64x128");
}

TEST(Q8Routes, EveryRouteAnswerIsABandAndEveryBandIsReached) {
  std::map<std::string, int> reached;
  // The highest T at which a new band starts in the golden table is 2113, at 2048x16384, so 2200
  // visits them all; it also stays under the 32768 cap of three of the shapes.
  for (const auto& row : ops::detail::q8_linear_shapes()) {
    for (int t = 1; t <= 2200; ++t) ++reached[band_name(row.route(t))];  // past every band edge
  }
  // count() looks without inserting, whereas reached[...] below creates a zero for a missing name,
  // so an unreached band fails under its own name.
  EXPECT_EQ(reached.count("not a band"), 0u);
  for (const auto& entry : ops::detail::q8_bands()) EXPECT_GT(reached[entry.name], 0) << entry.name;
}

// Launch geometry of one slice of T tokens of the band a route picks.
TEST(Q8Routes, BandsLaunchTheTabledGeometryAtTheirEdges) {
  struct Case {
    int n, k, t;
    ops::LaunchDim grid;
    // threads is the block extent in x; shared is the dynamic shared memory in bytes, 0 when the
    // launch keeps the default limit.
    std::uint32_t threads, shared;
  };
  // The x extent is N over the row tile and the y extent the tokens over the token tile, rounded
  // up. For 5120x25600 at T 65 the band n5120_k25600_mma_32x64 gives 5120/32 = 160 and 65/64 up to
  // 2. The t in a name is not a promise of tokens per block: T 49 at 2048x16384 goes to
  // n2048_k16384_t64 and yet needs 2 blocks in y.
  const std::vector<Case> cases = {
      {2048, 4096, 4, {128, 1, 1}, 512, 0},       {2048, 4096, 5, {128, 1, 1}, 512, 0},
      {2048, 4096, 33, {128, 1, 1}, 256, 49664},  {2048, 4096, 64, {128, 1, 1}, 256, 74240},
      {2048, 4096, 65, {128, 5, 1}, 256, 50176},  {2048, 16384, 8, {128, 1, 1}, 512, 67584},
      {2048, 16384, 40, {128, 1, 1}, 512, 99328}, {2048, 16384, 49, {128, 2, 1}, 128, 0},
      {2048, 16384, 80, {128, 5, 1}, 256, 50176}, {2048, 16384, 81, {128, 1, 1}, 256, 69632},
      {2048, 16384, 1, {512, 1, 1}, 128, 0},      {5120, 6144, 32, {320, 1, 1}, 256, 0},
      {5120, 6144, 33, {320, 1, 1}, 128, 0},      {5120, 25600, 57, {320, 1, 1}, 128, 0},
      {5120, 25600, 65, {160, 2, 1}, 256, 0},     {5120, 25600, 128, {160, 2, 1}, 256, 0},
      {6144, 5120, 4, {384, 1, 1}, 512, 0},       {6144, 5120, 5, {384, 1, 1}, 256, 0},
      {14336, 5120, 4, {896, 1, 1}, 256, 0},      {14336, 5120, 5, {896, 1, 1}, 128, 0},
      {34816, 5120, 4, {2176, 1, 1}, 128, 0},     {34816, 5120, 49, {2176, 1, 1}, 128, 0},
      {34816, 5120, 57, {272, 1, 1}, 256, 0},     {248320, 5120, 33, {15520, 1, 1}, 128, 0},
      {248320, 5120, 34, {3880, 1, 1}, 256, 0},   {1024, 2048, 4, {128, 1, 1}, 256, 0},
      {5120, 4608, 5, {640, 1, 1}, 256, 0},       {1024, 5120, 97, {64, 4, 1}, 128, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + "x" + std::to_string(c.k) + " T=" + std::to_string(c.t));
    // Goes from launcher to name to band, so the geometry tested is that of the band the route
    // really picks.
    const auto& band = band_named(band_name(route_of(c.n, c.k, c.t)));
    const auto w = linear_test::fake_weight(QType::Q8_G32_FP16, c.n, c.k);
    const Tensor x(linear_test::kFakeX, DType::BF16, {c.k, c.t});
    const auto operands = ops::detail::q8_band_operands(x, w.weight);
    // Checked before planning, so an operand that the band refuses shows up as its message and not
    // as a wrong grid.
    ops::detail::check_q8_band(band, operands);
    const ops::KernelLaunch launch = ops::detail::plan_q8_band_slice(band, operands, c.t);
    EXPECT_EQ(launch.grid, c.grid);
    EXPECT_EQ(launch.block.x, c.threads);
    EXPECT_EQ(launch.dynamic_shared_bytes, c.shared);
  }
}

TEST(Q8Routes, BandsRefuseWhatTheirInstanceCannotRun) {
  const auto padded = [](int n, int k, int padded_k) {
    auto w = linear_test::fake_weight(QType::Q8_G32_FP16, n, k);
    // Changes the padded K alone. 25728 and 16512 are 201 x 128 and 129 x 128, so the general rule
    // of a multiple of 128 still holds and a refusal has to come from the band.
    w.weight.padded_shape[1] = padded_k;
    return w;
  };
  const auto check = [](const drelix::Weight& w, int t) {
    const Tensor x(linear_test::kFakeX, DType::BF16, {w.k, t});
    // Routes by the true N and K, so padding cannot move the weight to another band; the band then
    // has to judge the padding itself.
    const auto& band = band_named(band_name(route_of(w.rows, w.k, t)));
    ops::detail::check_q8_band(band, ops::detail::q8_band_operands(x, w));
  };
  // A padded K that the template precondition accepts: the static-K bands
  // refuse it, the MMA bands (K at run time) run it.
  const auto wide = padded(5120, 25600, 25728);
  EXPECT_EQ(message_of([&] { check(wide.weight, 40); }),
            "Q8 sliced-K static K requires matching, padding-free operands");
  EXPECT_EQ(message_of([&] { check(wide.weight, 100); }), "no exception");
  // T 1 goes to gemv_k16384, which fixes K, while T 100 below goes to n2048_k16384_t128, which
  // accepts the padding: a K in a band's name does not by itself mean a static K.
  EXPECT_EQ(message_of([&] { check(padded(2048, 16384, 16512).weight, 1); }),
            "Q8 GEMV static K requires matching, padding-free operands");
  EXPECT_EQ(message_of([&] { check(padded(2048, 16384, 16512).weight, 100); }), "no exception");
  auto misaligned = linear_test::fake_weight(QType::Q8_G32_FP16, 1024, 2048);
  // Shifting the scale plane by 8 breaks its alignment while the shape stays valid, so T 3, which
  // routes to simt_8x4, meets the check shared by the templates.
  misaligned.weight.scales += 8;
  EXPECT_EQ(message_of([&] { check(misaligned.weight, 3); }),
            "Q8 templates require aligned activation and weight planes");
  // Strict admission refuses a shape without a row.
  linear_test::ExactAdmission exact;
  EXPECT_EQ(message_of([&] { route_of(5120, 4096, 1); }), "q8 linear: unsupported shape");
}

// Supplies stream_, on which the operation is queued and which has to be drained before the test
// reads the output.
class Q8BandsOnTheHost : public drelix::testing::StreamTest {};

// The host backend runs each kind of band in the rounding of its kernel:
// through ops::linear the output equals the reference in that arithmetic.
TEST_F(Q8BandsOnTheHost, EachBandKindComputesInItsKernelsRounding) {
  using ops::reference::LinearArithmetic;
  std::mt19937 rng(7);
  const int n = 1024, k = 2048;
  auto hw = linear_test::random_weight(QType::Q8_G32_FP16, n, k, rng);
  std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
  // At 1024x2048 the routes are simt_8x4 for T 3, sliced_k_16x8_t16 for T 40 and mma_32x128 for T
  // 130, one T from each kind of band.
  for (const auto& [t, arithmetic] :
       std::vector<std::pair<int, LinearArithmetic>>{{3, LinearArithmetic::Fp32WeightChain},
                                                     {40, LinearArithmetic::IntegerGroupFold},
                                                     {130, LinearArithmetic::Bf16Weight}}) {
    SCOPED_TRACE(t);
    std::vector<std::uint16_t> x(static_cast<std::size_t>(k) * t);
    for (auto& v : x) v = drelix::float_to_bf16(unit(rng));
    std::vector<std::uint16_t> out(static_cast<std::size_t>(n) * t), want(out.size()), gemv(out.size());
    // Host pointers are passed as 64-bit addresses, which the host backend can dereference; x and
    // out have to stay alive until the synchronize below.
    ops::linear(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {k, t}), hw->weight,
                Tensor(reinterpret_cast<std::uint64_t>(out.data()), DType::BF16, {n, t}),
                ops::ActivationPolicy::A16Only, nullptr, stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    ops::reference::LinearProblem p;
    p.weight = &hw->weight;
    p.x = x.data();
    p.tokens = t;
    p.out = want.data();
    p.out_token_stride = n;
    p.arithmetic = arithmetic;
    ops::reference::linear(p);
    // Compares raw BF16 bits, so a result one rounding step away fails.
    EXPECT_EQ(out, want);
    p.out = gemv.data();
    p.arithmetic = LinearArithmetic::Fp32WeightChain;
    ops::reference::linear(p);
    // The bands' roundings are distinguishable from the GEMV chain.
    if (arithmetic != LinearArithmetic::Fp32WeightChain) {
      // Gives the equality above its force: if both arithmetics produced the same bits for these
      // inputs, a band running in the wrong rounding would go unnoticed. One differing element is
      // enough.
      EXPECT_NE(out, gemv);
    }
  }
}

}  // namespace
