// The Q4, Q5 and Q6 token-count routes and their band launchers: every
// band edge of every shape row against golden tables, every route answer a
// known band and every band reached, the guards of the 1152-wide shapes,
// the launch geometry and variant of the bands at their edges, the bands'
// refusals with their messages, and the host backend computing each kind
// of band in that band's rounding.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/common/nibble_band_plan.h"
#include "ops/linear/common/nibble_schedules.h"
#include "ops/linear/linear.h"
#include "ops/linear/linear_route_table.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/q4/q4_bands.h"
#include "ops/linear/q5/q5_bands.h"
#include "ops/linear/q6/q6_bands.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::message_of;
using ops::detail::LinearLauncher;
using ops::detail::NibbleBand;

// "T:band ..." at the first and last T of every band, in increasing T (the
// 1152-wide shapes take multiples of 4 only, up to 131072).
struct Golden {
  // Output rows first, then input width, in the order the route lookup takes them.
  int n, k;
  const char* edges;
};

// Adjacent literals are joined into one string, so the space that ends each piece is what
// separates its last pair from the next piece. A band that covers a single T is listed once, as
// 64:mma64x64_k128 is for 34816x5120. The last band has no upper edge, so it is listed at its
// first T, and for the 1152-wide shapes also at 131072.
const Golden kQ4Golden[] = {
    {1024, 5120,
     "1:gemv_k5120 2:simt_t4 8:simt_t4 9:sk16x16_w4 32:sk16x16_w4 33:sk16x32_w4 64:sk16x32_w4 "
     "65:sk16x16_w4 80:sk16x16_w4 81:sk32x32_w4 320:sk32x32_w4 321:sk32x32_w2 576:sk32x32_w2 "
     "577:mma32x64 768:mma32x64 769:mma32x128 1280:mma32x128 1281:mma32x64 1344:mma32x64 "
     "1345:mma64x128"},
    {4096, 5120,
     "1:gemv_k5120 2:sk16x8_w4 8:sk16x8_w4 9:sk32x16_w4 16:sk32x16_w4 17:sk32x32_w4 64:sk32x32_w4 "
     "65:sk32x32_w4s1 96:sk32x32_w4s1 97:sk32x32_w2 128:sk32x32_w2 129:mma32x32_s3 320:mma32x32_s3 "
     "321:mma64x128"},
    {5120, 6144,
     "1:gemv_k6144 2:sk16x4_w4 4:sk16x4_w4 5:sk16x8_w4 8:sk16x8_w4 9:sk16x16_w4 16:sk16x16_w4 "
     "17:sk32x32_w4 64:sk32x32_w4 65:mma32x32_k128 96:mma32x32_k128 97:sk32x32_w2 128:sk32x32_w2 "
     "129:mma32x64_s3 192:mma32x64_s3 193:mma64x128"},
    {6144, 5120,
     "1:gemv_k5120 2:sk16x4_w4 4:sk16x4_w4 5:sk16x8_w4 8:sk16x8_w4 9:sk16x16_k5120 "
     "16:sk16x16_k5120 17:sk16x24_k5120 24:sk16x24_k5120 25:sk32x32_w4s1 48:sk32x32_w4s1 "
     "49:mma32x32_k128 64:mma32x32_k128 65:sk32x32_w4s1 96:sk32x32_w4s1 97:mma32x64 192:mma32x64 "
     "193:mma64x128 384:mma64x128 385:mma64x64 640:mma64x64 641:mma64x128"},
    {7168, 5120,
     "1:gemv_k5120 2:sk16x4_w4 4:sk16x4_w4 5:sk16x8_w4 8:sk16x8_w4 9:sk16x16_w4 16:sk16x16_w4 "
     "17:sk16x24_k5120 24:sk16x24_k5120 25:sk32x32_w4s1 96:sk32x32_w4s1 97:mma32x64 112:mma32x64 "
     "113:mma64x48 128:mma64x48 129:mma64x64 192:mma64x64 193:mma64x96 288:mma64x96 289:mma64x128 "
     "384:mma64x128 385:mma64x64 448:mma64x64 449:mma64x96 576:mma64x96 577:mma64x128"},
    {34816, 5120,
     "1:gemv_k5120 2:sk16x4_w4 4:sk16x4_w4 5:sk32x8_w4 8:sk32x8_w4 9:sk32x16_w4 16:sk32x16_w4 "
     "17:sk32x32_w4s1 63:sk32x32_w4s1 64:mma64x64_k128 65:mma64x80 80:mma64x80 81:mma64x96 "
     "96:mma64x96 97:pair120 120:pair120 121:mma64x128 128:mma64x128 129:mma64x96 192:mma64x96 "
     "193:pair112 224:pair112 225:pair120 240:pair120 241:mma64x128 256:mma64x128 257:mma64x96 "
     "288:mma64x96 289:mma64x128"},
    {131072, 5120,
     "1:gemv_any 2:sk16x4_k5120 4:sk16x4_k5120 5:sk32x8_w4 8:sk32x8_w4 9:sk32x16_w4s1 "
     "16:sk32x16_w4s1 17:sk32x32_w4s1 32:sk32x32_w4s1 33:mma64x64_k128 64:mma64x64_k128 "
     "65:mma64x80 80:mma64x80 81:mma64x96 96:mma64x96 97:pair112 112:pair112 113:mma64x128"},
    {131072, 2048,
     "1:simt_t1 2:sk16x4_k2048 4:sk16x4_k2048 5:sk32x8_w4 8:sk32x8_w4 9:sk32x16_w4 16:sk32x16_w4 "
     "17:sk32x32_w2 32:sk32x32_w2 33:sk32x64_w2s1 64:sk32x64_w2s1 65:mma64x72 72:mma64x72 "
     "73:mma64x80 80:mma64x80 81:mma64x96 96:mma64x96 97:pair112 112:pair112 113:pair120 "
     "120:pair120 121:mma64x128"},
    {3456, 1152,
     "4:sk32x16_w4 16:sk32x16_w4 20:sk16x16_w2 64:sk16x16_w2 68:sk32x32_w2 96:sk32x32_w2 "
     "100:mma32x32_k128 128:mma32x32_k128 132:sk32x32_w2 192:sk32x32_w2 196:mma32x32_k128 "
     "256:mma32x32_k128 260:sk32x32_w2 320:sk32x32_w2 324:mma32x128 384:mma32x128 388:mma64x128 "
     "131072:mma64x128"},
    {4304, 1152,
     "4:sk16x16_w4 16:sk16x16_w4 20:sk16x32_w4 32:sk16x32_w4 36:sk32x32_w2 64:sk32x32_w2 "
     "68:mma32x32_k128 96:mma32x32_k128 100:sk32x32_w2 384:sk32x32_w2 388:mma64x128 "
     "131072:mma64x128"},
};

