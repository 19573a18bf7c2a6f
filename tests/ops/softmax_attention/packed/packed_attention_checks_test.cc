// Packed attention: the entry's checks in their order with their messages,
// the kernel-shape admission of the head geometry, the tile choice and the
// launch plan. No kernel runs: every refused call fails before enqueuing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/shape_admission.h"
#include "ops/softmax_attention/dense/packed/packed_attention.h"
#include "ops/softmax_attention/dense/packed/packed_attention_plan.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;

// Breaks arguments of an otherwise accepted call and compares the text of the resulting exception,
// then checks the arithmetic that turns token count, segment and tile into a launch. Call supplies
// accepted defaults, a case's lambda edits them, and failure() reduces the outcome to a string in
// which empty means accepted. The geometry verdict also depends on the admission mode, global
// state that ExactAdmission switches for a scope; the tests rely on Structural being in force
// outside such a scope. Tile choice and plan are tested apart, so the plan cases pass their own
// tile.
constexpr float kScale = 0.11785113f;
constexpr std::uint64_t kAddress = 0x1000;

// A [72, 16, T, 1] BF16 tensor at a fake address (never read: the calls
// below fail in their checks or run nothing).
Tensor operand(std::int32_t t, std::int64_t token_stride_bytes = 2304) {
  Tensor x(kAddress, DType::BF16, {72, 16, t, 1});
  // The default 2304 is 72 * 16 * 2 bytes, one token packed tight; a larger value leaves a gap
  // after the token's heads. nb[3] must grow with nb[2] to keep spanning all t tokens.
  x.nb[2] = token_stride_bytes;
  x.nb[3] = token_stride_bytes * t;
  return x;
}

// Scope guard for the admission mode. The destructor sets Structural rather than the mode found on
// entry, so nested guards would drop out of Exact when the inner one ends.
class ExactAdmission {
 public:
  ExactAdmission() { drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact); }
  ~ExactAdmission() { drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural); }
};

// Defaults that the "valid" case expects to pass: 96 tokens in two segments of 48. All four
// tensors share one address, which matters to none of the expected messages.
struct Call {
  Tensor q = operand(96), k = operand(96), v = operand(96), out = operand(96);
  AttentionHeadGeometry geometry{72, 16, 16};
  float scale = kScale;
  std::int32_t segment = 48;
};

