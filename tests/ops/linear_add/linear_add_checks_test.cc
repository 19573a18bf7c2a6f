// ops::linear_add: the entry's check order (several faults, the first wins),
// the listed shapes under exact admission, the A8/A4 thresholds, workspace
// sizes and the arena's rewind. Calls are captured on a stream and never run.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/linear/linear_test_support.h"
#include "ops/linear_add/linear_add.h"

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

// The policy is an upper limit, not a choice of path: FP8 under AllowA4 still takes its A8 path,
// and NVFP4 under AllowA8 stays on A16 because its low-precision path is A4.
constexpr auto A16 = ActivationPolicy::A16Only;
constexpr auto A8 = ActivationPolicy::AllowA8;
constexpr auto A4 = ActivationPolicy::AllowA4;

class LinearAddChecks : public ::testing::Test {
 protected:
  // Controls are reset before the stream exists, so that settings from an earlier test do not
  // reach this one.
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    // Admission is a global setting that outlives the fixture, so it is put back to Structural for
    // whichever test runs next.
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  }
  std::vector<std::string> run(const Tensor& x, const drelix::Weight& w, const Tensor& r,
                               ActivationPolicy policy, drelix::DeviceArena* arena = nullptr) {
    // Returns the names of the work the call enqueued, in order. The tensors carry made-up
    // addresses, so the work must be captured and not executed.
    return captured_work(stream_, [&] { ops::linear_add(x, w, r, policy, arena, stream_); });
  }
  // Builds x and the residual from the weight's own K and rows, so shapes always agree and only T,
  // policy and arena decide the outcome.
  std::vector<std::string> run(const drelix::Weight& w, int t, ActivationPolicy policy,
                               drelix::DeviceArena* arena = nullptr) {
    return run(Tensor(kFakeX, DType::BF16, {w.k, t}), w, Tensor(kFakeOut, DType::BF16, {w.rows, t}), policy,
               arena);
  }
  cudaStream_t stream_ = nullptr;
};

