// The dynamic grouped convolution on the host backend: the prepare (BF16 and
// NVFP4 kernel projections) and the add (Q8 bands, the generic Q8 launch,
// NVFP4 and BF16) against float64 oracles, and the entry checks in their order.
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/numeric_codecs.h"
#include "core/shape_admission.h"
#include "device/host_control.h"
#include "ops/launcher/rmsnorm.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/weight_fixture.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;

constexpr int kCh = 5120, kG = 320;

// The host backend takes host pointers as device addresses, so a vector's own storage can back a
// Tensor. The vector must outlive the work queued on it.
std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

std::vector<std::uint16_t> random_bf16(std::size_t n, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<std::uint16_t> v(n);
  for (auto& x : v) x = drelix::float_to_bf16(d(rng));
  return v;
}

double bf(std::uint16_t v) { return drelix::bf16_to_float(v); }

// Weight value (row, col) as the format defines it.
double weight_value(const linear_test::HostWeight& hw, std::int64_t row, std::int64_t col) {
  // Codes are row-major, with one scale for each run of `group` columns in a row. For k = 64 and
  // group 32, (1, 40) reads code 1 * 64 + 40 = 104 and scale 1 * 2 + 1 = 3.
  const std::int64_t k = hw.weight.k;
  const std::size_t i = static_cast<std::size_t>(row * k + col);
  const double code = linear_test::code_value(hw, i);
  if (hw.weight.qtype == QType::BF16) return code;
  const double scale = hw.scales[static_cast<std::size_t>(row * (k / hw.group) + col / hw.group)];
  // The NVFP4 product is also divided by a divisor that belongs to the whole weight; Q8 has the
  // scale alone.
  return hw.weight.qtype == QType::NVFP4 ? code * scale / hw.weight.weight_divisor : code * scale;
}

void expect_close(std::uint16_t got, double want, double magnitude) {
  // One BF16 rounding costs up to about 0.4 percent, so 1 percent of the magnitude leaves room for
  // more than one, and 1e-3 covers values near zero. Callers pass a sum of absolute terms where
  // the terms can cancel. The fatal assertion leaves only this helper, so the caller's loops go
  // on.
  ASSERT_NEAR(bf(got), want, 0.01 * magnitude + 1e-3);
}

class DynamicGroupedConv : public drelix::testing::StreamTest {};

// Answers kernel-shape admission as the cuda backend does while alive.
struct ExactAdmission {
  ExactAdmission() { drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact); }
  // Puts structural admission back whatever held before, also when a failed assertion or an
  // exception ends the scope early. Guards must not be nested: the end of the inner one would lift
  // exact admission for the outer one too.
  ~ExactAdmission() { drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural); }
  // The destructor of a copy would lift exact admission while the original is still alive.
  ExactAdmission(const ExactAdmission&) = delete;
  ExactAdmission& operator=(const ExactAdmission&) = delete;
};

// The draft model's geometry (the built kernels) and a small one the host
// reference takes under structural admission: H channels and the add's
// input width C.
struct Geometry {
  int channels, input_width;
};
constexpr Geometry kGeometries[] = {{kCh, 4096}, {256, 512}};