// A band may return at a higher T: for 1024x5120, sk32x32_w4s1 serves 161 to 480 and again 641 to
// 768. The edges therefore have to be kept per range, not per band name. In the 1152-wide rows
// neighbouring edges are 4 apart, so 8 closes one band and 12 opens the next.
const Golden kQ5Golden[] = {
    {1024, 5120,
     "1:ds_t1_k5120 2:ds_t4_w2 8:ds_t4_w2 9:sk16x8_w4 16:sk16x8_w4 17:sk16x16_w4 32:sk16x16_w4 "
     "33:sk16x32_w4 64:sk16x32_w4 65:sk16x16_w4 80:sk16x16_w4 81:sk32x24_w4_pairs "
     "112:sk32x24_w4_pairs 113:sk32x32_w4 160:sk32x32_w4 161:sk32x32_w4s1 480:sk32x32_w4s1 "
     "481:sk32x64_w2 640:sk32x64_w2 641:sk32x32_w4s1 768:sk32x32_w4s1 769:mma32x128 1280:mma32x128 "
     "1281:sk32x64_w2s1 1344:sk32x64_w2s1 1345:mma64x128"},
    {6144, 5120,
     "1:ds_t1_k5120 2:ds_t2_k5120 3:ds_t3_k5120 4:sk16x4_w4 5:sk16x8_w4 8:sk16x8_w4 9:sk16x16_w4 "
     "16:sk16x16_w4 17:sk16x24_w4 24:sk16x24_w4 25:sk32x16_w4 32:sk32x16_w4 33:sk32x32_w4s1 "
     "160:sk32x32_w4s1 161:sk32x64_w2s1 192:sk32x64_w2s1 193:mma64x128 384:mma64x128 "
     "385:sk32x64_w2s1 448:sk32x64_w2s1 449:mma64x96_k128 672:mma64x96_k128 673:mma64x128"},
    {7168, 5120,
     "1:ds_t1_k5120 2:ds_t2_k5120 3:sk16x4_w4 4:sk16x4_w4 5:sk16x8_w4 8:sk16x8_w4 9:sk16x16_w4 "
     "16:sk16x16_w4 17:sk16x24_w4 24:sk16x24_w4 25:sk32x16_w4 32:sk32x16_w4 33:sk32x32_w4s1 "
     "96:sk32x32_w4s1 97:mma32x128 128:mma32x128 129:sk32x64_w2s1 192:sk32x64_w2s1 193:mma64x128 "
     "384:mma64x128 385:mma64x96_k128 576:mma64x96_k128 577:mma64x128"},
    {5120, 6144,
     "1:ds_t1_k6144 2:ds_t2_k6144 3:ds_t3_k6144 4:sk16x4_w4 5:sk16x8_w4 8:sk16x8_w4 9:sk16x16_w4 "
     "16:sk16x16_w4 17:sk32x32_w4 32:sk32x32_w4 33:sk32x24_w4_pairs 48:sk32x24_w4_pairs "
     "49:sk32x32_w4 64:sk32x32_w4 65:sk32x32_w4s1 128:sk32x32_w4s1 129:sk32x64_w2s1 "
     "160:sk32x64_w2s1 161:mma32x128 256:mma32x128 257:mma64x128"},
    {5120, 17408,
     "1:ds_t1_k17408 2:ds_t2_k17408 3:ds_t3_k17408 4:ds_t4_k17408 5:sk16x8_w4 8:sk16x8_w4 "
     "9:sk16x16_w4 16:sk16x16_w4 17:sk32x24_w4_pairs 24:sk32x24_w4_pairs 25:sk32x32_w4 "
     "32:sk32x32_w4 33:sk32x24_w4_pairs 48:sk32x24_w4_pairs 49:sk32x32_w4s1 128:sk32x32_w4s1 "
     "129:sk32x64_w2s1 160:sk32x64_w2s1 161:mma32x128 256:mma32x128 257:mma64x128"},
    {1152, 1152,
     "4:ds_t4_w2 8:ds_t4_w2 12:sk16x16_w4 64:sk16x16_w4 68:sk16x16_w2 128:sk16x16_w2 "
     "132:sk32x32_w2 576:sk32x32_w2 580:mma32x128 1152:mma32x128 1156:mma64x128 131072:mma64x128"},
    {1152, 4304,
     "4:ds_t4_w4 8:ds_t4_w2 12:sk16x16_w4 32:sk16x16_w4 36:sk16x24_w4 48:sk16x24_w4 52:sk16x32_w4 "
     "64:sk16x32_w4 68:sk32x24_w4_pairs 96:sk32x24_w4_pairs 100:sk32x32_w4 288:sk32x32_w4 "
     "292:sk32x32_w4s1 448:sk32x32_w4s1 452:sk32x64_w2 576:sk32x64_w2 580:sk32x32_w4s1 "
     "672:sk32x32_w4s1 676:mma32x128 1152:mma32x128 1156:mma64x96_k128 1536:mma64x96_k128 "
     "1540:mma64x128 131072:mma64x128"},
};