TEST_F(LinearAddChecks, EntryChecksInOrderFirstFaultWins) {
  // Restricts shapes to the listed ones; without it the odd shapes below would not be refused for
  // their shape.
  linear_test::ExactAdmission exact;
  const auto bf16 = fake_weight(QType::BF16, 5120, 6144);
  const auto bf16_odd = fake_weight(QType::BF16, 640, 256);
  const auto q4_odd = fake_weight(QType::Q4_G64_FP16, 640, 256);
  const auto q5_odd = fake_weight(QType::Q5_G64_FP16, 640, 256);
  const auto q8 = fake_weight(QType::Q8_G32_FP16, 2048, 4096);
  const auto q8_odd = fake_weight(QType::Q8_G32_FP16, 640, 256);
  // 4064 is 127 whole groups of 32, so the group size alone does not rule it out; the case expects
  // the row-split message and not the shape one.
  const auto q8_padded = fake_weight(QType::Q8_G32_FP16, 2048, 4064);
  const auto q6 = fake_weight(QType::Q6_G64_FP16, 5120, 6144);
  const auto f32 = fake_weight(QType::FP32, 5120, 6144);
  const auto nvfp4_odd = fake_weight(QType::NVFP4, 1024, 6144);
  const auto nvfp4 = fake_weight(QType::NVFP4, 5120, 17408);
  const auto fp8_odd = fake_weight(QType::FP8, 5120, 5120);
  const auto fp8 = fake_weight(QType::FP8, 5120, 17408);
  auto bad_policy = static_cast<ActivationPolicy>(3);
  // The tensor is built with one token and its extent overwritten afterwards, so the zero reaches
  // linear_add without passing through the constructor.
  Tensor no_tokens(kFakeX, DType::BF16, {6144, 1});
  no_tokens.ne[1] = 0;
  const Tensor x(kFakeX, DType::BF16, {6144, 2}), r(kFakeOut, DType::BF16, {5120, 2});
  const Tensor x_f32(kFakeX, DType::FP32, {6144, 2}), r_short(kFakeOut, DType::BF16, {5120, 1});
  // One BF16 element further on: still aligned for its type but no longer to 16 bytes, which is
  // what the alignment checks need.
  const Tensor x_misaligned(kFakeX + 2, DType::BF16, {6144, 2});
  // Both addresses are off by 2 bytes and the shapes match the 640 x 256 weights, so a case using
  // them has a shape fault and an alignment fault at once.
  const Tensor x_small(kFakeX + 2, DType::BF16, {256, 2}), r_small(kFakeOut + 2, DType::BF16, {640, 2});
  // x ends one byte into residual_out; then exactly where it begins.
  const Tensor r_overlap(kFakeX + 6144 * 2 * 2 - 2, DType::BF16, {5120, 2});
  // w points at the weights declared above, which must therefore outlive the table.
  struct Case {
    const char* name;
    Tensor x;
    const drelix::Weight* w;
    Tensor r;
    ActivationPolicy policy;
    const char* message;
  };
  // Rows with several faults pin the order, since the expected text names only the first. The
  // first row has a bad policy, zero tokens and a residual of another T, and must report the
  // policy; the second drops the bad policy and must report T. After these general checks come
  // format and shape, then alignment, and the missing workspace last. A check moved earlier in
  // linear_add changes the message of the row that combines it with another fault.
  const std::vector<Case> cases = {
      {"policy before T", no_tokens, &bf16.weight, r_short, bad_policy, "linear_add: invalid compute policy"},
      {"T before x", no_tokens, &bf16.weight, r_short, A16, "linear_add: T must be positive"},
      {"x before residual", x_f32, &bf16.weight, r_short, A16, "linear_add: invalid x"},
      {"residual T", x, &bf16.weight, r_short, A16, "linear_add: invalid residual_out"},
      {"overlap", x, &bf16.weight, r_overlap, A16, "linear_add: x and residual_out must not overlap"},
      {"bf16 shape before alignment", x_small, &bf16_odd.weight, r_small, A16,
       "linear_add: unsupported BF16 shape"},
      {"bf16 alignment", x_misaligned, &bf16.weight, r, A16,
       "linear_add: BF16 requires 16-byte x/residual/weight alignment"},
      {"q4 route before alignment", x_small, &q4_odd.weight, r_small, A16,
       "q4 linear_add: unsupported shape or token extent"},
      {"q5 shape before alignment", x_small, &q5_odd.weight, r_small, A16,
       "linear_add: unsupported Q5 shape"},
      {"q8 shape before alignment", x_small, &q8_odd.weight, r_small, A16,
       "linear_add: unsupported Q8 shape"},
      {"q8 padded K", Tensor(kFakeX, DType::BF16, {4064, 2}), &q8_padded.weight,
       Tensor(kFakeOut, DType::BF16, {2048, 2}), A16, "linear_add: weight must be Q8_G32_FP16 row-split"},
      {"q8 alignment", Tensor(kFakeX + 2, DType::BF16, {4096, 2}), &q8.weight,
       Tensor(kFakeOut, DType::BF16, {2048, 2}), A16,
       "linear_add: Q8 requires 16-byte x/residual/code/scale alignment"},
      {"q6", x, &q6.weight, r, A16, "linear_add: unsupported weight format"},
      {"fp32", x, &f32.weight, r, A16, "linear_add: unsupported weight format"},
      {"nvfp4 shape", x, &nvfp4_odd.weight, Tensor(kFakeOut, DType::BF16, {1024, 2}), A4,
       "nvfp4 linear_add: unsupported weight shape"},
      {"fp8 shape", Tensor(kFakeX, DType::BF16, {5120, 2}), &fp8_odd.weight, r, A8,
       "fp8 linear_add: unsupported weight shape"},
      {"fp8 alignment", Tensor(kFakeX + 2, DType::BF16, {17408, 2}), &fp8.weight, r, A8,
       "linear_add: FP8 requires 16-byte x/residual alignment"},
      {"fp8 A8 without workspace", Tensor(kFakeX, DType::BF16, {17408, 25}), &fp8.weight,
       Tensor(kFakeOut, DType::BF16, {5120, 25}), A8, "fp8 A8 linear_add requires caller workspace"},
      {"nvfp4 A4 without workspace", Tensor(kFakeX, DType::BF16, {17408, 8}), &nvfp4.weight,
       Tensor(kFakeOut, DType::BF16, {5120, 8}), A4, "nvfp4 A4 linear_add requires caller workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No arena is passed, so the two workspace rows are otherwise valid calls that fail only when
    // scratch is needed.
    EXPECT_EQ(message_of([&] { run(c.x, *c.w, c.r, c.policy); }), c.message);
  }
  // Ranges that touch are allowed.
  const Tensor r_touching(kFakeX + 6144 * 2 * 2, DType::BF16, {5120, 2});
  // x covers 6144 * 2 tokens * 2 bytes = 24576 bytes and the residual starts exactly there. The
  // ranges are half-open, so the call goes through and enqueues one kernel.
  EXPECT_EQ(run(x, bf16.weight, r_touching, A16).size(), 1u);
}

TEST_F(LinearAddChecks, LowPrecisionThresholdsPickThePath) {
  struct Case {
    QType q;
    int k;
    ActivationPolicy policy;
    int t;
    std::vector<std::string> work;
  };
  // The FP8 units' and NVFP4 bands' instances (the band references of the
  // linear family); NVFP4 A4 quantises first.
  const std::vector<std::string> fp8_a16{"linear_reference"};
  const std::vector<std::string> fp8_a8{"fp8_a8_quantize_kernel", "fp8_a8_linear_reference"};
  const std::vector<std::string> nvfp4_a16{"linear_reference"};
  const std::vector<std::string> a4{"nvfp4_a4_quantize_kernel", "linear_reference"};
  // Neighbouring T values fix the first token count of each low-precision path: FP8 at 22 for K
  // 6144 and 25 for K 17408, NVFP4 at 17 and 8. The A16 row at T 300 and the NVFP4 row under A8 at
  // T 500 show that a large T alone does not switch the path.
  const std::vector<Case> cases = {
      {QType::FP8, 6144, A8, 21, fp8_a16},   {QType::FP8, 6144, A8, 22, fp8_a8},
      {QType::FP8, 17408, A4, 24, fp8_a16},  {QType::FP8, 17408, A4, 25, fp8_a8},
      {QType::FP8, 6144, A16, 300, fp8_a16}, {QType::NVFP4, 6144, A4, 16, nvfp4_a16},
      {QType::NVFP4, 6144, A4, 17, a4},      {QType::NVFP4, 17408, A4, 7, nvfp4_a16},
      {QType::NVFP4, 17408, A4, 8, a4},      {QType::NVFP4, 17408, A8, 500, nvfp4_a16},
      {QType::NVFP4, 6144, A4, 1024, a4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " K " + std::to_string(c.k) + " T " +
                 std::to_string(c.t));
    // The span is only an address range for carving offsets; nothing reads or writes it, as the
    // calls are captured. Each case gets a fresh one.
    drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 32});
    const auto w = fake_weight(c.q, 5120, c.k);
    const std::vector<std::string> work = run(w.weight, c.t, c.policy, &arena);
    ASSERT_FALSE(work.empty());
    EXPECT_EQ(work, c.work);
  }
}