// Rebuilds both outputs of prepare in float64. Each quarter of the projection rows gives one delta
// per group and token: the first two quarters adjust the base taps that form `prepared`, the last
// two go out as finish_delta. The normalised input comes from ops::rmsnorm, so the test covers the
// convolution and not the norm itself.
TEST_F(DynamicGroupedConv, PrepareConvolvesTheNormalisedWindow) {
  std::mt19937 rng(31);
  for (const Geometry geometry : kGeometries) {
    const int ch = geometry.channels, g_count = ch / 16;
    for (QType q : {QType::BF16, QType::NVFP4}) {
      // NVFP4 blocks hold 128 rows: the small width keeps its BF16 projection.
      if (q == QType::NVFP4 && ch != kCh) continue;
      auto kp = linear_test::random_weight(q, ch / 4, ch, rng, 2.0f);
      if (q == QType::BF16) {
        // Small projection values keep the deltas near the base taps.
        for (int& c : kp->codes)
          c = drelix::float_to_bf16(drelix::bf16_to_float(static_cast<std::uint16_t>(c)) * 0.02f);
        // Rebuilds the weight from the scaled codes so that the operator and the oracle read the
        // same values.
        kp = linear_test::encode_weight(q, ch / 4, ch, kp->codes, {});
      }
      // T is 2, 15 and 64. By the plan test the first two run with eight splits and the last with
      // four.
      for (auto [w, b] : {std::pair{2, 1}, std::pair{5, 3}, std::pair{16, 4}}) {
        SCOPED_TRACE(std::to_string(ch) + " " + std::to_string(static_cast<int>(q)) +
                     " W=" + std::to_string(w) + " B=" + std::to_string(b));
        const int t = w * b;
        const auto residual = random_bf16(static_cast<std::size_t>(ch) * t, rng, -2.0f, 2.0f);
        const auto norm_w = random_bf16(ch, rng, 0.5f, 1.5f);
        const auto base = random_bf16(ch * 4, rng, -0.5f, 0.5f);
        std::vector<std::uint16_t> prepared(residual.size()),
            delta(static_cast<std::size_t>(2 * g_count) * t), normed(residual.size());
        const Tensor r(addr(residual.data()), DType::BF16, {ch, w, b});
        const Tensor nw(addr(norm_w.data()), DType::BF16, {ch});
        // The {ch, w, b} window is viewed as {ch, t} over the same memory. This works because W
        // runs faster than B: token n is lane * w + pos, so position 3 of lane 2 with W = 5 is
        // token 13.
        ops::rmsnorm(Tensor(addr(residual.data()), DType::BF16, {ch, t}), nw, 1e-6f, false,
                     Tensor(addr(normed.data()), DType::BF16, {ch, t}), stream_);
        drelix::DeviceArena arena(ops::dynamic_grouped_conv_prepare_workspace(w, w, b, b) + 256);
        ops::dynamic_grouped_conv_prepare(r, nw, 1e-6f, Tensor(addr(base.data()), DType::BF16, {ch, 2, 2}),
                                          kp->weight, Tensor(addr(prepared.data()), DType::BF16, {ch, w, b}),
                                          Tensor(addr(delta.data()), DType::BF16, {g_count, 2, w, b}), arena,
                                          stream_);
        // The operators put their work on the stream, so the output vectors may be read only once
        // it has drained.
        ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        // The operator has to give its scratch back, or repeated calls would use up the arena.
        EXPECT_EQ(arena.offset(), 0u);
        for (int lane = 0; lane < b; ++lane) {
          for (int g = 0; g < g_count; g += 7) {
            double p[16][4];
            for (int pos = 0; pos < w; ++pos) {
              const int n = lane * w + pos;
              for (int qb = 0; qb < 4; ++qb) {
                double s = 0.0;
                for (int k = 0; k < ch; ++k)
                  s += weight_value(*kp, qb * g_count + g, k) * bf(normed[n * ch + k]);
                p[pos][qb] = s;
              }
              // finish_delta is {groups, 2, w, b} with the group index fastest, so a token takes 2
              // * groups entries. With 16 groups, group 7 of token 3 has its current-token delta
              // at 7 + 96 = 103 and its previous-token delta at 119.
              expect_close(delta[g + 2 * g_count * n], p[pos][2], std::abs(p[pos][2]));
              expect_close(delta[g + g_count + 2 * g_count * n], p[pos][3], std::abs(p[pos][3]));
              for (int i = 0; i < 16; ++i) {
                const int c = g * 16 + i;
                // base_kernel is four blocks of ch taps: current and previous token for this step,
                // then the same pair for the add, which reads from 2 * ch on. The 16 channels of a
                // group share a projected delta but have taps of their own.
                const double a = (bf(base[c]) + p[pos][0]) * bf(normed[n * ch + c]);
                // The first token of a lane's window has no previous token.
                const double prev =
                    pos > 0 ? (bf(base[c + ch]) + p[pos][1]) * bf(normed[(n - 1) * ch + c]) : 0.0;
                expect_close(prepared[n * ch + c], a + prev, std::abs(a) + std::abs(prev));
              }
            }
          }
        }
      }
    }
  }
}

