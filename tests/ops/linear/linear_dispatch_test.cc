// ops::linear: the entry's check order, the per-format tables and guards, the
// A8/A4 choice, workspace sizing and the arena's rewind. Calls whose work
// would touch memory are captured on a stream and never run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/linear/fp8/fp8_linear.h"
#include "ops/linear/linear.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/low_precision_weights.h"
#include "ops/linear/nvfp4/nvfp4_linear.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using linear_test::captured_work;
using linear_test::fake_weight;
using linear_test::message_of;
using ops::ActivationPolicy;

// Each test gets its own stream, on which the launches are recorded by name. Because nothing
// recorded is executed, tensors and weights can carry made-up addresses, and a test compares the
// list of names to learn which path was taken.
class LinearDispatch : public ::testing::Test {
 protected:
  // Host controls are reset before the stream exists, so settings left by an earlier test cannot
  // affect its creation. A failed assertion here ends the test before its body runs on a null
  // stream.
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  // Shape admission is set through a free function and outlives the fixture object, so it is put
  // back here; otherwise a test that tightens it would change the results of those that follow.
  void TearDown() override {
    cudaStreamDestroy(stream_);
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  }
  // Derives both tensors from the weight, x as [K,T] and out as [N,T], so the shapes agree and any
  // refusal comes from a later rule. The default null arena stands for a caller without workspace.
  std::vector<std::string> run(const drelix::Weight& w, int t, ActivationPolicy policy,
                               drelix::DeviceArena* arena = nullptr) {
    const Tensor x(linear_test::kFakeX, DType::BF16, {w.k, t});
    const Tensor out(linear_test::kFakeOut, DType::BF16, {w.rows, t});
    return captured_work(stream_, [&] { ops::linear(x, w, out, policy, arena, stream_); });
  }
  cudaStream_t stream_ = nullptr;
};