// Catches std::invalid_argument alone, so an exception of another type escapes and fails the test
// instead of being mistaken for a refusal.
std::string failure(const Call& c) {
  try {
    check_packed_attention_arguments(c.q, c.k, c.v, c.geometry, c.scale, c.segment, c.out);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(PackedAttentionChecks, EachFaultReportsItsMessage) {
  ExactAdmission exact;
  struct Case {
    const char* name;
    std::function<void(Call&)> fault;
    const char* message;  // after "packed_softmax_attention: "
  };
  // Several values sit just past a limit: 1/8.5 is 0.11765 against the required 0.11785, stride
  // 2302 is one element short of 2304, 2306 is long enough but not a multiple of 16, and 96 tokens
  // leave 16 over after two segments of 40.
  const Case cases[] = {
      {"valid", [](Call&) {}, ""},
      {"head dim", [](Call& c) { c.geometry.head_dim = 64; }, "unsupported head geometry"},
      {"grouped heads", [](Call& c) { c.geometry.kv_heads = 8; }, "unsupported head geometry"},
      {"zero kv heads", [](Call& c) { c.geometry.kv_heads = 0; }, "unsupported head geometry"},
      {"scale 1/8.5", [](Call& c) { c.scale = 1.0f / 8.5f; }, "scale must be 1/sqrt(72)"},
      {"scale nan", [](Call& c) { c.scale = NAN; }, "scale must be 1/sqrt(72)"},
      {"scale inf", [](Call& c) { c.scale = INFINITY; }, "scale must be 1/sqrt(72)"},
      {"T zero", [](Call& c) { c.q.ne[2] = 0; }, "T must be positive"},
      {"q dtype", [](Call& c) { c.q.dtype = DType::FP16; }, "invalid q shape"},
      {"k tokens", [](Call& c) { c.k.ne[2] = 95; }, "invalid k shape"},
      {"v batch", [](Call& c) { c.v.ne[3] = 2; }, "invalid v shape"},
      {"out heads", [](Call& c) { c.out.ne[1] = 8; }, "invalid out shape"},
      {"q element stride", [](Call& c) { c.q.nb[0] = 4; }, "invalid q strides"},
      {"k head stride", [](Call& c) { c.k.nb[1] = 160; }, "invalid k strides"},
      {"v short token stride", [](Call& c) { c.v.nb[2] = 2302; }, "invalid v strides"},
      {"q odd token stride", [](Call& c) { c.q.nb[2] = 2305; }, "invalid q strides"},
      {"k token stride off 16 bytes", [](Call& c) { c.k.nb[2] = 2306; }, "invalid k strides"},
      {"v data off 16 bytes", [](Call& c) { c.v.data = kAddress + 8; }, "v data must be 16-byte aligned"},
      {"out data off 16 bytes", [](Call& c) { c.out.data = kAddress + 2; },
       "out data must be 16-byte aligned"},
      {"k null", [](Call& c) { c.k.data = 0; }, "k data must be non-null"},
      {"out null", [](Call& c) { c.out.data = 0; }, "out data must be non-null"},
      {"out strided", [](Call& c) { c.out = operand(96, 6912); }, "out must be contiguous"},
      {"segment zero", [](Call& c) { c.segment = 0; }, "invalid uniform segment length"},
      {"segment negative", [](Call& c) { c.segment = -48; }, "invalid uniform segment length"},
      {"segment not dividing", [](Call& c) { c.segment = 40; }, "invalid uniform segment length"},
      // Several faults: the first in check order is reported.
      {"scale and dtype",
       [](Call& c) {
         // 0.125 would be right for a head dimension of 64, not 72; it is reported ahead of q's
         // dtype, so the scale check precedes the tensor checks.
         c.scale = 0.125f;
         c.q.dtype = DType::FP32;
       },
       "scale must be 1/sqrt(72)"},
      {"k shape before q null",
       [](Call& c) {
         // The expected message is the one about q, so q's pointer is tested before k's shape: the
         // shapes are not all checked first.
         c.q.data = 0;
         c.k.ne[0] = 64;
       },
       "q data must be non-null"},
      {"out shape before segment",
       [](Call& c) {
         c.out.ne[0] = 64;
         c.segment = 0;
       },
       "invalid out shape"},
  };
  for (const Case& tc : cases) {
    Call c;
    tc.fault(c);
    // The prefix is added to non-empty messages alone, since an accepted call yields a bare empty
    // string.
    const std::string expected = *tc.message ? std::string("packed_softmax_attention: ") + tc.message : "";
    EXPECT_EQ(failure(c), expected) << tc.name;
  }
}

TEST(PackedAttentionChecks, InterleavedViewsAndScaleRoundingAreAccepted) {
  ExactAdmission exact;
  Call c;
  // q, k and v interleaved per token in one projection output.
  c.q = operand(96, 6912);
  // 6912 is 3 * 2304, the room one token's q, k and v take together, so each view steps over the
  // other two.
  c.k = operand(96, 6912);
  c.v = operand(96, 6912);
  c.scale = static_cast<float>(1.0 / std::sqrt(72.0));
  EXPECT_EQ(failure(c), "");
  // The upper limit of the segment length: one segment covering all 96 tokens.
  c.segment = 96;
  EXPECT_EQ(failure(c), "");
}

// Starts without a guard because the first three calls need Structural. Six tokens in segments of
// 3, with two query heads per KV head, form a small grouped case.
TEST(PackedAttentionChecks, OtherGeometriesOnlyUnderStructuralAdmission) {
  Call c;
  c.geometry = {8, 4, 2};
  c.q = Tensor(kAddress, DType::BF16, {8, 4, 6, 1});
  c.out = c.q;
  c.k = Tensor(kAddress, DType::BF16, {8, 2, 6, 1});
  c.v = c.k;
  c.scale = static_cast<float>(1.0 / std::sqrt(8.0));
  c.segment = 3;
  EXPECT_EQ(failure(c), "");
  Call wrong_scale = c;
  wrong_scale.scale = kScale;
  EXPECT_EQ(failure(wrong_scale), "packed_softmax_attention: scale must be 1/sqrt(8)");
  Call not_grouped = c;
  // Four query heads cannot be shared evenly among 3 KV heads, which is refused even under
  // Structural.
  not_grouped.geometry = {8, 4, 3};
  EXPECT_EQ(failure(not_grouped), "packed_softmax_attention: unsupported head geometry");
  // Must stay below the other calls: c is unchanged since it was accepted, so the mode alone
  // explains the new refusal.
  ExactAdmission exact;
  EXPECT_EQ(failure(c), "packed_softmax_attention: unsupported head geometry");
}

TEST(PackedAttentionPlan, TileFollowsWeightedPaddedWork) {
  // Least padding does not decide alone: 80 fits tile 16 exactly yet expects 32. Larger tiles lose
  // when they pad too much: 65 grows to 96 with tile 32 but to 128 with tile 64. For 2147483647,
  // rounding up to a multiple of 64 gives 2^31, which no longer fits in int32.
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {1, 16},  {16, 16},  {17, 32},  {32, 32},  {33, 64},  {48, 64},   {64, 64}, {80, 32},
      {96, 32}, {100, 64}, {160, 32}, {192, 64}, {256, 64}, {1024, 64}, {65, 32}, {2147483647, 64},
  };
  for (const auto& [segment, tile] : cases) {
    EXPECT_EQ(select_packed_attention_tile(segment), tile) << "S = " << segment;
  }
}

TEST(PackedAttentionPlan, GridBlockAndSharedMemoryPerTile) {
  struct Case {
    std::int32_t t, s, tile;
    std::uint32_t grid_x, threads, shared;
    const char* kernel;
  };
  // grid_x is segments times tiles per segment, the latter rounded up: 192/96 = 2 segments of
  // 96/32 = 3 tiles give 6, and 100 tokens in one segment need 2 tiles of 64. Threads are 2 * tile
  // and shared bytes 768 * tile.
  const Case cases[] = {
      {96, 48, 64, 2, 128, 49152, "packed_attention_flash_kernel<64, 64>"},
      {192, 96, 32, 6, 64, 24576, "packed_attention_flash_kernel<32, 32>"},
      {30, 10, 16, 3, 32, 12288, "packed_attention_flash_kernel<16, 16>"},
      {100, 100, 64, 2, 128, 49152, "packed_attention_flash_kernel<64, 64>"},
      {1, 1, 16, 1, 32, 12288, "packed_attention_flash_kernel<16, 16>"},
  };
  for (const Case& c : cases) {
    const detail::PackedAttentionPlan p = detail::plan_packed_attention(c.t, c.s, c.tile, 72, 16, 16);
    EXPECT_EQ(p.launch.grid, (LaunchDim{c.grid_x, 16, 1})) << c.t << "/" << c.s;
    EXPECT_EQ(p.launch.block, (LaunchDim{c.threads, 1, 1}));
    EXPECT_EQ(p.launch.dynamic_shared_bytes, c.shared);
    // The largest request, 49152 bytes, is exactly 48 KiB, CUDA's usual default limit for shared
    // memory per block.
    EXPECT_FALSE(p.launch.raises_shared_limit);
    EXPECT_STREQ(p.launch.kernel, c.kernel);
  }
  // The kernels' fixed exponent factor: 1/sqrt(72) * log2(e) in single precision.
  EXPECT_EQ(detail::plan_packed_attention(16, 16, 16, 72, 16, 16).exp2_factor, 0.17002323f);
  // 48 lies between accepted sizes and is a multiple of 16, so a mere range or divisibility test
  // would let it through.
  for (const std::int32_t tile : {0, 8, 48, 128}) {
    try {
      detail::plan_packed_attention(64, 64, tile, 72, 16, 16);
      ADD_FAILURE() << "tile " << tile;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "packed_softmax_attention: invalid uniform tile size");
    }
  }
}

}  // namespace
}  // namespace ops