// The add gets a random finish_delta in place of prepare's output, so a failure here points at the
// add alone. The oracle projects x to ch channels, convolves that projection over the current and
// previous token, and adds the result to what the residual held before.
TEST_F(DynamicGroupedConv, AddProjectsConvolvesAndAddsIntoTheResidual) {
  std::mt19937 rng(32);
  for (const Geometry geometry : kGeometries) {
    const int ch = geometry.channels, g_count = ch / 16, in = geometry.input_width;
    for (QType q : {QType::Q8_G32_FP16, QType::NVFP4, QType::BF16}) {
      // BF16 projections (small draft models) run on the permissive host's
      // reference only; the small geometry shows them.
      if (q == QType::BF16 && ch == kCh) continue;
      // At 256 channels this weight fills two whole 128-row NVFP4 blocks, so NVFP4 also runs at
      // the small width, unlike the 64-row projection of the prepare test.
      auto pw = linear_test::random_weight(q, ch, in, rng, 2.0f);
      // W x B = 6 and 88 use Q8 bands, 96 the generic launch.
      for (auto [w, b] : {std::pair{3, 2}, std::pair{11, 8}, std::pair{16, 6}}) {
        if (q == QType::NVFP4 && w == 11) continue;
        SCOPED_TRACE(std::to_string(ch) + " " + std::to_string(static_cast<int>(q)) +
                     " W=" + std::to_string(w) + " B=" + std::to_string(b));
        const int t = w * b;
        const auto x = random_bf16(static_cast<std::size_t>(in) * t, rng, -1.0f, 1.0f);
        const auto base = random_bf16(ch * 4, rng, -0.5f, 0.5f);
        const auto delta = random_bf16(static_cast<std::size_t>(2 * g_count) * t, rng, -0.1f, 0.1f);
        const auto before = random_bf16(static_cast<std::size_t>(ch) * t, rng, -2.0f, 2.0f);
        // The operator adds in place, so the oracle needs the old values kept in `before`.
        std::vector<std::uint16_t> residual = before;
        drelix::DeviceArena arena(ops::linear_dynamic_grouped_conv_add_workspace(in, w, w, b, b) + 256);
        ops::linear_dynamic_grouped_conv_add(Tensor(addr(x.data()), DType::BF16, {in, w, b}), pw->weight,
                                             Tensor(addr(base.data()), DType::BF16, {ch, 2, 2}),
                                             Tensor(addr(delta.data()), DType::BF16, {g_count, 2, w, b}),
                                             Tensor(addr(residual.data()), DType::BF16, {ch, w, b}), arena,
                                             stream_);
        ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        EXPECT_EQ(arena.offset(), 0u);
        // 97 leaves a remainder of 1 modulo 16, so the samples 0, 97, 194 fall at different places
        // within their groups as well as in different groups.
        for (int c = 0; c < ch; c += 97) {
          // The projection and the sum of its terms' magnitudes: the
          // tensor-core path rounds each scaled weight to BF16, an error
          // bounded by that sum (not by the projection, which may cancel).
          std::vector<double> y(t), y_terms(t);
          for (int n = 0; n < t; ++n) {
            double s = 0.0, terms = 0.0;
            for (int k = 0; k < in; ++k) {
              const double term = weight_value(*pw, c, k) * bf(x[static_cast<std::size_t>(n) * in + k]);
              s += term;
              terms += std::abs(term);
            }
            y[n] = s;
            y_terms[n] = terms;
          }
          for (int n = 0; n < t; ++n) {
            const int g = c / 16;
            // The add takes its taps from the second half of base_kernel plus the per-group delta,
            // the current token's delta being stored first.
            const double a = bf(base[c + 2 * ch]) + bf(delta[g + 2 * g_count * n]);
            // n % w is zero on the first token of a lane. With W = 3, token 3 must not read token
            // 2, which belongs to the lane before.
            const double p =
                n % w > 0 ? bf(base[c + 3 * ch]) + bf(delta[g + g_count + 2 * g_count * n]) : 0.0;
            const double cur = a * y[n], prev = n % w > 0 ? p * y[n - 1] : 0.0;
            const double old = bf(before[static_cast<std::size_t>(n) * ch + c]);
            const double terms = std::abs(a) * y_terms[n] + (n % w > 0 ? std::abs(p) * y_terms[n - 1] : 0.0);
            // The quarter of `terms` times the 1 percent in expect_close allows 0.25 percent of
            // the absolute term sum. With old 1, cur 0.5, prev -0.5 and terms 8, the magnitude is
            // 4 and the tolerance 0.041, although cur and prev cancel.
            expect_close(residual[static_cast<std::size_t>(n) * ch + c], old + cur + prev,
                         std::abs(old) + std::abs(cur) + std::abs(prev) + terms / 4);
          }
        }
      }
    }
  }
}

