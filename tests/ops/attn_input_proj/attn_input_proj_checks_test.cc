// ops::attn_input_proj: the check order of the three forms (several faults,
// the first wins), the A8/A4 thresholds, workspace sizes and the arena's
// rewind. Calls are captured on a stream and never run.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/attn_input_proj/attn_input_proj.h"
#include "ops/linear/linear_test_support.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;
using linear_test::captured_work;
using linear_test::fake_weight;
using linear_test::message_of;
using ops::ActivationPolicy;

constexpr auto A16 = ActivationPolicy::A16Only;
constexpr auto A8 = ActivationPolicy::AllowA8;
constexpr auto A4 = ActivationPolicy::AllowA4;
// Addresses are made up and must never be dereferenced; the op only gets to validate and record
// them.
constexpr std::uint64_t kPlanes = 0x300000000000ull;

// Planes [rows, T] at distinct fake addresses.
Tensor plane(int index, int rows, int t) {
  // Indices are 4 GiB apart, far more than the largest plane used here, so planes with different
  // indices do not overlap.
  return Tensor(kPlanes + (static_cast<std::uint64_t>(index) << 32), DType::BF16, {rows, t});
}

// Gives each test a fresh non-blocking stream and reset host controls.
class AttnInputChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    // Admission is global state, so it is put back to Structural for whichever test runs next.
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  }
  // Single parent of the wide profile (or the Q8 one).
  std::vector<std::string> run_single(const Weight& w, int t, ActivationPolicy policy,
                                      drelix::DeviceArena* arena = nullptr) {
    const bool q8 = w.qtype == QType::Q8_G32_FP16;
    // The widths must add up to the parent's rows: 2 * 6144 + 2 * 1024 = 14336 for the wide
    // profile and 2 * 4096 + 2 * 512 = 9216 for Q8. A weight of another shape needs its own
    // planes.
    const int x = q8 ? 2048 : 5120, q = q8 ? 4096 : 6144, kv = q8 ? 512 : 1024;
    return captured_work(stream_, [&] {
      ops::attn_input_proj(plane(0, x, t), w, plane(1, q, t), plane(2, q, t), plane(3, kv, t),
                           plane(4, kv, t), policy, arena, stream_);
    });
  }
  cudaStream_t stream_ = nullptr;
};