// The two 248320-row shapes differ even at one token: width 5120 takes simt_t4 and width 2048
// takes gemv_t1.
const Golden kQ6Golden[] = {
    {248320, 5120,
     "1:simt_t4 2:simt_t4 3:sk16x8_w4 8:sk16x8_w4 9:sk32x16_w4 16:sk32x16_w4 17:sk32x32_w4s1 "
     "32:sk32x32_w4s1 33:mma64x48_k128 48:mma64x48_k128 49:mma64x56_k128 56:mma64x56_k128 "
     "57:mma64x64_k128 64:mma64x64_k128 65:mma64x80_k128 80:mma64x80_k128 81:mma64x96_k128 "
     "96:mma64x96_k128 97:pair112 112:pair112 113:mma64x128"},
    {248320, 2048,
     "1:gemv_t1 2:sk32x16_w4 16:sk32x16_w4 17:sk32x32_w4s1 32:sk32x32_w4s1 33:mma64x40_k128 "
     "40:mma64x40_k128 41:mma64x48_k128 48:mma64x48_k128 49:mma64x56_k128 56:mma64x56_k128 "
     "57:sk32x64_w2s1 64:sk32x64_w2s1 65:mma64x72_k128 72:mma64x72_k128 73:mma64x80_k128 "
     "80:mma64x80_k128 81:mma64x96_k128 96:mma64x96_k128 97:pair112 112:pair112 113:mma64x128"},
    {1152, 1536,
     "4:simt_t4 8:sk16x8_w4 16:sk16x8_w4 20:sk16x24_w4 24:sk16x24_w4 28:sk16x32_w4 80:sk16x32_w4 "
     "84:sk32x32_w4 384:sk32x32_w4 388:sk32x64_w2s1 1152:sk32x64_w2s1 1156:mma64x128 "
     "131072:mma64x128"},
};

// Gathers what the tests need from one format, so the same loops can run over Q4, Q5 and Q6. The
// two spans do not own their elements, and the tables behind them must last as long as kFormats.
struct Format {
  QType qtype;
  std::span<const ops::detail::LinearShapeRoute> shapes;
  std::span<const Golden> golden;
  // Looks the shape up and then routes T. Tests that walk the shape rows call row.route(t)
  // directly and so bypass this lookup.
  LinearLauncher (*find)(int n, int k, int t, ops::ActivationPolicy policy);
  std::string (*band_name)(LinearLauncher launcher);
  // Returns a reference into the format's band list, so that list must outlive the call: the
  // refusal test keeps the address after its search ends.
  const NibbleBand& (*band)(LinearLauncher launcher);
};

// A band is identified by its launcher address. If two entries shared a launcher, the first in the
// list would be returned.
template <class Bands>
const NibbleBand& band_in(const Bands& bands, LinearLauncher launcher) {
  for (const auto& entry : bands) {
    if (entry.launch == launcher) return entry.band;
  }
  // There is no band to refer to here, so an unknown launcher throws, whereas band_name reports it
  // as text.
  throw std::logic_error("not a band");
}