// No kernel unit reads a BF16 projection: exact admission refuses it even
// at the built geometry.
TEST_F(DynamicGroupedConv, ExactAdmissionRefusesABf16Projection) {
  std::mt19937 rng(33);
  const int w = 2, b = 1, t = w * b, in = 4096;
  // The shape is the built 5120 x 4096, so the BF16 format is the one thing left to refuse.
  auto pw = linear_test::random_weight(QType::BF16, kCh, in, rng);
  const auto x = random_bf16(static_cast<std::size_t>(in) * t, rng, -1.0f, 1.0f);
  const auto base = random_bf16(kCh * 4, rng, -0.5f, 0.5f);
  const auto delta = random_bf16(static_cast<std::size_t>(2 * kG) * t, rng, -0.1f, 0.1f);
  std::vector<std::uint16_t> residual = random_bf16(static_cast<std::size_t>(kCh) * t, rng, -2.0f, 2.0f);
  const std::vector<std::uint16_t> before = residual;
  drelix::DeviceArena arena(ops::linear_dynamic_grouped_conv_add_workspace(in, w, w, b, b) + 256);
  const ExactAdmission exact;
  try {
    ops::linear_dynamic_grouped_conv_add(Tensor(addr(x.data()), DType::BF16, {in, w, b}), pw->weight,
                                         Tensor(addr(base.data()), DType::BF16, {kCh, 2, 2}),
                                         Tensor(addr(delta.data()), DType::BF16, {kG, 2, w, b}),
                                         Tensor(addr(residual.data()), DType::BF16, {kCh, w, b}), arena,
                                         stream_);
    ADD_FAILURE() << "a BF16 projection was taken under exact admission";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "linear dynamic grouped conv add: invalid projection_weight");
  }
  // A refusal must come before the output is touched, so the residual has to match bit for bit.
  EXPECT_EQ(residual, before);
}

// Under the cuda backend's admission every window of the draft geometry has
// a launch for both output projections: up to 88 tokens the sliced-K band,
// above it the generic Q8 MMA launch (the linear layer's table has no
// 5120 x 4096 Q8 row). The work is captured and never run.
TEST_F(DynamicGroupedConv, ExactAdmissionProjectsEveryWindowOfBothWidths) {
  const ExactAdmission exact;
  // T is 88, 96, 90 and 128: the last window of the sliced-K band, then three above it, the
  // largest window among them. The strings are the names the capture records for the projection.
  struct Case {
    int w, b;
    const char* projection;
  } cases[] = {{11, 8, "q8_a16_sliced_k_mma_kernel<LinearBf16Output,88>"},
               {16, 6, "linear_reference"},
               {15, 6, "linear_reference"},
               {16, 8, "linear_reference"}};
  // Sized for the largest window, 16 x 8, and used for both widths: the plan test expects 10240
  // bytes per token at C = 512 and at 17408 alike.
  drelix::DeviceArena arena(ops::linear_dynamic_grouped_conv_add_workspace(4096, 2, 16, 1, 8));
  for (const int in : {4096, 17408}) {
    const linear_test::FakeWeight pw = linear_test::fake_weight(QType::Q8_G32_FP16, kCh, in);
    for (const Case& c : cases) {
      SCOPED_TRACE("C " + std::to_string(in) + " T " + std::to_string(c.w * c.b));
      // Disjoint fake device ranges: nothing is read while capturing.
      const std::uint64_t base = 0x400000000000ull;
      // Slots lie 256 MiB apart, while the largest tensor, x at C = 17408 and T = 128, takes 4.25
      // MiB, so no two operands can trip the overlap checks.
      const auto at = [&](int i) { return base + static_cast<std::uint64_t>(i) * 0x10000000ull; };
      std::vector<std::string> work;
      ASSERT_NO_THROW(work = linear_test::captured_work(stream_, [&] {
                        ops::linear_dynamic_grouped_conv_add(
                            Tensor(at(0), DType::BF16, {in, c.w, c.b}), pw.weight,
                            Tensor(at(1), DType::BF16, {kCh, 2, 2}),
                            Tensor(at(2), DType::BF16, {kG, 2, c.w, c.b}),
                            Tensor(at(3), DType::BF16, {kCh, c.w, c.b}), arena, stream_);
                      }));
      // Comparing the whole vector fixes the order and rules out extra launches. The projection
      // has to come first because the finish step uses its result.
      EXPECT_EQ(work, (std::vector<std::string>{c.projection, "finish_kernel"}));
      EXPECT_EQ(arena.offset(), 0u);
    }
  }
}