// Most rows carry the fault they name plus others that are checked later, and only the earliest
// may be reported. Moving a check in the entry therefore changes a message here, even if each
// check still works on its own.
TEST_F(LinearDispatch, EntryChecksInOrderFirstFaultWins) {
  const auto q8 = fake_weight(QType::Q8_G32_FP16, 1024, 2048);
  const auto f32 = fake_weight(QType::FP32, 1024, 2048);
  struct Case {
    const char* name;
    Tensor x, out;
    // The weight is held by pointer, so q8, f32 and no_rows must stay alive until the loop ends.
    const drelix::Weight* weight;
    // Kept as an int so that 3, which is not a valid policy, can be cast in at the call.
    int policy;
    std::string message;
  };
  const Tensor x(linear_test::kFakeX, DType::BF16, {2048, 4});
  const Tensor out(linear_test::kFakeOut, DType::BF16, {1024, 4});
  Tensor out_f32 = out;
  out_f32.dtype = DType::FP32;
  Tensor x_empty = x;
  // The zero count comes with a third dimension of 2, so this tensor also breaks the [K,T] shape
  // rule. The count message has to win.
  x_empty.ne[1] = 0;
  x_empty.ne[2] = 2;
  Tensor out_empty = out;
  out_empty.ne[0] = 0;
  const Tensor x3(linear_test::kFakeX, DType::BF16, {2048, 4, 2});
  const Tensor out3(linear_test::kFakeOut, DType::BF16, {1024, 4, 2});
  const Tensor x_wrong_k(linear_test::kFakeX, DType::BF16, {2040, 4});
  Tensor out_strided = out;
  // Doubling the column stride leaves gaps between columns without changing an extent, so the
  // shape rules still pass and only contiguity fails.
  out_strided.nb[1] *= 2;
  // The base address passes the 16-byte rule elsewhere in the table, so eight bytes further on
  // fails it.
  const Tensor x_aligned8(linear_test::kFakeX + 8, DType::BF16, {2048, 4});
  drelix::Weight no_rows = q8.weight;
  no_rows.rows = 0;
  const std::vector<Case> cases = {
      {"dtype before extents", x_empty, out_f32, &q8.weight, 3, "linear: x/out must be BF16"},
      {"x count before shape", x_empty, out3, &q8.weight, 3, "linear: x dimensions must be positive"},
      {"out count", x3, out_empty, &q8.weight, 3, "linear: out dimensions must be positive"},
      {"x shape", x3, out3, &no_rows, 3, "linear: x must have shape [K,T]"},
      {"out shape", x, out3, &no_rows, 3, "linear: out must have shape [N,T]"},
      {"weight extents", x_wrong_k, out_strided, &no_rows, 3, "linear: weight n/k must be positive"},
      {"agreement", x_wrong_k, out_strided, &q8.weight, 3, "linear: expected [K,T] x [N,K] -> [N,T]"},
      {"contiguity before alignment", x_aligned8, out_strided, &q8.weight, 3,
       "linear: x/out must be contiguous"},
      {"alignment", x_aligned8, out, &f32.weight, 3, "linear: x/out must be non-null and 16-byte aligned"},
      {"policy after tensors", x, out, &f32.weight, 3, "linear: invalid compute policy"},
      {"format", x, out, &f32.weight, 1, "linear: unsupported weight qtype"},
  };
  // The last two rows use the same FP32 weight. With policy 3 the policy is reported; with policy
  // 1 the call gets through to the format check, which makes the format the last rule of the
  // table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of([&] {
                ops::linear(c.x, *c.weight, c.out, static_cast<ActivationPolicy>(c.policy), nullptr, stream_);
              }),
              c.message);
  }
  Tensor huge = x;
  // Three extents of 2^31 - 1 times K = 2048 come to about 2^104, far beyond 64 bits. The element
  // count must be multiplied with an overflow check and throw, since a wrapped product could pass
  // for a valid size.
  huge.ne[1] = huge.ne[2] = huge.ne[3] = std::numeric_limits<std::int32_t>::max();
  EXPECT_THROW(ops::linear(huge, q8.weight, out, ActivationPolicy::A16Only, nullptr, stream_),
               std::overflow_error);
  // Covers all the refusals above at once: none of them may leave work on the stream.
  EXPECT_EQ(drelix::host::pending_work(stream_), 0u);
}