// The lambdas capture nothing, which lets them convert to the plain function pointers in Format.
// The explicit return type on the band lambdas is needed: a deduced one would return a copy and no
// longer match the pointer type.
const Format kFormats[] = {
    {QType::Q4_G64_FP16, ops::detail::q4_linear_shapes(), kQ4Golden, ops::detail::find_q4_linear_launcher,
     [](LinearLauncher l) { return linear_test::band_name(ops::detail::q4_bands(), l); },
     [](LinearLauncher l) -> const NibbleBand& { return band_in(ops::detail::q4_bands(), l); }},
    {QType::Q5_G64_FP16, ops::detail::q5_linear_shapes(), kQ5Golden, ops::detail::find_q5_linear_launcher,
     [](LinearLauncher l) { return linear_test::band_name(ops::detail::q5_bands(), l); },
     [](LinearLauncher l) -> const NibbleBand& { return band_in(ops::detail::q5_bands(), l); }},
    {QType::Q6_G64_FP16, ops::detail::q6_linear_shapes(), kQ6Golden, ops::detail::find_q6_linear_launcher,
     [](LinearLauncher l) { return linear_test::band_name(ops::detail::q6_bands(), l); },
     [](LinearLauncher l) -> const NibbleBand& { return band_in(ops::detail::q6_bands(), l); }},
};

// The result refers to an element of the static table and stays valid for the whole run. An
// unlisted format throws instead of falling back to another one.
const Format& format_of(QType q) {
  for (const Format& f : kFormats) {
    if (f.qtype == q) return f;
  }
  throw std::logic_error("no format");
}

// Fixes the policy to A16Only, so the tests ask for the route with unquantised activations.
LinearLauncher route_of(QType q, int n, int k, int t) {
  return format_of(q).find(n, k, t, ops::ActivationPolicy::A16Only);
}

TEST(NibbleRoutes, EveryBandEdgeMatchesTheGoldenTable) {
  for (const Format& f : kFormats) {
    // A shape row added without a golden entry, or the reverse, stops the test here. Only the
    // counts are compared; the lookups below tie each golden entry to its shape.
    ASSERT_EQ(f.golden.size(), f.shapes.size());
    for (const Golden& g : f.golden) {
      std::istringstream in(g.edges);
      // Extraction splits on spaces, so a pair must not contain one.
      for (std::string edge; in >> edge;) {
        // For "9:sk16x16_w4" this gives T = 9, and the text after the colon is the expected band
        // name.
        const int t = std::stoi(edge.substr(0, edge.find(':')));
        SCOPED_TRACE(std::to_string(g.n) + "x" + std::to_string(g.k) + " T=" + std::to_string(t));
        EXPECT_EQ(f.band_name(route_of(f.qtype, g.n, g.k, t)), edge.substr(edge.find(':') + 1));
      }
    }
  }
}

TEST(NibbleRoutes, EveryRouteAnswerIsABandAndEveryBandIsReached) {
  for (const Format& f : kFormats) {
    // Keyed by band name, so bands reached from several shapes or ranges are counted once.
    std::map<std::string, int> reached;
    for (const auto& row : f.shapes) {
      // The 1152-wide shapes refuse other token counts, so the walk starts at 4 and steps by 4
      // there.
      const int step = row.n == 1152 || row.k == 1152 ? 4 : 1;
      // The highest edge in the golden tables is T = 1540 (Q5, 1152x4304), so 2200 reaches the
      // last band of each row.
      for (int t = step; t <= 2200; t += step) ++reached[f.band_name(row.route(t))];  // past every edge
    }
    // Checked before the count below, which would otherwise accept an unknown launcher in place of
    // a missing band.
    EXPECT_EQ(reached.count("not a band"), 0u);
    const std::size_t bands = f.qtype == QType::Q4_G64_FP16   ? ops::detail::q4_bands().size()
                              : f.qtype == QType::Q5_G64_FP16 ? ops::detail::q5_bands().size()
                                                              : ops::detail::q6_bands().size();
    // With no unknown names, equal sizes mean that each listed band was reached. Two bands sharing
    // a name would also fail here, since the map merges them.
    EXPECT_EQ(reached.size(), bands);
  }
}