// The helper calls start from valid arguments, spoil one or two of them and compare the message.
// Where two are spoiled, the expected message shows which check comes first.
TEST_F(DynamicGroupedConv, EntryChecksInOrder) {
  std::mt19937 rng(33);
  const int w = 3, b = 2, t = 6;
  // Room for residual and prepared (kCh * t each), x, finish_delta, and kCh * 5 for norm_weight
  // plus the four taps per channel of base_kernel. The last 4096 elements absorb the alignment
  // shift.
  std::vector<std::uint16_t> buf(static_cast<std::size_t>(kCh) * t * 2 + 4096 * t + 640 * t + kCh * 5 + 4096);
  // Rounds the buffer start up to 256 bytes (1000 would become 1024), then counts in two-byte
  // elements. The offsets in `good` are multiples of 128 elements, so its tensors are 256-byte
  // aligned and alignment fails only where a call spoils it.
  auto at = [&](std::size_t elem) { return (addr(buf.data()) + 255) / 256 * 256 + 2 * elem; };
  auto kp = linear_test::random_weight(QType::BF16, 1280, kCh, rng);
  auto pw = linear_test::random_weight(QType::Q8_G32_FP16, kCh, 4096, rng);
  drelix::DeviceArena arena(1 << 20);
  using Args = std::vector<Tensor>;
  // residual, norm_weight, base_kernel, prepared, finish_delta, x
  const Args good = {Tensor(at(0), DType::BF16, {kCh, w, b}),
                     Tensor(at(kCh * t), DType::BF16, {kCh}),
                     Tensor(at(kCh * t + kCh), DType::BF16, {kCh, 2, 2}),
                     Tensor(at(kCh * t + kCh * 5), DType::BF16, {kCh, w, b}),
                     Tensor(at(2 * kCh * t + kCh * 5), DType::BF16, {kG, 2, w, b}),
                     Tensor(at(2 * kCh * t + kCh * 5 + 640 * t), DType::BF16, {4096, w, b})};
  // Works on copies, so a fault planted by one call does not reach the next.
  auto prepare = [&](const std::function<void(Args&, float&, drelix::Weight&)>& spoil) -> std::string {
    Args a = good;
    float eps = 1e-6f;
    drelix::Weight weight = kp->weight;
    spoil(a, eps, weight);
    try {
      ops::dynamic_grouped_conv_prepare(a[0], a[1], eps, a[2], weight, a[3], a[4], arena, stream_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no throw";
  };
  auto add = [&](const std::function<void(Args&, drelix::Weight&)>& spoil) -> std::string {
    Args a = good;
    drelix::Weight weight = pw->weight;
    spoil(a, weight);
    try {
      ops::linear_dynamic_grouped_conv_add(a[5], weight, a[2], a[4], a[0], arena, stream_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no throw";
  };
  const std::string p = "dynamic grouped conv prepare: ";
  // W and eps are both bad, and W is the one reported, so it is checked first.
  EXPECT_EQ(prepare([](Args& a, float& eps, auto&) {
              a[0].ne[1] = 1;
              eps = 0.0f;
            }),
            p + "W must be in [2,16]");
  EXPECT_EQ(prepare([](Args& a, auto&, auto&) { a[0].ne[1] = 17; }), p + "W must be in [2,16]");
  EXPECT_EQ(prepare([](Args&, float& eps, auto&) { eps = NAN; }), p + "eps must be positive and finite");
  EXPECT_EQ(prepare([](Args& a, auto&, auto&) { a[0].ne[2] = 9; }), p + "B must be in [1,8]");
  EXPECT_EQ(prepare([](Args& a, auto&, auto&) { a[1].ne[0] = 4096; }), p + "invalid norm_weight");
  // Two bytes keep the natural alignment of BF16, so this refusal shows that the entry asks for
  // more than that.
  EXPECT_EQ(prepare([](Args& a, auto&, auto&) { a[4].data += 2; }), p + "invalid finish_delta");
  // A BF16 weight has no scales, so a scales field that is set makes it invalid.
  EXPECT_EQ(prepare([](Args&, auto&, drelix::Weight& wt) { wt.scales = 256; }),
            p + "invalid kernel_projection_weight");
  EXPECT_EQ(prepare([](Args& a, auto&, auto&) { a[4].data = a[3].data; }),
            p + "prepared overlaps finish_delta");
  // The arena covers just the first 4096 bytes of residual, far less than six tokens need at 40960
  // bytes each, yet the overlap is what gets reported: it is checked before scratch is taken.
  drelix::DeviceArena over(drelix::DeviceSpan{good[0].data, 4096});
  try {
    ops::dynamic_grouped_conv_prepare(good[0], good[1], 1e-6f, good[2], kp->weight, good[3], good[4], over,
                                      stream_);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "dynamic grouped conv prepare: residual overlaps workspace");
  }

  const std::string q = "linear dynamic grouped conv add: ";
  EXPECT_EQ(add([](Args& a, auto&) {
              a[5].ne[1] = 1;
              a[5].ne[0] = 7;
            }),
            q + "W must be in [2,16]");
  EXPECT_EQ(add([](Args& a, auto&) { a[5].ne[0] = 4000 + 16; }), q + "C must be 4096 or 17408");
  EXPECT_EQ(add([](Args& a, auto&) { a[5].ne[2] = 9; }), q + "B must be in [1,8]");
  EXPECT_EQ(add([](Args& a, auto&) { a[2].dtype = DType::FP32; }), q + "invalid base_kernel");
  EXPECT_EQ(add([](Args& a, auto&) { a[0].ne[1] = 4; }), q + "invalid residual");
  // A projection for C = 4096 against x of C = 17408.
  EXPECT_EQ(add([&](Args& a, auto&) {
              a[5] = Tensor(a[5].data, DType::BF16, {17408, w, b});
            }),
            q + "invalid projection_weight");
  // A shift of 256 bytes keeps the alignment valid, so the overlap is the fault that remains.
  EXPECT_EQ(add([](Args& a, auto&) { a[4].data = a[0].data + 256; }), q + "finish_delta overlaps residual");
  EXPECT_EQ(arena.offset(), 0u);

  // Structurally valid small widths run only under structural admission;
  // H must hold whole groups of 16 channels.
  EXPECT_EQ(prepare([](Args& a, auto&, auto&) { a[0].ne[0] = 200; }), p + "invalid residual");
  {
    const ExactAdmission exact;
    EXPECT_EQ(prepare([](Args& a, auto&, auto&) { a[0].ne[0] = 256; }), p + "invalid residual");
    EXPECT_EQ(add([](Args& a, auto&) { a[5].ne[0] = 512; }), q + "C must be 4096 or 17408");
    EXPECT_EQ(add([](Args& a, auto&) { a[0].ne[0] = 256; }), q + "invalid residual");
  }
}

}  // namespace