// Limits belong to table rows, not to formats. Q6 refuses T = 2 at 1152x1536 but takes T = 1 at
// 248320x2048, and Q8 refuses T = 32769 at 4608x4608 but takes it at 2048x4096.
TEST_F(LinearDispatch, TablesAndRouteGuardsUnderExactAdmission) {
  linear_test::ExactAdmission exact;
  struct Case {
    QType q;
    int n, k, t;
    std::string message;  // empty: admitted
  };
  // Several rows sit on an edge. 131076 is a multiple of 4 but above the range, while 131072 is
  // its last legal value; K = 25601 is one past a listed 25600. Q4 at 1152x3456 uses a legal T =
  // 4, so the refusal can only come from the swapped shape.
  const std::vector<Case> cases = {
      {QType::BF16, 14336, 4096, 1, "bf16 linear: unsupported shape"},
      {QType::BF16, 256, 5120, 3, ""},
      {QType::Q4_G64_FP16, 1152, 3456, 4, "q4 linear: unsupported shape"},
      {QType::Q4_G64_FP16, 3456, 1152, 6, "q4 linear: T must be a multiple of 4 in [4,131072]"},
      {QType::Q5_G64_FP16, 1152, 4304, 6, "q5 linear: T must be a multiple of 4 in [4,131072]"},
      {QType::Q5_G64_FP16, 1152, 4304, 131076, "q5 linear: T must be a multiple of 4 in [4,131072]"},
      {QType::Q5_G64_FP16, 1152, 4304, 131072, ""},
      {QType::Q6_G64_FP16, 1152, 1536, 2, "q6 linear: T must be a multiple of 4 in [4,131072]"},
      {QType::Q6_G64_FP16, 248320, 2048, 1, ""},
      {QType::Q8_G32_FP16, 4608, 4608, 32769, "q8 linear: column extent exceeds 32768"},
      {QType::Q8_G32_FP16, 2048, 4096, 32769, ""},
      {QType::Q8_G32_FP16, 5120, 25600, 1, ""},
      {QType::Q8_G32_FP16, 5120, 25601, 1, "q8 linear: unsupported shape"},
      {QType::FP8, 5120, 5120, 1, "fp8 linear: unsupported shape"},
      {QType::NVFP4, 5120, 5120, 1, "nvfp4 linear: unsupported shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + "x" + std::to_string(c.k) + " T=" + std::to_string(c.t));
    const auto w = fake_weight(c.q, c.n, c.k);
    if (c.message.empty()) {
      // Comparing the whole vector also proves that exactly one launch was made.
      EXPECT_EQ(run(w.weight, c.t, ActivationPolicy::A16Only), std::vector<std::string>{"linear_reference"});
    } else {
      EXPECT_EQ(message_of([&] { run(w.weight, c.t, ActivationPolicy::A16Only); }), c.message);
    }
  }
  // The host backend's default admits unlisted shapes to the reference.
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  const auto odd = fake_weight(QType::Q8_G32_FP16, 37, 200);
  // 37x200 is in no table, so it runs only because admission is structural. The AllowA4 policy
  // changes nothing for Q8: it permits lower precision but does not demand it.
  EXPECT_EQ(run(odd.weight, 3, ActivationPolicy::AllowA4), std::vector<std::string>{"linear_reference"});
}

// Rows come in pairs on either side of a threshold. For FP8 at 34816x5120 the choice is not
// monotonic in T: one token takes A8, two to four take A16, and five take A8 again. At 14336 rows
// A8 starts at T = 12, at 16384 rows at T = 11. NVFP4 at 5120x6144 switches at 17 tokens, but at
// 5120x17408 already at 8.
TEST_F(LinearDispatch, LowPrecisionPathThresholds) {
  const std::vector<std::string> a16{"linear_reference"};
  // The order of the names counts: the quantise step writes the planes that the linear step reads,
  // so it has to be enqueued first.
  const std::vector<std::string> a8{"fp8_a8_quantize_kernel", "fp8_a8_linear_reference"};
  // The NVFP4 A4 routes quantise, then run their band's instance.
  const std::vector<std::string> a4{"nvfp4_a4_quantize_kernel", "linear_reference"};
  // The DFlash2 shapes run A16 pieces of at most 32 tokens (300 = 9 x 32 + 12).
  const std::vector<std::string> pieces(10, "linear_reference");
  // The span is an invented address range of 4 GiB. Carving from it only moves an offset, and the
  // captured kernels never touch it, so no memory of that size is needed.
  drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 32});
  struct Case {
    QType q;
    int n, k, t;
    ActivationPolicy policy;
    // Points at one of the vectors above, which therefore have to outlive the table.
    const std::vector<std::string>* path;
  };
  const auto A8 = ActivationPolicy::AllowA8;
  const auto A4 = ActivationPolicy::AllowA4;
  // The policy is a ceiling. FP8 under AllowA4 still takes its A8 path, and NVFP4 under AllowA8
  // stays on A16 because its low-precision route is A4.
  const std::vector<Case> cases = {
      {QType::FP8, 34816, 5120, 1, A8, &a8},    {QType::FP8, 34816, 5120, 2, A8, &a16},
      {QType::FP8, 34816, 5120, 4, A8, &a16},   {QType::FP8, 34816, 5120, 5, A8, &a8},
      {QType::FP8, 14336, 5120, 11, A8, &a16},  {QType::FP8, 14336, 5120, 12, A8, &a8},
      {QType::FP8, 16384, 5120, 10, A4, &a16},  {QType::FP8, 16384, 5120, 11, A4, &a8},
      {QType::FP8, 5120, 6144, 24, A8, &a16},   {QType::FP8, 5120, 17408, 25, A8, &a8},
      {QType::FP8, 248320, 5120, 64, A8, &a16}, {QType::FP8, 34816, 5120, 1, ActivationPolicy::A16Only, &a16},
      {QType::NVFP4, 14336, 5120, 3, A4, &a16}, {QType::NVFP4, 14336, 5120, 4, A4, &a4},
      {QType::NVFP4, 16384, 5120, 1, A4, &a4},  {QType::NVFP4, 16384, 5120, 1, A8, &a16},
      {QType::NVFP4, 34816, 5120, 1, A4, &a4},  {QType::NVFP4, 5120, 6144, 16, A4, &a16},
      {QType::NVFP4, 5120, 6144, 17, A4, &a4},  {QType::NVFP4, 5120, 17408, 7, A4, &a16},
      {QType::NVFP4, 5120, 17408, 8, A4, &a4},  {QType::NVFP4, 256, 5120, 300, A4, &pieces},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " " + std::to_string(c.n) + "x" +
                 std::to_string(c.k) + " T=" + std::to_string(c.t));
    const auto w = fake_weight(c.q, c.n, c.k);
    const std::uint64_t offset = arena.offset();
    EXPECT_EQ(run(w.weight, c.t, c.policy, &arena), *c.path);
    // Whichever path ran, the arena must be back where the call found it, so that one arena can
    // serve the rows in turn.
    EXPECT_EQ(arena.offset(), offset);
  }
  // Without workspace the low-precision path is refused, the A16 one is not.
  const auto fp8 = fake_weight(QType::FP8, 14336, 5120);
  // The same weight on both sides of its threshold: 11 tokens take A16 and never need the arena,
  // 12 take A8 and cannot run without it. A missing arena is refused rather than answered with a
  // silent fall back to A16.
  EXPECT_EQ(run(fp8.weight, 11, ActivationPolicy::AllowA8), a16);
  EXPECT_EQ(message_of([&] { run(fp8.weight, 12, ActivationPolicy::AllowA8); }),
            "fp8 A8 linear requires caller workspace");
  const auto nv = fake_weight(QType::NVFP4, 14336, 5120);
  EXPECT_EQ(message_of([&] { run(nv.weight, 4, ActivationPolicy::AllowA4); }),
            "nvfp4 A4 linear requires caller workspace");
  // linear_a16 never quantises.
  const Tensor x(linear_test::kFakeX, DType::BF16, {5120, 1});
  const Tensor out(linear_test::kFakeOut, DType::BF16, {34816, 1});
  const auto fp8_wide = fake_weight(QType::FP8, 34816, 5120);
  // This is the shape and T that choose A8 under AllowA8 above. The entry takes neither policy nor
  // arena, so A16 is the one path it has.
  EXPECT_EQ(captured_work(stream_, [&] { ops::linear_a16(x, fp8_wide.weight, out, stream_); }), a16);
}

