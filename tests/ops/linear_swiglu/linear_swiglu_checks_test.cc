// ops::linear_swiglu: the entry's check order (several faults, the first
// wins), the profiles and format admission under exact admission, the route
// bands, workspace sizes and the arena's rewind. Calls are captured on a
// stream and never run.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/linear/linear_test_support.h"
#include "ops/linear_swiglu/linear_swiglu.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::captured_work;
using linear_test::fake_weight;
using linear_test::kFakeOut;
using linear_test::kFakeX;
using linear_test::message_of;
using ops::ActivationPolicy;

constexpr auto A16 = ActivationPolicy::A16Only;
constexpr auto A8 = ActivationPolicy::AllowA8;
constexpr auto A4 = ActivationPolicy::AllowA4;

// Fixture around one live stream: SetUp makes it, run() passes it to linear_swiglu and returns the
// names of the work enqueued there, and TearDown destroys it. Tensors and weights carry fake
// addresses, which is enough because the captured work is not executed; a test here can check
// names, messages and arena use, but not results.
class LinearSwiGluChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    // A fatal failure in SetUp makes gtest skip the test body, so run() is not reached with
    // stream_ still null, which CUDA would take as the default stream.
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    // Admission is set through a free function and not per stream, so it is put back here;
    // otherwise a test that changed it could alter which shapes the next one accepts.
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  }
  // Takes the tensors as given, so a case can pass shapes, types or addresses that disagree with
  // the weight. An exception from the entry passes through to the caller.
  std::vector<std::string> run(const Tensor& x, const drelix::Weight& w, const Tensor& out,
                               ActivationPolicy policy, drelix::DeviceArena* arena = nullptr) {
    return captured_work(stream_, [&] { ops::linear_swiglu(x, w, out, policy, arena, stream_); });
  }
  // Builds matching BF16 tensors from the weight. The output has half the weight's rows because
  // gate and up rows are multiplied pairwise: for 34816 x 5120 and t = 3, x is {5120, 3} and out
  // is {17408, 3}.
  std::vector<std::string> run(const drelix::Weight& w, int t, ActivationPolicy policy,
                               drelix::DeviceArena* arena = nullptr) {
    return run(Tensor(kFakeX, DType::BF16, {w.k, t}), w, Tensor(kFakeOut, DType::BF16, {w.rows / 2, t}),
               policy, arena);
  }
  cudaStream_t stream_ = nullptr;
};