// Most cases change one thing in a valid call. Those that test the order carry a second, later
// fault that must stay unreported.
TEST_F(AttnInputChecks, SingleParentChecksInOrder) {
  linear_test::ExactAdmission exact;
  const auto bf16 = fake_weight(QType::BF16, 14336, 5120);
  // 5120 rows match no single parent, whereas the 6144 rows of the next weight would suit the
  // query/key/value form.
  const auto fp8_odd = fake_weight(QType::FP8, 5120, 5120);
  const auto nvfp4_odd = fake_weight(QType::NVFP4, 6144, 5120);
  const auto q4 = fake_weight(QType::Q4_G64_FP16, 14336, 5120);
  const auto q8 = fake_weight(QType::Q8_G32_FP16, 9216, 2048);
  Weight bf16_misaligned = bf16.weight;
  bf16_misaligned.qdata += 8;
  Weight q8_high = q8.weight;
  // A Q8 parent must come without a high plane, so a nonzero size alone has to be refused.
  q8_high.high_bytes = 16;
  const Tensor x = plane(0, 5120, 3), q = plane(1, 6144, 3), g = plane(2, 6144, 3), k = plane(3, 1024, 3),
               v = plane(4, 1024, 3);
  Tensor x_none = x;
  x_none.ne[1] = 0;
  // Same address and shape as q, but neighbouring columns stay 12288 elements apart instead of
  // 6144, so only the stride check can refuse it.
  const Tensor q_strided = Tensor(kPlanes + (1ull << 32), DType::BF16, {12288, 3}).slice(0, 0, 6144);
  // The planes come before the weight here, while the op takes the weight right after x.
  struct Case {
    const char* name;
    Tensor x, q, gate, k, v;
    Weight w;
    ActivationPolicy policy;
    const char* message;
  };
  // Second faults: the policy case also has T = 0, the T case a strided q, the misaligned q a
  // one-row gate, and the gate case a k of 6144 rows. Q4 is measured against the Q8 profile, so an
  // x of 5120 fails before the weight is looked at. The last case needs T = 5, because at T = 4
  // FP8 stays on the A16 route and would not ask for an arena.
  const std::vector<Case> cases = {
      {"policy first", x_none, q, g, k, v, bf16.weight, static_cast<ActivationPolicy>(3),
       "attn_input_proj: invalid compute policy"},
      {"T before planes", x_none, q_strided, g, k, v, bf16.weight, A16,
       "attn_input_proj: T must be positive"},
      {"q4 takes the Q8 profile", x, q, g, k, v, q4.weight, A16, "attn_input_proj: invalid x"},
      {"q strided", x, q_strided, g, k, v, bf16.weight, A16, "attn_input_proj: invalid q"},
      {"q misaligned", x, Tensor(kPlanes + (1ull << 32) + 8, DType::BF16, {6144, 3}), plane(2, 1, 3), k, v,
       bf16.weight, A16, "attn_input_proj: invalid q"},
      {"gate before k", x, q, plane(2, 1024, 3), plane(3, 6144, 3), v, bf16.weight, A16,
       "attn_input_proj: invalid gate"},
      {"v", x, q, g, k, plane(4, 1024, 2), bf16.weight, A16, "attn_input_proj: invalid v"},
      {"bf16 weight", x, q, g, k, v, bf16_misaligned, A16,
       "attn_input_proj: invalid query/key/gate/value weight"},
      {"fp8 shape", x, q, g, k, v, fp8_odd.weight, A8, "fp8 attn_input_proj: unsupported weight shape"},
      {"nvfp4 shape", x, q, g, k, v, nvfp4_odd.weight, A4, "nvfp4 attn_input_proj: unsupported weight shape"},
      {"q8 high plane", plane(0, 2048, 3), plane(1, 4096, 3), plane(2, 4096, 3), plane(3, 512, 3),
       plane(4, 512, 3), q8_high, A16, "attn_input_proj: invalid query/key/gate/value weight"},
      {"fp8 A8 without workspace", plane(0, 5120, 5), plane(1, 6144, 5), plane(2, 6144, 5), plane(3, 1024, 5),
       plane(4, 1024, 5), fake_weight(QType::FP8, 14336, 5120).weight, A8,
       "fp8 A8 attn_input_proj requires caller workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of([&] {
                captured_work(stream_, [&] {
                  // No arena is passed, so a case that expects another message also shows that its
                  // check precedes the one for workspace.
                  ops::attn_input_proj(c.x, c.w, c.q, c.gate, c.k, c.v, c.policy, nullptr, stream_);
                });
              }),
              c.message);
  }
  // BF16 under AllowA4 takes its own route and needs no workspace.
  EXPECT_EQ(run_single(bf16.weight, 300, A4), std::vector<std::string>{"attn_input_reference"});
}