TEST_F(LinearDispatch, CarvedPlanesMatchTheWorkspaceSizeAndTheArenaRewinds) {
  for (const auto& [q, n, k, t, policy] : std::vector<std::tuple<QType, int, int, int, ActivationPolicy>>{
           {QType::FP8, 14336, 5120, 12, ActivationPolicy::AllowA8},
           {QType::FP8, 34816, 5120, 1, ActivationPolicy::AllowA4},
           {QType::NVFP4, 14336, 5120, 257, ActivationPolicy::AllowA4},
           {QType::NVFP4, 5120, 6144, 17, ActivationPolicy::AllowA4}}) {
    drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 32});
    // The arena is already in use before the call. This tells a rewind to the caller's mark from a
    // reset to zero, which would discard the caller's own allocation.
    arena.allocate(256);
    const auto w = fake_weight(q, n, k);
    run(w.weight, t, policy, &arena);
    EXPECT_EQ(arena.offset(), 256u);
    // The peak shows what was carved even after the rewind. Equality means the sizing function and
    // the carving code agree to the byte, so a change to either plane layout has to be made in
    // both places.
    EXPECT_EQ(arena.peak() - 256, ops::linear_workspace(q, n, k, policy, 1, t));
  }
  // Random intervals of every low-precision row: a call at any T of the
  // interval carves no more than the interval was sized for.
  std::mt19937 rng(5);
  for (const auto& [q, policy] : std::vector<std::pair<QType, ActivationPolicy>>{
           {QType::FP8, ActivationPolicy::AllowA8}, {QType::NVFP4, ActivationPolicy::AllowA4}}) {
    std::vector<std::pair<int, int>> shapes;
    // Shapes are read from the live tables, so a row added there is covered without touching this
    // test.
    if (q == QType::FP8) {
      for (const auto* row : ops::detail::fp8_linear_shapes()) shapes.emplace_back(row->n, row->k);
    } else {
      for (const auto* row : ops::detail::nvfp4_linear_shapes()) shapes.emplace_back(row->n, row->k);
    }
    for (const auto& [n, k] : shapes) {
      const auto w = fake_weight(q, n, k);
      for (int draw = 0; draw < 20; ++draw) {
        // The upper end is drawn first, and each later draw is bounded by the ones before it, so 1
        // <= lo <= t <= hi holds for every case.
        const int hi = std::uniform_int_distribution<int>(1, 600)(rng);
        const int lo = std::uniform_int_distribution<int>(1, hi)(rng);
        const int t = std::uniform_int_distribution<int>(lo, hi)(rng);
        SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(k) + " T " + std::to_string(t) + " in [" +
                     std::to_string(lo) + "," + std::to_string(hi) + "]");
        // A fresh arena per draw makes the peak belong to this one call.
        drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 32});
        run(w.weight, t, policy, &arena);
        // The bound is not simply the need at the upper end. For FP8 at 34816x5120 in [1,4], T = 4
        // runs A16 and carves nothing, while T = 1 runs A8 and carves 5124 bytes, so the size must
        // cover the largest need inside the interval.
        EXPECT_LE(arena.peak(), ops::linear_workspace(q, n, k, policy, lo, hi));
      }
    }
  }
  // A failure after the mark (the scale plane does not fit) rewinds as well.
  const auto w = fake_weight(QType::FP8, 14336, 5120);
  // After the first 256 bytes there is room for the 12 x 5120 = 61440 code bytes, but only 8 bytes
  // remain for the 48 bytes of scales. The first plane is thus carved before the second throws.
  drelix::DeviceArena small(drelix::DeviceSpan{0x400000000000ull, 256 + 12 * 5120 + 8});
  small.allocate(256);
  EXPECT_THROW(run(w.weight, 12, ActivationPolicy::AllowA8, &small), std::bad_alloc);
  // The code plane was already carved when the exception left, so the rewind has to happen during
  // unwinding and not just on normal return.
  EXPECT_EQ(small.offset(), 256u);
}