// Several cases carry two faults and expect the message of the earlier check, which pins the
// order: policy, types, shape, contiguity, address alignment, weight format, then code and scale
// alignment. Moving a check in the entry changes which message comes out and fails here.
TEST_F(LinearSwiGluChecks, EntryChecksInOrderFirstFaultWins) {
  linear_test::ExactAdmission exact;
  const auto q8_a = fake_weight(QType::Q8_G32_FP16, 34816, 5120);
  const auto q8_b = fake_weight(QType::Q8_G32_FP16, 12288, 2048);
  const auto q4_a = fake_weight(QType::Q4_G64_FP16, 34816, 5120);
  const auto q4_b = fake_weight(QType::Q4_G64_FP16, 12288, 2048);
  const auto fp8_a = fake_weight(QType::FP8, 34816, 5120);
  const auto fp8_b = fake_weight(QType::FP8, 12288, 2048);
  const auto q5_a = fake_weight(QType::Q5_G64_FP16, 34816, 5120);
  // Its tensors below, 256 in and 512 out, agree with 1024 x 256, so the refusal comes from the
  // shape not being listed and not from a mismatch.
  const auto odd = fake_weight(QType::Q8_G32_FP16, 1024, 256);
  // Edited copies leave q8_a, q4_a and q8_b intact for the other cases. The same 8-byte shift is
  // applied to a Q8 and a Q4 scale plane because the two formats are expected to react
  // differently.
  drelix::Weight q8_scales8 = q8_a.weight;
  q8_scales8.scales += 8;
  drelix::Weight q4_scales8 = q4_a.weight;
  q4_scales8.scales += 8;
  drelix::Weight q8_high = q8_b.weight;
  q8_high.high_bytes = 64;
  const auto bad_policy = static_cast<ActivationPolicy>(3);
  const Tensor xa(kFakeX, DType::BF16, {5120, 3}), outa(kFakeOut, DType::BF16, {17408, 3});
  const Tensor xb(kFakeX, DType::BF16, {2048, 3}), outb(kFakeOut, DType::BF16, {6144, 3});
  // The zero token count is written into the field after construction, so the entry sees an
  // otherwise valid tensor with T = 0.
  Tensor xa_none = xa;
  xa_none.ne[1] = 0;
  const Tensor x_f32(kFakeX, DType::FP32, {5120, 3});
  // The slice keeps 5120 of 10240 values per token. Its shape therefore fits the weight while each
  // token is followed by a gap of 5120 elements, so the shape check passes and the contiguity
  // check has to catch it.
  const Tensor x_strided = Tensor(kFakeX, DType::BF16, {10240, 3}).slice(0, 0, 5120);
  struct Case {
    const char* name;
    Tensor x;
    // Points at weights declared above in this test, which outlive the table; this lets one weight
    // serve many cases.
    const drelix::Weight* w;
    Tensor out;
    ActivationPolicy policy;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"policy before types", x_f32, &q8_a.weight, outa, bad_policy, "linear_swiglu: invalid compute policy"},
      {"types before shape", x_f32, &q8_a.weight, outb, A16, "linear_swiglu: x/out must be BF16"},
      {"no profile", xa, &q8_a.weight, Tensor(kFakeOut, DType::BF16, {6144, 3}), A16,
       "linear_swiglu: invalid tensor shape"},
      {"T", xa_none, &q8_a.weight, outa, A16, "linear_swiglu: invalid tensor shape"},
      {"unlisted shape", Tensor(kFakeX, DType::BF16, {256, 3}), &odd.weight,
       Tensor(kFakeOut, DType::BF16, {512, 3}), A16, "linear_swiglu: invalid tensor shape"},
      {"contiguity before alignment", x_strided, &q8_a.weight, Tensor(kFakeOut + 2, DType::BF16, {17408, 3}),
       A16, "linear_swiglu: x/out must be contiguous"},
      {"alignment before format", Tensor(kFakeX + 2, DType::BF16, {5120, 3}), &q5_a.weight, outa, A16,
       "linear_swiglu: x/out must be non-null and 16-byte aligned"},
      {"q5", xa, &q5_a.weight, outa, A16, "linear_swiglu: unsupported weight"},
      {"q4 profile B", xb, &q4_b.weight, outb, A16, "linear_swiglu: unsupported weight"},
      {"fp8 profile B", xb, &fp8_b.weight, outb, A8, "linear_swiglu: unsupported weight"},
      {"q8 high plane", xb, &q8_high, outb, A16, "linear_swiglu: unsupported weight"},
      {"q8 scales 8-byte aligned", xa, &q8_scales8, outa, A16,
       "linear_swiglu: required code/scale alignment is missing"},
      {"fp8 A8 without workspace", xa, &fp8_a.weight, outa, A8,
       "fp8 A8 linear_swiglu requires caller workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the full text, since several different faults share an exception type and the
    // message alone shows which check fired first.
    EXPECT_EQ(message_of([&] { run(c.x, *c.w, c.out, c.policy); }), c.message);
  }
  // Counterparts to the refusals. Q8 is accepted at 12288 x 2048, so the Q4 and FP8 refusals at
  // that shape are about the format, and the high-plane refusal is about high_bytes. Q4 accepts
  // the shifted scales that Q8 refuses.
  EXPECT_EQ(run(xb, q8_b.weight, outb, A16), std::vector<std::string>{"linear_swiglu_reference"});
  EXPECT_EQ(run(xa, q4_scales8, outa, A16), std::vector<std::string>{"linear_swiglu_reference"});
}