TEST_F(LinearAddChecks, CarvedScratchMatchesTheWorkspaceAndTheArenaRewinds) {
  for (const auto& [q, k, t, policy] :
       std::vector<std::tuple<QType, int, int, ActivationPolicy>>{{QType::FP8, 6144, 22, A8},
                                                                  {QType::FP8, 17408, 40, A4},
                                                                  {QType::NVFP4, 6144, 17, A4},
                                                                  {QType::NVFP4, 17408, 300, A4},
                                                                  {QType::BF16, 6144, 30, A4}}) {
    drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 32});
    // Something is allocated first so that the rewind has a nonzero mark to return to; an arena
    // simply reset to 0 would fail the offset check.
    arena.allocate(256);
    const auto w = fake_weight(q, 5120, k);
    run(w.weight, t, policy, &arena);
    EXPECT_EQ(arena.offset(), 256u);
    // The peak survives the rewind, so it shows what the call carved beyond the first 256 bytes.
    // It must equal the size callers are told to reserve, neither more nor less. For BF16 both
    // sides are 0.
    EXPECT_EQ(arena.peak() - 256, ops::linear_add_workspace(q, 5120, k, policy, 1, t));
  }
  // The scale plane does not fit: the throw after the mark rewinds too.
  const auto w = fake_weight(QType::FP8, 5120, 6144);
  // The codes take 22 * 6144 = 135168 bytes, a multiple of 256, so no padding follows. That leaves
  // 8 bytes for 22 FP32 scales, which need 88, and the second allocation throws.
  drelix::DeviceArena small(drelix::DeviceSpan{0x400000000000ull, 256 + 22 * 6144 + 8});
  small.allocate(256);
  EXPECT_THROW(run(w.weight, 22, A8, &small), std::bad_alloc);
  EXPECT_EQ(small.offset(), 256u);
}