// The paired form reads query and key from one parent and gate and value from another, each with
// 6144 + 1024 = 7168 rows. The query/key/value form uses one parent of 4096 + 2 * 1024 = 6144 rows
// and has no gate.
TEST_F(AttnInputChecks, PairedAndQueryKeyValueForms) {
  linear_test::ExactAdmission exact;
  const auto q4 = fake_weight(QType::Q4_G64_FP16, 7168, 5120);
  const auto q5 = fake_weight(QType::Q5_G64_FP16, 7168, 5120);
  const auto nvfp4 = fake_weight(QType::NVFP4, 6144, 5120);
  const auto q8 = fake_weight(QType::Q8_G32_FP16, 6144, 2048);
  const Tensor x = plane(0, 5120, 2), q = plane(1, 6144, 2), g = plane(2, 6144, 2), k = plane(3, 1024, 2),
               v = plane(4, 1024, 2);
  auto paired = [&](const Weight& a, const Weight& b) {
    return captured_work(stream_, [&] { ops::attn_input_proj(x, a, b, q, g, k, v, stream_); });
  };
  // Two kernels, one for each parent.
  EXPECT_EQ(paired(q4.weight, q5.weight),
            (std::vector<std::string>{"attn_input_reference", "attn_input_reference"}));
  // The formats are tied to their positions: Q4 for the first parent, Q5 for the second. Using
  // either twice fails on the parent that has the wrong one.
  EXPECT_EQ(message_of([&] { paired(q5.weight, q5.weight); }), "attn_input_proj: invalid query/key weight");
  EXPECT_EQ(message_of([&] { paired(q4.weight, q4.weight); }), "attn_input_proj: invalid gate/value weight");

  auto qkv = [&](const Tensor& xt, const Weight& w) {
    return captured_work(stream_, [&] {
      ops::attn_input_proj(xt, w, plane(1, 4096, 2), plane(3, 1024, 2), plane(4, 1024, 2), stream_);
    });
  };
  // The width of x steers the message. 4096 fits neither profile and is reported as Q8 even with
  // an NVFP4 weight; 2048 fits the Q8 profile, so the NVFP4 weight is at fault; 5120 fits the
  // NVFP4 profile, so a Q8 weight is invalid.
  EXPECT_EQ(message_of([&] { qkv(plane(0, 4096, 2), nvfp4.weight); }),
            "attn_input_proj: unsupported Q8 Q/K/V profile");
  EXPECT_EQ(message_of([&] { qkv(plane(0, 2048, 2), nvfp4.weight); }),
            "attn_input_proj: unsupported NVFP4 Q/K/V profile");
  EXPECT_EQ(message_of([&] { qkv(plane(0, 5120, 2), q8.weight); }),
            "attn_input_proj: invalid query/key/value weight");
  EXPECT_EQ(qkv(plane(0, 5120, 2), nvfp4.weight), std::vector<std::string>{"attn_input_reference"});
  EXPECT_EQ(qkv(plane(0, 2048, 2), q8.weight), std::vector<std::string>{"attn_input_reference"});
}

// FP8 quantizes its activations from T = 5 under both A8 and A4. NVFP4 does so from T = 4 and only
// under A4; under A8 it stays on the A16 route at any T tried here.
TEST_F(AttnInputChecks, ThresholdsCarvedScratchAndRewind) {
  const std::vector<std::string> a16{"attn_input_reference"};
  const std::vector<std::string> a8{"fp8_a8_quantize_kernel", "fp8_a8_attn_input_reference"};
  const std::vector<std::string> a4{"nvfp4_a4_quantize_kernel", "nvfp4_a4_attn_input_reference"};
  struct Case {
    QType q;
    ActivationPolicy policy;
    int t;
    std::vector<std::string> work;
  };
  for (const Case& c : std::vector<Case>{{QType::FP8, A8, 4, a16},
                                         {QType::FP8, A8, 5, a8},
                                         {QType::FP8, A4, 5, a8},
                                         {QType::FP8, A16, 50, a16},
                                         {QType::NVFP4, A8, 100, a16},
                                         {QType::NVFP4, A4, 3, a16},
                                         {QType::NVFP4, A4, 4, a4},
                                         {QType::NVFP4, A4, 300, a4}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " T " + std::to_string(c.t));
    drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 32});
    // A nonzero starting offset distinguishes a rewind to the caller's mark from a reset to zero.
    arena.allocate(256);
    const auto w = fake_weight(c.q, 14336, 5120);
    EXPECT_EQ(run_single(w.weight, c.t, c.policy, &arena), c.work);
    EXPECT_EQ(arena.offset(), 256u);
    // The scratch really carved must equal what the sizing function promises; otherwise a caller
    // who reserves by that function would run short or waste memory.
    EXPECT_EQ(arena.peak() - 256, ops::attn_input_proj_workspace(c.q, 14336, 5120, c.policy, 1, c.t));
  }
  const auto w = fake_weight(QType::NVFP4, 14336, 5120);
  // Past the first 256 bytes there is room for the 4 * 2560 = 10240 bytes of the per-token part
  // and 8 more, but the call needs 10240 + 320 * 256 = 92160.
  drelix::DeviceArena small(drelix::DeviceSpan{0x400000000000ull, 256 + 4 * 2560 + 8});
  small.allocate(256);
  EXPECT_THROW(run_single(w.weight, 4, A4, &small), std::bad_alloc);
  // The rewind has to happen on the exception path too, or a failed call would keep part of the
  // arena.
  EXPECT_EQ(small.offset(), 256u);
}