// The low-precision launches take their planes from the caller; called
// without them they refuse before anything is enqueued.
TEST_F(LinearDispatch, LowPrecisionLaunchesRefuseAMissingWorkspace) {
  const auto fp8 = fake_weight(QType::FP8, 14336, 5120);
  const auto nvfp4 = fake_weight(QType::NVFP4, 14336, 5120);
  const Tensor x(linear_test::kFakeX, DType::BF16, {5120, 12});
  const Tensor out(linear_test::kFakeOut, DType::BF16, {14336, 12});
  EXPECT_EQ(message_of([&] {
              captured_work(stream_, [&] {
                // Calls the table row directly, past the entry and its policy choice, so the row's
                // own null check is what answers. The exception travels out through the capture to
                // the outer helper, which returns its text.
                ops::detail::fp8_linear_shapes()[0]->launch_low_precision(x, fp8.weight, out, nullptr,
                                                                          stream_);
              });
            }),
            "fp8 A8 linear requires caller workspace");
  EXPECT_EQ(message_of([&] {
              captured_work(stream_, [&] {
                ops::detail::nvfp4_linear_shapes()[0]->launch_low_precision(x, nvfp4.weight, out, nullptr,
                                                                            stream_);
              });
            }),
            "nvfp4 A4 linear requires caller workspace");
  EXPECT_EQ(drelix::host::pending_work(stream_), 0u);
}