TEST(LinearAddWorkspace, SizesAndRefusals) {
  linear_test::ExactAdmission exact;
  // The interval's largest T decides: up to 21 tokens FP8 stays on A16 and needs nothing.
  EXPECT_EQ(ops::linear_add_workspace(QType::FP8, 5120, 6144, A8, 1, 21), 0u);
  // 22 * 6144 = 135168 bytes of codes plus 22 * 4 = 88 bytes of scales.
  EXPECT_EQ(ops::linear_add_workspace(QType::FP8, 5120, 6144, A8, 1, 22), 135256u);
  EXPECT_EQ(ops::linear_add_workspace(QType::FP8, 5120, 17408, A4, 25, 25), 25u * 17408 + 100);
  EXPECT_EQ(ops::linear_add_workspace(QType::FP8, 5120, 17408, A16, 1, 1000), 0u);
  EXPECT_EQ(ops::linear_add_workspace(QType::NVFP4, 5120, 6144, A16, 1, 1000), 0u);
  // A4 codes are packed two to a byte, 6144 / 2 = 3072 per token, with one scale byte per 16
  // features, 6144 / 16 = 384. The scale plane is sized for 256 tokens although T is 17.
  EXPECT_EQ(ops::linear_add_workspace(QType::NVFP4, 5120, 6144, A4, 1, 17), 17u * 3072 + 256 * 384);
  // Here T 300 takes a scale plane of 512 tokens, while the codes still count the 300 real ones.
  EXPECT_EQ(ops::linear_add_workspace(QType::NVFP4, 5120, 17408, A4, 8, 300), 300u * 8704 + 512u * 1088);
  for (const auto& [q, n, k] : std::vector<std::tuple<QType, int, int>>{{QType::BF16, 5120, 6144},
                                                                        {QType::Q4_G64_FP16, 5120, 6144},
                                                                        {QType::Q5_G64_FP16, 5120, 17408},
                                                                        {QType::Q8_G32_FP16, 2048, 4096},
                                                                        {QType::Q8_G32_FP16, 5120, 17408}}) {
    // These formats have no low-precision path, so even AllowA4 at a large T asks for no scratch.
    EXPECT_EQ(ops::linear_add_workspace(q, n, k, A4, 1, 4096), 0u);
  }
  // lo and hi are the token interval, both ends included.
  struct Refusal {
    QType q;
    int n, k;
    ActivationPolicy policy;
    int lo, hi;
    const char* message;
  };
  const auto bad_policy = static_cast<ActivationPolicy>(3);
  // The first row also has an empty interval, so policy is checked before the interval. An
  // interval is refused when it is reversed (5 to 4) or starts at 0. Some shape messages differ
  // from those of linear_add itself: a Q5 shape reads "linear_add: unsupported Q5 shape" there, so
  // the two sets of texts cannot be shared.
  for (const Refusal& c : std::vector<Refusal>{
           {QType::FP8, 5120, 6144, bad_policy, 0, 0, "linear_add: invalid compute policy"},
           {QType::FP8, 5120, 6144, A8, 5, 4, "linear_add workspace: invalid token interval"},
           {QType::BF16, 5120, 6144, A16, 0, 4, "linear_add workspace: invalid token interval"},
           {QType::BF16, 5120, 5120, A16, 1, 4, "bf16 linear_add: unsupported exact problem"},
           {QType::Q4_G64_FP16, 2048, 6144, A16, 1, 4, "q4 linear_add: unsupported shape or token extent"},
           {QType::Q5_G64_FP16, 2048, 6144, A16, 1, 4,
            "q5 linear_add: exact problem or column count is not admitted"},
           {QType::Q8_G32_FP16, 2048, 2048, A16, 1, 4,
            "q8 linear_add: exact problem or column count is not admitted"},
           {QType::NVFP4, 2048, 6144, A4, 1, 4, "linear_add workspace: unsupported NVFP4 profile"},
           {QType::FP8, 5120, 5120, A8, 1, 4, "linear_add workspace: unsupported FP8 profile"},
           {QType::Q6_G64_FP16, 5120, 6144, A16, 1, 4, "linear_add workspace: unsupported weight format"},
       }) {
    EXPECT_EQ(message_of([&] { ops::linear_add_workspace(c.q, c.n, c.k, c.policy, c.lo, c.hi); }), c.message);
  }
}

}  // namespace

namespace {

// Every route that carves scratch (the A8 and A4 activation planes) refuses
// a missing workspace before anything is enqueued.
TEST_F(LinearAddChecks, ScratchRoutesRefuseAMissingWorkspaceBeforeEnqueuing) {
  struct Case {
    QType q;
    int k, t;
    ActivationPolicy policy;
    const char* message;
  };
  // Two rows sit on the first T of their path, 22 and 17, and two far above it, so the refusal is
  // checked in more than one token band.
  for (const Case& c : {Case{QType::FP8, 6144, 22, A8, "fp8 A8 linear_add requires caller workspace"},
                        {QType::FP8, 17408, 300, A4, "fp8 A8 linear_add requires caller workspace"},
                        {QType::NVFP4, 6144, 17, A4, "nvfp4 A4 linear_add requires caller workspace"},
                        {QType::NVFP4, 17408, 1100, A4, "nvfp4 A4 linear_add requires caller workspace"}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " K " + std::to_string(c.k) + " T " +
                 std::to_string(c.t));
    const auto w = fake_weight(c.q, 5120, c.k);
    EXPECT_EQ(message_of([&] { run(w.weight, c.t, c.policy, nullptr); }), c.message);
    // The throw leaves run without a return value, so the captured list is read separately. An
    // entry here would mean the quantise kernel was enqueued before the workspace was checked.
    EXPECT_TRUE(linear_test::last_captured_work().empty());
  }
}

}  // namespace