// The last two arguments are the smallest and largest token count, and the size must cover the
// largest.
TEST(AttnInputWorkspace, SizesAndRefusals) {
  linear_test::ExactAdmission exact;
  EXPECT_EQ(ops::attn_input_proj_workspace(QType::FP8, 14336, 5120, A8, 1, 4), 0u);
  // One byte for each of the 5120 inputs plus 4 more bytes per token; a single token fewer needs
  // nothing.
  EXPECT_EQ(ops::attn_input_proj_workspace(QType::FP8, 14336, 5120, A8, 1, 5), 5124u * 5);
  EXPECT_EQ(ops::attn_input_proj_workspace(QType::NVFP4, 14336, 5120, A4, 1, 4), 2560u * 4 + 320 * 256);
  EXPECT_EQ(ops::attn_input_proj_workspace(QType::NVFP4, 14336, 5120, A4, 4, 256), 2560u * 256 + 320 * 256);
  // The second term grows in steps of 256 tokens: 4 and 256 tokens both count as 256, and 300
  // counts as 512.
  EXPECT_EQ(ops::attn_input_proj_workspace(QType::NVFP4, 14336, 5120, A4, 4, 300), 2560u * 300 + 320 * 512);
  // These formats have no quantized route, so AllowA4 costs no scratch even at 4096 tokens.
  EXPECT_EQ(ops::attn_input_proj_workspace(QType::BF16, 14336, 5120, A4, 1, 4096), 0u);
  EXPECT_EQ(ops::attn_input_proj_workspace(QType::Q8_G32_FP16, 9216, 2048, A4, 1, 4096), 0u);
  struct Refusal {
    QType q;
    int n, k;
    ActivationPolicy policy;
    int lo, hi;
    const char* message;
  };
  // Token counts must start at 1 or more and may not run backwards, as 0..1 and 3..2 do. The Q8
  // and NVFP4 shapes of 6144 rows belong to the query/key/value form, and the Q4 one to the paired
  // form; sizing covers the single-parent form alone.
  for (const Refusal& c : std::vector<Refusal>{
           {QType::BF16, 14336, 5120, static_cast<ActivationPolicy>(3), 1, 1,
            "attn_input_proj: invalid compute policy"},
           {QType::BF16, 14336, 5120, A16, 0, 1, "attn_input_proj workspace: invalid token interval"},
           {QType::FP8, 14336, 5120, A8, 3, 2, "attn_input_proj workspace: invalid token interval"},
           {QType::Q8_G32_FP16, 6144, 2048, A16, 1, 2, "attn_input_proj workspace: unsupported Q8 profile"},
           {QType::BF16, 9216, 2048, A16, 1, 2, "attn_input_proj workspace: unsupported BF16 profile"},
           {QType::NVFP4, 6144, 5120, A4, 1, 2, "attn_input_proj workspace: unsupported NVFP4 profile"},
           {QType::FP8, 6144, 5120, A8, 1, 2, "attn_input_proj workspace: unsupported FP8 profile"},
           {QType::Q4_G64_FP16, 7168, 5120, A16, 1, 2, "attn_input_proj workspace: unsupported parent qtype"},
       }) {
    EXPECT_EQ(message_of([&] { ops::attn_input_proj_workspace(c.q, c.n, c.k, c.policy, c.lo, c.hi); }),
              c.message);
  }
}

}  // namespace