TEST(NibbleRoutes, GuardedShapesTakeMultiplesOfFourUpTo131072) {
  const std::vector<std::tuple<QType, int, int, const char*>> guarded = {
      {QType::Q4_G64_FP16, 3456, 1152, "q4 linear: T must be a multiple of 4 in [4,131072]"},
      {QType::Q4_G64_FP16, 4304, 1152, "q4 linear: T must be a multiple of 4 in [4,131072]"},
      {QType::Q5_G64_FP16, 1152, 1152, "q5 linear: T must be a multiple of 4 in [4,131072]"},
      {QType::Q5_G64_FP16, 1152, 4304, "q5 linear: T must be a multiple of 4 in [4,131072]"},
      {QType::Q6_G64_FP16, 1152, 1536, "q6 linear: T must be a multiple of 4 in [4,131072]"},
  };
  for (const auto& [q, n, k, message] : guarded) {
    SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(k));
    // 2 lies below the range, 6 and 102 lie inside it but are not multiples of 4, and 131076 is a
    // multiple of 4 just past the upper end.
    for (const int t : {2, 6, 102, 131076}) EXPECT_EQ(message_of([&] { route_of(q, n, k, t); }), message);
    // The upper bound is inclusive.
    EXPECT_EQ(message_of([&] { route_of(q, n, k, 131072); }), "no exception");
  }
  // T = 100 is accepted where 102 is refused, and it opens the mma32x32_k128 band of this shape.
  EXPECT_EQ(format_of(QType::Q4_G64_FP16).band_name(route_of(QType::Q4_G64_FP16, 3456, 1152, 100)),
            "mma32x32_k128");
}

// Launch geometry and variant of the one slice of T tokens of the band a
// route picks (a pair band resolved for T).
TEST(NibbleRoutes, BandsLaunchTheirGeometryAndVariantAtTheirEdges) {
  struct Case {
    QType q;
    int n, k, t;
    // Blocks along rows, then along tokens, both rounded up: 4304 rows at 32 per block give 135,
    // and 68 tokens at 32 per block give 3.
    ops::LaunchDim grid;
    std::uint32_t threads, shared;
    // In these cases aligned turns on K and complete on whether the tokens fill their blocks. For
    // 1024x5120 in blocks of four tokens, T = 6 is incomplete and T = 8 is complete.
    bool aligned, complete;
  };
  const QType q4 = QType::Q4_G64_FP16, q5 = QType::Q5_G64_FP16, q6 = QType::Q6_G64_FP16;
  // The pair bands show how T selects the schedule. With pair112, T = 224 fills two blocks and
  // launches 128 threads, while T = 200 still needs two blocks but leaves the second partly empty
  // and launches 448.
  const std::vector<Case> cases = {
      {q4, 5120, 6144, 1, {5120, 1, 1}, 256, 0, true, true},  // GEMV: one row per block
      {q4, 131072, 5120, 1, {32768, 1, 1}, 128, 0, true, true},
      {q4, 131072, 2048, 1, {32768, 1, 1}, 256, 0, true, true},  // one-token SIMT
      {q4, 1024, 5120, 6, {256, 2, 1}, 256, 0, true, false},
      {q4, 1024, 5120, 8, {256, 2, 1}, 256, 0, true, true},
      {q4, 131072, 2048, 3, {8192, 1, 1}, 256, 0, true, false},
      {q4, 4304, 1152, 8, {269, 1, 1}, 128, 0, false, false},  // 1152 is no whole number of 256
      {q4, 3456, 1152, 24, {216, 2, 1}, 64, 0, true, false},
      {q4, 4304, 1152, 68, {135, 3, 1}, 128, 0, false, false},
      {q4, 34816, 5120, 224, {544, 2, 1}, 128, 0, true, true},    // pair: schedule A
      {q4, 34816, 5120, 200, {544, 2, 1}, 448, 0, false, false},  // pair: schedule B
      {q4, 131072, 2048, 120, {2048, 1, 1}, 128, 0, true, true},
      {q4, 131072, 2048, 113, {2048, 1, 1}, 320, 0, false, false},
      {q4, 34816, 5120, 64, {544, 1, 1}, 256, 53504, true, true},  // above 48 KiB: raised (one raw buffer)
      {q5, 5120, 17408, 4, {5120, 1, 1}, 64, 0, true, true},
      {q5, 1024, 5120, 5, {512, 2, 1}, 128, 0, true, false},
      {q5, 1152, 4304, 4, {576, 1, 1}, 256, 0, false, true},
      {q5, 1152, 4304, 1156, {18, 13, 1}, 192, 0, false, false},
      {q5, 1024, 5120, 1300, {32, 21, 1}, 64, 0, true, false},
      {q6, 248320, 2048, 1, {62080, 1, 1}, 256, 0, true, true},
      {q6, 248320, 5120, 112, {3880, 1, 1}, 128, 0, true, true},    // pair: schedule A
      {q6, 248320, 5120, 100, {3880, 1, 1}, 224, 0, false, false},  // pair: schedule B
      {q6, 248320, 5120, 64, {3880, 1, 1}, 512, 55552, true, true},
      {q6, 1152, 1536, 4, {144, 1, 1}, 256, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + ": " + std::to_string(c.n) + "x" +
                 std::to_string(c.k) + " T=" + std::to_string(c.t));
    const Format& f = format_of(c.q);
    // The route yields the band as listed; a pair band must be resolved for this T before it can
    // be checked or planned.
    const NibbleBand band = ops::detail::nibble_band_for(f.band(route_of(c.q, c.n, c.k, c.t)), c.t);
    // The addresses are made up, which works because checking and planning a slice do not read
    // memory. w also owns the object its weight refers to, so it is kept until the end of the
    // iteration.
    const auto w = linear_test::fake_weight(c.q, c.n, c.k);
    const Tensor x(linear_test::kFakeX, DType::BF16, {c.k, c.t});
    const auto operands = ops::detail::nibble_band_operands(x, w.weight);
    // Throws if the operands do not suit the band, which ends the test before a launch is planned
    // from them.
    ops::detail::check_nibble_band(band, operands);
    const auto plan = ops::detail::plan_nibble_band_slice(band, operands, c.t);
    EXPECT_EQ(plan.launch.grid, c.grid);
    EXPECT_EQ(plan.launch.block.x, c.threads);
    EXPECT_EQ(plan.launch.dynamic_shared_bytes, c.shared);
    // The non-zero sizes in this table, 53504 and 55552, are both above 48 KiB (49152 bytes), so
    // here any dynamic shared memory implies a raised limit. That does not hold for smaller sizes.
    EXPECT_EQ(plan.launch.raises_shared_limit, c.shared != 0);
    EXPECT_EQ(plan.aligned, c.aligned);
    EXPECT_EQ(plan.complete, c.complete);
  }
}