// The first table fixes the byte counts, the second the refusals. FP8 needs T x (K + 4) bytes, one
// code per element and four scale bytes per token: 12 x 5124 = 61488. NVFP4 needs T x K/2 for
// codes plus K/16 scale bytes per token, with T rounded up to a multiple of 256.
TEST(LinearWorkspace, SizesAndRefusals) {
  const auto A16 = ActivationPolicy::A16Only, A8 = ActivationPolicy::AllowA8, A4 = ActivationPolicy::AllowA4;
  struct Case {
    QType q;
    int n, k;
    ActivationPolicy policy;
    int lo, hi;
    std::uint64_t bytes;
  };
  // Zero means no T in the interval takes a low-precision path. [1,11] at 14336 rows stops one
  // token short of A8, and [2,4] at 34816 rows lies in its A16 gap. From 256 to 257 tokens the
  // NVFP4 scale plane doubles from 256 x 320 to 512 x 320 bytes, while the codes grow by a single
  // token.
  const std::vector<Case> cases = {
      {QType::FP8, 14336, 5120, A8, 1, 11, 0},
      {QType::FP8, 14336, 5120, A8, 1, 12, 61488},
      {QType::FP8, 34816, 5120, A8, 2, 4, 0},
      {QType::FP8, 34816, 5120, A8, 1, 1, 5124},
      {QType::FP8, 248320, 5120, A4, 1, 4096, 0},
      {QType::FP8, 14336, 5120, A16, 1, 100, 0},
      {QType::NVFP4, 14336, 5120, A4, 1, 3, 0},
      {QType::NVFP4, 14336, 5120, A4, 1, 4, 4 * 2560 + 256 * 320},
      {QType::NVFP4, 34816, 5120, A4, 1, 1, 2560 + 256 * 320},
      {QType::NVFP4, 14336, 5120, A4, 1, 256, 256 * 2560 + 256 * 320},
      {QType::NVFP4, 14336, 5120, A4, 1, 257, 257 * 2560 + 512 * 320},
      {QType::NVFP4, 5120, 6144, A4, 1, 17, 17 * 3072 + 256 * 384},
      {QType::NVFP4, 5120, 17408, A4, 1, 8, 8 * 8704 + 256 * 1088},
      {QType::NVFP4, 16384, 5120, A8, 1, 64, 0},
      {QType::NVFP4, 256, 5120, A4, 1, 64, 0},
      {QType::BF16, 14336, 5120, A4, 1, 4096, 0},
      {QType::Q8_G32_FP16, 248320, 5120, A8, 1, 32768, 0},
      {QType::Q6_G64_FP16, 1152, 1536, A16, 8, 16, 0},
      {QType::Q4_G64_FP16, 3456, 1152, A16, 4, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + "x" + std::to_string(c.k) + " [" + std::to_string(c.lo) + "," +
                 std::to_string(c.hi) + "]");
    EXPECT_EQ(ops::linear_workspace(c.q, c.n, c.k, c.policy, c.lo, c.hi), c.bytes);
  }
  // Exact admission starts after the size table, so it governs only the refusals, where unlisted
  // shapes have to be turned down.
  linear_test::ExactAdmission exact;
  // The first call is wrong in policy, shape and interval, and must report the policy. For Q6 and
  // Q4 the lower ends 8 and 4 are legal, so it is the upper ends 18 and 10, not multiples of 4,
  // that cause the refusal. The two detail calls show that the format functions check policy and
  // interval themselves.
  const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
      {[&] { ops::linear_workspace(QType::Q8_G32_FP16, 1, 1, static_cast<ActivationPolicy>(3), 0, 0); },
       "linear: invalid compute policy"},
      {[&] { ops::linear_workspace(QType::Q8_G32_FP16, 1024, 2048, A16, 0, 4); },
       "linear workspace: invalid token interval"},
      {[&] { ops::linear_workspace(QType::FP8, 14336, 5120, A16, 5, 4); },
       "linear workspace: invalid token interval"},
      {[&] { ops::linear_workspace(QType::INT32, 1024, 2048, A16, 1, 4); },
       "linear workspace: unsupported weight qtype"},
      {[&] { ops::linear_workspace(QType::Q6_G64_FP16, 1152, 1536, A16, 8, 18); },
       "q6 linear: T must be a multiple of 4 in [4,131072]"},
      {[&] { ops::linear_workspace(QType::Q4_G64_FP16, 3456, 1152, A16, 4, 10); },
       "q4 linear: T must be a multiple of 4 in [4,131072]"},
      {[&] { ops::linear_workspace(QType::Q8_G32_FP16, 1000, 2048, A16, 1, 4); },
       "q8 linear: unsupported shape"},
      {[&] { ops::linear_workspace(QType::FP8, 1000, 5120, A16, 1, 4); }, "fp8 linear: unsupported shape"},
      {[&] { ops::detail::fp8_linear_workspace(1000, 5120, static_cast<ActivationPolicy>(3), 1, 4); },
       "fp8 linear: unsupported policy"},
      {[&] { ops::linear_workspace(QType::NVFP4, 1024, 5120, A8, 1, 4); }, "nvfp4 linear: unsupported shape"},
      {[&] { ops::detail::nvfp4_linear_workspace(256, 5120, A16, 0, 4); },
       "nvfp4 linear workspace: invalid token interval"},
  };
  for (const auto& [call, message] : refusals) EXPECT_EQ(message_of(call), message);
}