// Checks three things per case: the work enqueued, the arena offset afterwards, and the peak use
// against linear_swiglu_workspace. The token counts sit at or near band edges, such as NVFP4 under
// AllowA4 at 4, 5, 255 and 256.
TEST_F(LinearSwiGluChecks, RouteBandsPickThePath) {
  const std::vector<std::string> fused{"linear_swiglu_reference"};
  const std::vector<std::string> scratch{"linear_swiglu_scratch_reference"};
  // The listed Q4 problem: the BF16 projection, then silu_mul of its halves.
  const std::vector<std::string> q4_scratch{"linear_reference", "silu_and_mul_dim0_split_kernel"};
  // FP8 takes this pair at T = 1 and from T = 3 when A8 is allowed, but T = 2 stays on the fused
  // route, so the band has a hole that the cases cover.
  const std::vector<std::string> a8{"fp8_a8_quantize_kernel", "fp8_a8_linear_swiglu_reference"};
  // The NVFP4 units: decode, small T, and after the quantiser the A4 MMA or
  // the TMA GEMM.
  const std::vector<std::string> nv_gemv{"nvfp4_swiglu_gemv_reference"};
  const std::vector<std::string> nv_simt{"nvfp4_swiglu_simt_reference"};
  const std::vector<std::string> nv_sliced_k{"nvfp4_swiglu_sliced_k_reference"};
  const std::vector<std::string> nv_a4{"nvfp4_a4_quantize_kernel", "nvfp4_swiglu_a4_mma_reference"};
  const std::vector<std::string> nv_tma{"nvfp4_a4_quantize_kernel", "nvfp4_tma_swiglu_reference"};
  // NVFP4's generic route: the plain linear's band, then silu_mul on the
  // strided halves.
  const std::vector<std::string> nvfp4_generic{"linear_reference", "silu_and_mul_dim0_split_kernel"};
  struct Case {
    QType q;
    ActivationPolicy policy;
    int t;
    std::vector<std::string> work;
  };
  const std::vector<Case> cases = {
      {QType::FP8, A8, 1, a8},
      {QType::FP8, A4, 2, fused},
      {QType::FP8, A8, 3, a8},
      {QType::FP8, A16, 3, fused},
      {QType::NVFP4, A16, 1, nv_gemv},
      {QType::NVFP4, A4, 1, nv_gemv},
      {QType::NVFP4, A16, 2, nv_simt},
      {QType::NVFP4, A8, 3, nv_sliced_k},
      {QType::NVFP4, A8, 16, nv_sliced_k},
      {QType::NVFP4, A8, 17, nvfp4_generic},
      {QType::NVFP4, A4, 2, nv_simt},
      {QType::NVFP4, A4, 4, nv_sliced_k},
      {QType::NVFP4, A4, 5, nv_a4},
      {QType::NVFP4, A4, 255, nv_a4},
      {QType::NVFP4, A4, 256, nv_tma},
      {QType::Q4_G64_FP16, A4, 32, fused},
      {QType::Q4_G64_FP16, A16, 33, q4_scratch},
      {QType::Q4_G64_FP16, A16, 129, {fused[0], fused[0]}},  // 128-token prefix, one-token tail
      {QType::Q4_G64_FP16, A16, 169, q4_scratch},
      {QType::Q8_G32_FP16, A4, 300, fused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " T " + std::to_string(c.t));
    // A 16 GiB span at a fake address: large enough for the cases here, and usable because the
    // arena just hands out addresses within it.
    drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 34});
    // Stands for memory the caller already holds. With a non-zero start, a route that reset the
    // arena to 0 instead of rewinding to its own mark would be caught.
    arena.allocate(256);
    const auto w = fake_weight(c.q, 34816, 5120);
    EXPECT_EQ(run(w.weight, c.t, c.policy, &arena), c.work);
    EXPECT_EQ(arena.offset(), 256u);
    // The reported size must equal real use exactly, not just bound it. With FP8, AllowA8 and T =
    // 3 the peak is 256 + 15372, and the 256 held beforehand is taken off.
    EXPECT_EQ(arena.peak() - 256, ops::linear_swiglu_workspace(c.q, 34816, 5120, c.policy, c.t, c.t));
  }
  // A throw after the mark (the scale plane does not fit) rewinds as well.
  const auto w = fake_weight(QType::NVFP4, 34816, 5120);
  // Room for the 256 held bytes, the A4 codes of five tokens (5 x 2560 = 12800) and 8 more. The
  // codes fit, but the scales need 5 x 320 = 1600 bytes, so the second allocation is the one that
  // throws.
  drelix::DeviceArena small(drelix::DeviceSpan{0x400000000000ull, 256 + 5 * 2560 + 8});
  small.allocate(256);
  EXPECT_THROW(run(w.weight, 5, A4, &small), std::bad_alloc);
  EXPECT_EQ(small.offset(), 256u);
}