TEST(NibbleRoutes, BandsRefuseWhatTheirKernelCannotRunWithTheFamilysMessages) {
  struct Case {
    QType q;
    // padded_k is given apart from k so that a case can break the relation between the two.
    int n, k, padded_k, t;
    const char* band;
    // Bytes added to the address of the scale plane, to spoil its alignment.
    std::uint64_t scale_shift;
    const char* message;
  };
  const QType q4 = QType::Q4_G64_FP16, q5 = QType::Q5_G64_FP16, q6 = QType::Q6_G64_FP16;
  // Each refused case is built to reach one particular check. Padded K 2176 is 17 * 128 and so
  // passes the alignment check before K == padded K fails. Padded K 1920 is also a multiple of 128
  // but smaller than K = 2048, and gets the alignment message. A scale shift of 2 is refused,
  // while 8 is accepted.
  const std::vector<Case> cases = {
      {q4, 1024, 5120, 5120, 2, "gemv_k5120", 0, "Q4 GEMV requires T=1"},
      {q4, 1024, 6144, 6144, 1, "gemv_k5120", 0, "Q4 GEMV static K differs from operands"},
      {q4, 1024, 6144, 6144, 1, "gemv_any", 0, "no exception"},
      {q4, 1024, 2048, 2176, 3, "sk16x4_k2048", 0, "Q4 sliced-K static geometry requires K == padded K"},
      {q4, 1024, 2048, 1920, 3, "sk16x8_w4", 0,
       "Q4 templates require positive N/T and K/padded K aligned to 128"},
      {q4, 1024, 2048, 2048, 3, "sk16x8_w4", 2, "Q4 templates require aligned activation and weight planes"},
      {q4, 1024, 5120, 5120, 3, "sk16x8_w4", 8, "no exception"},  // 8-aligned scales: the guarded variant
      {q4, 1024, 1152, 1152, 40, "mma64x64_k128", 0, "no exception"},
      {q5, 1024, 6145, 6272, 1, "ds_t1_k6144", 0, "Q5 direct SIMT requires K aligned to 8"},
      {q5, 1024, 5120, 5120, 1, "ds_t1_k6144", 0, "Q5 direct SIMT static K differs from operands"},
      {q5, 1024, 6144, 6144, 3, "ds_t2_k6144", 0, "Q5 exact direct SIMT token count differs from schedule"},
      {q5, 1024, 5119, 5120, 12, "sk16x16_w4", 0, "Q5 MMA requires K aligned to 8"},
      {q5, 1024, 5119, 5120, 1, "ds_t4_w2", 0, "Q5 direct SIMT requires K aligned to 8"},
      {q5, 1024, 4304, 4352, 200, "mma64x96_k128", 0, "no exception"},
      {q6, 1024, 2048, 2048, 2, "gemv_t1", 0, "Q6 GEMV requires T=1"},
      {q6, 1024, 2000, 2048, 8, "sk16x8_w4", 0,
       "Q6 templates require positive N/T and K/padded K aligned to 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.band) + " " + c.message);
    const Format& f = format_of(c.q);
    // A pointer, because the band is found inside the loops and used after them. It also ends the
    // search: once set, the inner loop no longer runs for the remaining rows.
    const NibbleBand* band = nullptr;
    for (const auto& row : f.shapes) {
      // Steps by 1 even for the 1152-wide shapes, so some routes throw std::invalid_argument. The
      // handler drops those and the search goes on with the next T.
      for (int t = 1; t <= 2200 && band == nullptr; ++t) {
        try {
          const LinearLauncher l = row.route(t);
          if (f.band_name(l) == c.band) band = &f.band(l);
        } catch (const std::invalid_argument&) {
        }
      }
    }
    // A band name that no route yields, such as a misspelt one, stops here before the pointer is
    // used.
    ASSERT_NE(band, nullptr);
    auto w = linear_test::fake_weight(c.q, c.n, c.k);
    // Overwrites the padding that the weight's construction derived, giving combinations a regular
    // weight would not have.
    w.weight.padded_shape[1] = c.padded_k;
    w.weight.scales += c.scale_shift;
    // Q6 one-token checks come first: even absent activations are refused so.
    const Tensor x(c.q == q6 && c.t != 1 ? 0 : linear_test::kFakeX, DType::BF16, {c.k, c.t});
    // Resolving the band and building the operands happen inside the lambda as well, so a refusal
    // thrown by either is compared with the expected message too.
    EXPECT_EQ(message_of([&] {
                ops::detail::check_nibble_band(ops::detail::nibble_band_for(*band, c.t),
                                               ops::detail::nibble_band_operands(x, w.weight));
              }),
              c.message);
  }
  // Stays in force until the end of the test and is declared after the loop, so the cases above
  // run under the default admission. With exact admission a shape outside the Q4 table, 5120x4096,
  // is refused.
  linear_test::ExactAdmission exact;
  EXPECT_EQ(message_of([&] { route_of(QType::Q4_G64_FP16, 5120, 4096, 1); }), "q4 linear: unsupported shape");
}

// The Q5 GEMV and staged SIMT forms (the paired projections' schedules):
// their template checks in order, and the launch, shared memory and
// variant of a slice.
TEST(NibbleRoutes, Q5GemvAndStagedSimtCheckAndPlanAsTheirTemplates) {
  using ops::detail::NibbleSliceLaunch;
  // Named locals, because the cases hold pointers to these two bands and later tell them apart by
  // address. The gemv form is fixed to K = 5120, while the simt form takes K at run time.
  const NibbleBand gemv = NibbleBand::gemv<ops::detail::Q5A16GemvSchedule<16, 1, 16, 2, 0, 1, true, 5120>>();
  const NibbleBand simt = NibbleBand::simt_of<ops::detail::Q5A16SimtSchedule<8, 4, 1, 16, 2, 0, 1, false>>();
  struct Case {
    const NibbleBand* band;
    int n, k, padded_k, t;
    const char* message;
    // Refused cases leave this and the following members value-initialised; they are not read for
    // them.
    ops::LaunchDim grid;
    std::uint32_t threads, shared;
    bool aligned, complete;
  };
  // Rows and tokens round up to whole blocks: the gemv form puts 20 rows into 2 blocks of 16, and
  // the simt form puts 20 rows into 3 blocks of 8 and 5 tokens into 2 blocks of 4. K = 5119 with T
  // = 4 is complete but not aligned, so the two flags vary independently.
  const std::vector<Case> cases = {
      {&gemv, 20, 5120, 5120, 1, "no exception", {2, 1, 1}, 512, 10240, true, false},
      {&gemv, 20, 5120, 5120, 2, "Q5 GEMV requires T=1 and K aligned to 128"},
      {&gemv, 20, 5119, 5120, 1, "Q5 GEMV requires T=1 and K aligned to 128"},
      {&gemv, 20, 6144, 6144, 1, "Q5 GEMV static geometry requires K == padded K"},
      {&gemv, 20, 5120, 5248, 1, "Q5 GEMV static geometry requires K == padded K"},
      {&gemv, 20, 5120, 5000, 1, "Q5 templates require positive N/K/T and padded K aligned to 128"},
      // Run-time K: every K the validator takes, staged whole at multiples
      // of 1024 only.
      {&simt, 16, 2048, 2048, 8, "no exception", {2, 2, 1}, 256, 0, true, true},
      {&simt, 20, 1000, 1024, 5, "no exception", {3, 2, 1}, 256, 0, false, false},
      {&simt, 16, 5119, 5120, 4, "no exception", {2, 1, 1}, 256, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.band == &gemv ? "gemv" : "simt") + " K " + std::to_string(c.k) + " T " +
                 std::to_string(c.t));
    auto w = linear_test::fake_weight(QType::Q5_G64_FP16, c.n, c.k);
    w.weight.padded_shape[1] = c.padded_k;
    const Tensor x(linear_test::kFakeX, DType::BF16, {c.k, c.t});
    const auto operands = ops::detail::nibble_band_operands(x, w.weight);
    // Ends the test on an unexpected message, so no slice is planned for operands with an
    // unexpected outcome.
    ASSERT_EQ(message_of([&] { ops::detail::check_nibble_band(*c.band, operands); }), c.message);
    // A refused case has no launch to compare.
    if (std::string(c.message) != "no exception") continue;
    const NibbleSliceLaunch plan = ops::detail::plan_nibble_band_slice(*c.band, operands, c.t);
    // Building a std::string makes this a comparison of text, not of pointers.
    EXPECT_EQ(plan.launch.kernel, std::string(c.band == &gemv ? "q5_a16_gemv_kernel" : "q5_a16_simt_kernel"));
    EXPECT_EQ(plan.launch.grid, c.grid);
    EXPECT_EQ(plan.launch.block.x, c.threads);
    EXPECT_EQ(plan.launch.dynamic_shared_bytes, c.shared);
    // Dynamic shared memory alone does not raise the limit: the gemv form uses 10240 bytes, well
    // under 48 KiB.
    EXPECT_FALSE(plan.launch.raises_shared_limit);
    // The flags are compared for the simt form only, so the values in the gemv row of the table
    // are not verified.
    if (c.band == &simt) {
      EXPECT_EQ(plan.aligned, c.aligned);
      EXPECT_EQ(plan.complete, c.complete);
    }
  }
}