TEST(LowPrecisionWeights, ChecksGeometryAndPlanes) {
  auto nv = fake_weight(QType::NVFP4, 4096, 5120);
  const auto g = ops::detail::check_nvfp4_weight(nv.weight, "nvfp4 linear");
  // Codes take half a byte per element and the scales start right behind them, at 10485760 bytes.
  EXPECT_EQ(g.scale_offset, 4096u * 5120 / 2);
  drelix::Weight shifted = nv.weight;
  // Both planes are still present and the sizes are unchanged, but the scales no longer start
  // where the codes end, so the check has to compare the addresses themselves.
  shifted.scales += 16;
  EXPECT_EQ(message_of([&] { ops::detail::check_nvfp4_weight(shifted, "nvfp4 linear"); }),
            "nvfp4 linear: invalid NVFP4 plane geometry");
  drelix::Weight rows1000 = nv.weight;
  rows1000.rows = 1000;
  // The zero divisor is a second fault, used to show the order. 1000 leaves 104 when divided by
  // 128, and this shape rule must be reported before the divisor is looked at.
  rows1000.activation_divisor = 0.0f;
  EXPECT_EQ(message_of([&] { ops::detail::check_nvfp4_weight(rows1000, "op"); }),
            "op: NVFP4 requires N%128=0 and K%64=0");
  // Each function spoils a single field. The NaN entry matters because a plain comparison such as
  // "less than or equal to zero" is false for NaN and would let it pass.
  for (auto mutate : std::vector<void (*)(drelix::Weight&)>{
           [](drelix::Weight& w) { w.activation_divisor = 0.0f; },
           [](drelix::Weight& w) { w.weight_divisor = std::nanf(""); },
           [](drelix::Weight& w) { w.payload_bytes -= 1; }, [](drelix::Weight& w) { w.group_size = 32; }}) {
    // A new copy per round keeps the faults from piling up, so each one has to be caught by
    // itself.
    drelix::Weight broken = nv.weight;
    mutate(broken);
    EXPECT_EQ(message_of([&] { ops::detail::check_nvfp4_weight(broken, "op"); }), "op: invalid NVFP4 weight");
  }
  const auto n14336 = fake_weight(QType::NVFP4, 14336, 5120);
  const auto g2 = ops::detail::check_nvfp4_weight(n14336.weight, "op");
  EXPECT_EQ(g2.code_bytes, 14336u * 5120 / 2);
  // One scale byte serves 16 elements. The total on the next line holds four bytes beyond the two
  // planes.
  EXPECT_EQ(g2.scale_bytes, 14336u * 5120 / 16);
  EXPECT_EQ(g2.total_bytes, g2.code_bytes + g2.scale_bytes + 4);

  auto fp8 = fake_weight(QType::FP8, 5120, 6144);
  // FP8 stores one byte per element followed by a two-byte scale per row: 31457280 code bytes,
  // then 10240 scale bytes.
  const auto f = ops::detail::check_fp8_weight(fp8.weight, "fp8 linear");
  EXPECT_EQ(f.code_bytes, 5120u * 6144);
  EXPECT_EQ(f.scale_offset, 5120u * 6144);
  EXPECT_EQ(f.scale_bytes, 2u * 5120);
  EXPECT_EQ(f.total_bytes, 5120u * 6144 + 2 * 5120);
  drelix::Weight padded = fp8.weight;
  // The stored width has to equal K = 6144; 128 columns of padding are refused rather than skipped
  // over.
  padded.padded_shape[1] = 6272;
  EXPECT_EQ(message_of([&] { ops::detail::check_fp8_weight(padded, "fp8 linear"); }),
            "fp8 linear: invalid FP8 weight");
  drelix::Weight moved = fp8.weight;
  moved.scales += 256;
  EXPECT_EQ(message_of([&] { ops::detail::check_fp8_weight(moved, "x"); }), "x: invalid FP8 plane geometry");
  drelix::Weight none = fp8.weight;
  // The other fields still describe K = 6144, yet the message is about the shape, so positivity is
  // tested before the fields are compared with each other.
  none.k = 0;
  EXPECT_EQ(message_of([&] { ops::detail::check_fp8_weight(none, "x"); }), "x: FP8 shape must be positive");
  drelix::Weight huge = fp8.weight;
  // The product stays just under 2^62 and fits in 64 bits, so this is not an overflow case.
  huge.rows = huge.k = std::numeric_limits<std::int32_t>::max();
  EXPECT_THROW(ops::detail::check_fp8_weight(huge, "x"), std::invalid_argument);  // fields no longer agree

  EXPECT_EQ(message_of([] { ops::detail::fp8_a8_plane_bytes(0, 16); }),
            "fp8 A8 workspace: T must be positive");
  // Two tokens at the largest 64-bit K cannot be multiplied without wrapping, and the function
  // must throw instead of returning a small size.
  EXPECT_EQ(
      message_of([] { ops::detail::nvfp4_a4_plane_bytes(2, std::numeric_limits<std::uint64_t>::max()); }),
      "nvfp4 A4 workspace size overflow");
  drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 30});
  // A single token still gets scales for 256: 256 x 5120 / 16 = 81920 bytes. The codes take 5120 /
  // 2 = 2560 bytes, and the scales follow them with no gap.
  const auto ws = ops::detail::allocate_nvfp4_a4_workspace(arena, 1, 5120);
  EXPECT_EQ(ws.scale_bytes, 81920u);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(ws.scales) - reinterpret_cast<std::uint64_t>(ws.codes), 2560u);
  // 5100 does not divide by 16, so the scales of a token would not be a whole number of bytes.
  EXPECT_EQ(message_of([&] { ops::detail::allocate_nvfp4_a4_workspace(arena, 1, 5100); }),
            "nvfp4 A4 workspace: invalid K");
}

}  // namespace