// The size query takes a token interval and must return the largest need of any count in it, so
// one allocation serves the whole interval.
TEST(LinearSwiGluWorkspace, SizesAndRefusals) {
  linear_test::ExactAdmission exact;
  struct Size {
    QType q;
    ActivationPolicy policy;
    int lo, hi;
    // Worked sizes: A8 needs 5120 code bytes and a 4-byte scale per token, so 3 tokens take 15372.
    // The BF16 projection needs 34816 x 2 = 69632 bytes per token, so 200 tokens take 13926400. A4
    // needs 2560 + 320 per token, with scales padded to 256-token tiles once the count reaches
    // 256, so 300 tokens pay for 512.
    std::uint64_t bytes;
  };
  for (const Size& c : std::vector<Size>{
           {QType::FP8, A8, 2, 2, 0},
           {QType::FP8, A8, 1, 1, 5124},
           {QType::FP8, A8, 2, 3, 15372},
           {QType::FP8, A16, 1, 100, 0},
           {QType::NVFP4, A4, 1, 4, 0},
           {QType::NVFP4, A8, 1, 16, 0},
           {QType::NVFP4, A16, 1, 17, 69632u * 17},
           {QType::NVFP4, A4, 5, 300, 300u * 2560 + 512u * 320},
           {QType::Q4_G64_FP16, A16, 1, 32, 0},
           {QType::Q4_G64_FP16, A16, 1, 200, 13926400},
           {QType::Q4_G64_FP16, A16, 641, 1000, 0},
           {QType::Q8_G32_FP16, A4, 1, 5000, 0},
       }) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " [" + std::to_string(c.lo) + ", " +
                 std::to_string(c.hi) + "]");
    EXPECT_EQ(ops::linear_swiglu_workspace(c.q, 34816, 5120, c.policy, c.lo, c.hi), c.bytes);
  }
  // The smaller Q8 problem is fused as well and needs no scratch.
  EXPECT_EQ(ops::linear_swiglu_workspace(QType::Q8_G32_FP16, 12288, 2048, A16, 1, 64), 0u);
  struct Refusal {
    QType q;
    int n, k;
    ActivationPolicy policy;
    int lo, hi;
    const char* message;
  };
  // The first case also has an empty interval, so it shows the policy is checked before the
  // interval. An odd row count such as 34815 cannot be cut into gate and up halves, and 34816 x
  // 2048 mixes the rows of one listed problem with the columns of the other.
  for (const Refusal& c : std::vector<Refusal>{
           {QType::FP8, 34816, 5120, static_cast<ActivationPolicy>(3), 0, 0,
            "linear_swiglu: invalid compute policy"},
           {QType::Q8_G32_FP16, 34815, 5120, A16, 1, 2,
            "linear_swiglu workspace: invalid profile or token interval"},
           {QType::Q8_G32_FP16, 34816, 5120, A16, 0, 2,
            "linear_swiglu workspace: invalid profile or token interval"},
           {QType::Q8_G32_FP16, 34816, 2048, A16, 1, 2,
            "Q8 LinearSwiGLU: exact problem or column count is not admitted"},
           {QType::Q4_G64_FP16, 12288, 2048, A16, 1, 2,
            "q4 linear_swiglu: exact problem or column count is not admitted"},
           {QType::NVFP4, 12288, 2048, A4, 1, 2, "linear_swiglu workspace: unsupported weight format"},
           {QType::FP8, 12288, 2048, A8, 1, 2, "linear_swiglu workspace: unsupported weight format"},
           {QType::Q6_G64_FP16, 34816, 5120, A16, 1, 2, "linear_swiglu workspace: unsupported weight format"},
       }) {
    EXPECT_EQ(message_of([&] { ops::linear_swiglu_workspace(c.q, c.n, c.k, c.policy, c.lo, c.hi); }),
              c.message);
  }
}

}  // namespace

namespace {

// Every route that carves scratch (A8 and A4 activation planes, the BF16
// projection of the scratch schedules) refuses a missing workspace before
// anything is enqueued.
TEST_F(LinearSwiGluChecks, ScratchRoutesRefuseAMissingWorkspaceBeforeEnqueuing) {
  struct Case {
    QType q;
    int t;
    ActivationPolicy policy;
  };
  for (const Case& c : {Case{QType::FP8, 1, A8},
                        {QType::FP8, 3, A4},
                        {QType::NVFP4, 5, A4},
                        {QType::NVFP4, 1024, A4},
                        {QType::NVFP4, 17, A8},
                        {QType::Q4_G64_FP16, 33, A16},
                        {QType::Q4_G64_FP16, 600, A4}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " T " + std::to_string(c.t));
    const auto w = fake_weight(c.q, 34816, 5120);
    EXPECT_THROW(run(w.weight, c.t, c.policy, nullptr), std::invalid_argument);
    // run() has thrown and returned no list, so the record of the last capture is read to show
    // that nothing was enqueued before the refusal.
    EXPECT_TRUE(linear_test::last_captured_work().empty());
  }
}

}  // namespace