// Supplies the stream; here the work really runs, so the weights and tensors need real memory
// instead of the made-up addresses used above.
class NibbleBandsOnTheHost : public drelix::testing::StreamTest {};

// The host backend runs each kind of band in the rounding of its kernel:
// through ops::linear the output equals the reference in that arithmetic,
// which differs from the one-token chain.
TEST_F(NibbleBandsOnTheHost, EachBandKindComputesInItsKernelsRounding) {
  using ops::reference::LinearArithmetic;
  using ops::reference::WarpLaneForm;
  struct Case {
    QType q;
    int n, k, t;
    LinearArithmetic arithmetic;
    // Filled in for the WarpLanes cases; the others leave it at its default.
    ops::reference::WarpLaneOrder lanes{};
  };
  // Shape and T together pick the band, and with it the arithmetic. For Q4 3456x1152, T = 4 routes
  // to sk32x16_w4 and folds integer groups, while T = 100 routes to mma32x32_k128 and rounds
  // weights to BF16. Moving a band edge can therefore require a different arithmetic here.
  const std::vector<Case> cases = {
      // The static-K GEMV: eight warps of ten groups each, in lane order.
      {QType::Q4_G64_FP16, 1024, 5120, 1, LinearArithmetic::WarpLanes, {WarpLaneForm::Pairs, 8}},
      {QType::Q4_G64_FP16, 3456, 1152, 4, LinearArithmetic::IntegerGroupFold},
      {QType::Q4_G64_FP16, 3456, 1152, 100, LinearArithmetic::Bf16Weight},
      // The Q5 direct SIMT: two warps per row, steps of 1024 and a partial
      // one.
      {QType::Q5_G64_FP16, 1152, 1152, 4, LinearArithmetic::WarpLanes, {WarpLaneForm::DirectWords, 2}},
      {QType::Q5_G64_FP16, 1152, 1152, 12, LinearArithmetic::IntegerGroupFold},
      {QType::Q6_G64_FP16, 1152, 1536, 8, LinearArithmetic::IntegerGroupFold},
  };
  // One generator feeds all cases in turn, so reordering them or adding one changes the data of
  // those that follow.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + "x" + std::to_string(c.k) + " T=" + std::to_string(c.t));
    auto hw = linear_test::random_weight(c.q, c.n, c.k, rng);
    std::vector<std::uint16_t> x(static_cast<std::size_t>(c.k) * c.t);
    for (auto& v : x) v = drelix::float_to_bf16(unit(rng));
    // want receives the reference in the band's own arithmetic, and chain the same product in the
    // one-token arithmetic.
    std::vector<std::uint16_t> out(static_cast<std::size_t>(c.n) * c.t), want(out.size()), chain(out.size());
    ops::linear(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {c.k, c.t}), hw->weight,
                Tensor(reinterpret_cast<std::uint64_t>(out.data()), DType::BF16, {c.n, c.t}),
                ops::ActivationPolicy::A16Only, nullptr, stream_);
    // out is read below and the input buffers end with the iteration, so the work must finish
    // first.
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    ops::reference::LinearProblem p;
    p.weight = &hw->weight;
    p.x = x.data();
    p.tokens = c.t;
    p.out = want.data();
    p.out_token_stride = c.n;
    p.arithmetic = c.arithmetic;
    p.lanes = c.lanes;
    ops::reference::linear(p);
    EXPECT_EQ(out, want);
    // The same problem runs a second time with only the destination and the arithmetic replaced;
    // weight, input and stride stay as set.
    p.out = chain.data();
    p.arithmetic = LinearArithmetic::Fp32WeightChain;
    ops::reference::linear(p);
    if (c.arithmetic != LinearArithmetic::Fp32WeightChain) {
      // Shows that the data tells the two roundings apart. Without it, a backend that used the
      // one-token chain for all bands could pass whenever both happened to agree.
      EXPECT_NE(out, chain);
    }
  }
}

}  // namespace
