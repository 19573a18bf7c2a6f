// ops::gdn_input_proj (plain forms): the check order (several faults, the
// first wins), the A8/A4 choices, workspace sizes, the arena's rewind, the
// overlap bound, and host results against a float64 computation.
#include "ops/gdn_input_proj/gdn_input_proj.h"

#include <gtest/gtest.h>

#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/linear/linear_test_support.h"
#include "ops/linear_add/fused_oracle.h"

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
constexpr std::uint64_t kPlanes = 0x300000000000ull;

Tensor plane(int index, int rows, int t) {
  return Tensor(kPlanes + (static_cast<std::uint64_t>(index) << 32), DType::BF16, {rows, t});
}

class GdnInputProj : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&device_.stream, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    cudaStreamSynchronize(device_.stream);
    cudaStreamDestroy(device_.stream);
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  }
  std::vector<std::string> run(const Tensor& x, const Weight& w, const Tensor& qkv, const Tensor& z,
                               ActivationPolicy policy, drelix::DeviceArena* arena = nullptr) {
    return captured_work(device_.stream, [&] { ops::gdn_input_proj(x, w, qkv, z, policy, arena, device_); });
  }
  drelix::ExecutionDevice device_;
};

TEST_F(GdnInputProj, ChecksInOrderFirstFaultWins) {
  linear_test::ExactAdmission exact;
  const auto nvfp4 = fake_weight(QType::NVFP4, 16384, 5120);
  const auto nvfp4_odd = fake_weight(QType::NVFP4, 14336, 5120);
  const auto fp8_odd = fake_weight(QType::FP8, 14336, 5120);
  const auto q4 = fake_weight(QType::Q4_G64_FP16, 12288, 2048);
  const Tensor x = plane(0, 5120, 3), qkv = plane(1, 10240, 3), z = plane(2, 6144, 3);
  Tensor x_none = x;
  x_none.ne[1] = 0;
  const Tensor z_on_x(kPlanes + 5120 * 2 * 2, DType::BF16, {6144, 3});
  struct Case {
    const char* name;
    Tensor x, qkv, z;
    Weight w;
    ActivationPolicy policy;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"policy first", x_none, qkv, z, nvfp4.weight, static_cast<ActivationPolicy>(3),
            "gdn_input_proj: invalid compute policy"},
           {"T before planes", x_none, plane(1, 1, 1), z, nvfp4.weight, A16,
            "gdn_input_proj: T must be positive"},
           {"x", plane(0, 2048, 3), qkv, z, nvfp4.weight, A16, "gdn_input_proj: invalid x"},
           {"qkv before z", x, plane(1, 8192, 3), plane(2, 1, 3), nvfp4.weight, A16,
            "gdn_input_proj: invalid qkv"},
           {"z", x, qkv, plane(2, 6144, 2), nvfp4.weight, A16, "gdn_input_proj: invalid z"},
           {"overlap before weight", x, qkv, z_on_x, nvfp4_odd.weight, A16,
            "gdn_input_proj: x, qkv, and z must not overlap"},
           {"nvfp4 shape", x, qkv, z, nvfp4_odd.weight, A4, "nvfp4 gdn_input_proj: unsupported weight shape"},
           {"fp8 shape", x, qkv, z, fp8_odd.weight, A8, "fp8 gdn_input_proj: unsupported weight shape"},
           {"q4 takes the Q8 profile", plane(0, 2048, 3), plane(1, 8192, 3), plane(2, 4096, 3), q4.weight,
            A16, "gdn_input_proj: invalid query/key/value/z weight"},
           {"fp8 A8 without workspace", plane(0, 5120, 8), plane(1, 10240, 8), plane(2, 6144, 8),
            fake_weight(QType::FP8, 16384, 5120).weight, A8,
            "fp8 A8 gdn_input_proj requires caller workspace"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of([&] { run(c.x, c.w, c.qkv, c.z, c.policy); }), c.message);
  }
  const auto qk = fake_weight(QType::Q4_G64_FP16, 4096, 5120);
  const auto vz = fake_weight(QType::Q5_G64_FP16, 12288, 5120);
  auto paired = [&](const Weight& a, const Weight& b) {
    return captured_work(device_.stream, [&] { ops::gdn_input_proj(x, a, b, qkv, z, device_); });
  };
  EXPECT_EQ(paired(qk.weight, vz.weight),
            (std::vector<std::string>{"gdn_input_reference", "gdn_input_reference"}));
  EXPECT_EQ(message_of([&] { paired(vz.weight, vz.weight); }), "gdn_input_proj: invalid qk weight");
  EXPECT_EQ(message_of([&] { paired(qk.weight, fake_weight(QType::Q4_G64_FP16, 12288, 5120).weight); }),
            "gdn_input_proj: invalid value/z weight");
}

TEST_F(GdnInputProj, LowPrecisionChoicesCarveTheSizedWorkspace) {
  const std::vector<std::string> a16{"gdn_input_reference"};
  const std::vector<std::string> a8{"fp8_a8_quantize_kernel", "fp8_a8_gdn_input_reference"};
  const std::vector<std::string> a4{"nvfp4_a4_quantize_kernel", "nvfp4_a4_gdn_input_reference"};
  struct Case {
    QType q;
    ActivationPolicy policy;
    int t;
    std::vector<std::string> work;
  };
  for (const Case& c : std::vector<Case>{{QType::FP8, A8, 7, a16},
                                         {QType::FP8, A4, 8, a8},
                                         {QType::NVFP4, A8, 300, a16},
                                         {QType::NVFP4, A4, 1, a4},
                                         {QType::NVFP4, A4, 257, a4}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " T " + std::to_string(c.t));
    drelix::DeviceArena arena(drelix::DeviceSpan{0x400000000000ull, 1ull << 32});
    arena.allocate(256);
    const auto w = fake_weight(c.q, 16384, 5120);
    EXPECT_EQ(run(plane(0, 5120, c.t), w.weight, plane(1, 10240, c.t), plane(2, 6144, c.t), c.policy, &arena),
              c.work);
    EXPECT_EQ(arena.offset(), 256u);
    EXPECT_EQ(arena.peak() - 256, ops::gdn_input_proj_workspace(c.q, 16384, 5120, c.policy, 1, c.t));
  }
  const auto w = fake_weight(QType::FP8, 16384, 5120);
  drelix::DeviceArena small(drelix::DeviceSpan{0x400000000000ull, 256 + 8 * 5120 + 8});
  small.allocate(256);
  EXPECT_THROW(run(plane(0, 5120, 8), w.weight, plane(1, 10240, 8), plane(2, 6144, 8), A8, &small),
               std::bad_alloc);
  EXPECT_EQ(small.offset(), 256u);
}

TEST(GdnInputProjWorkspace, SizesRefusalsAndOverlapBound) {
  linear_test::ExactAdmission exact;
  EXPECT_EQ(ops::gdn_input_proj_workspace(QType::FP8, 16384, 5120, A8, 1, 7), 0u);
  EXPECT_EQ(ops::gdn_input_proj_workspace(QType::FP8, 16384, 5120, A8, 1, 8), 40992u);
  EXPECT_EQ(ops::gdn_input_proj_workspace(QType::NVFP4, 16384, 5120, A4, 1, 1), 84480u);
  EXPECT_EQ(ops::gdn_input_proj_workspace(QType::NVFP4, 16384, 5120, A4, 1, 257), 2560u * 257 + 320 * 512);
  EXPECT_EQ(ops::gdn_input_proj_workspace(QType::NVFP4, 16384, 5120, A8, 1, 4096), 0u);
  EXPECT_EQ(ops::gdn_input_proj_workspace(QType::Q8_G32_FP16, 12288, 2048, A4, 1, 4096), 0u);
  struct Refusal {
    QType q;
    int n, k;
    ActivationPolicy policy;
    int lo, hi;
    const char* message;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {QType::FP8, 16384, 5120, static_cast<ActivationPolicy>(3), 0, 0,
            "gdn_input_proj: invalid compute policy"},
           {QType::FP8, 16384, 5120, A8, 2, 1, "gdn_input_proj workspace: invalid token interval"},
           {QType::NVFP4, 14336, 5120, A4, 1, 2, "gdn_input_proj workspace: unsupported NVFP4 profile"},
           {QType::FP8, 16384, 2048, A8, 1, 2, "gdn_input_proj workspace: unsupported FP8 profile"},
           {QType::Q8_G32_FP16, 12288, 5120, A16, 1, 2,
            "gdn_input_proj workspace: unsupported parent profile"},
           {QType::Q4_G64_FP16, 4096, 5120, A16, 1, 2,
            "gdn_input_proj workspace: unsupported parent profile"},
       }) {
    EXPECT_EQ(message_of([&] { ops::gdn_input_proj_workspace(c.q, c.n, c.k, c.policy, c.lo, c.hi); }),
              c.message);
  }
  const Tensor a(kPlanes, DType::BF16, {64, 2}), b(kPlanes + 256, DType::BF16, {8});
  EXPECT_FALSE(ops::workspace_overlap_bound(a, b));
  EXPECT_TRUE(ops::workspace_overlap_bound(a, a));
  EXPECT_TRUE(ops::workspace_overlap_bound(a, Tensor(kPlanes + 254, DType::BF16, {8})));
}

// The tiny model: hidden 256; query and key 128 channels each, value and z 256.
constexpr int kHidden = 256, kChannels = 512, kZ = 256;

TEST_F(GdnInputProj, HostResultsMatchFloat64) {
  std::mt19937 rng(23);
  struct Case {
    QType q;
    ActivationPolicy policy;
    int t;
    bool a4;
  };
  for (const Case& c : std::vector<Case>{{QType::Q8_G32_FP16, A4, 3, false},
                                         {QType::FP8, A8, 2, false},
                                         {QType::NVFP4, A8, 4, false},
                                         {QType::NVFP4, A4, 3, true}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " T " + std::to_string(c.t));
    auto w = linear_test::random_weight(c.q, kChannels + kZ, kHidden, rng);
    const std::vector<std::uint16_t> x =
        fused_test::random_bf16(static_cast<std::size_t>(kHidden) * c.t, rng);
    std::vector<std::uint16_t> qkv(static_cast<std::size_t>(kChannels) * c.t),
        z(static_cast<std::size_t>(kZ) * c.t);
    drelix::DeviceArena arena(1 << 20);
    ops::gdn_input_proj(
        Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {kHidden, c.t}), w->weight,
        Tensor(reinterpret_cast<std::uint64_t>(qkv.data()), DType::BF16, {kChannels, c.t}),
        Tensor(reinterpret_cast<std::uint64_t>(z.data()), DType::BF16, {kZ, c.t}), c.policy, &arena, device_);
    ASSERT_EQ(cudaStreamSynchronize(device_.stream), cudaSuccess);
    EXPECT_EQ(arena.offset(), 0u);
    fused_test::Activations a = fused_test::from_bf16(x, kHidden, c.t);
    if (c.a4) {
      const std::uint64_t codes = (arena.base() + 255) / 256 * 256;
      const std::uint64_t scales = codes + (static_cast<std::uint64_t>(c.t) * kHidden / 2 + 255) / 256 * 256;
      a = fused_test::from_a4_planes(codes, scales, kHidden, c.t, w->weight.activation_divisor);
    }
    for (int t = 0; t < c.t; ++t) {
      for (int r = 0; r < kChannels + kZ; ++r) {
        const fused_test::Dot d = fused_test::dot(*w, r, a, t);
        const std::uint16_t got = r < kChannels ? qkv[static_cast<std::size_t>(t) * kChannels + r]
                                                : z[static_cast<std::size_t>(t) * kZ + r - kChannels];
        fused_test::expect_bf16_near(got, d.value, d.magnitude);
      }
    }
  }
  // Paired: the qk parent gives channels [0, 256), the value/z parent the
  // value channels and z.
  auto qk = linear_test::random_weight(QType::Q4_G64_FP16, 256, kHidden, rng);
  auto vz = linear_test::random_weight(QType::Q5_G64_FP16, 512, kHidden, rng);
  const int t = 5;
  const std::vector<std::uint16_t> x = fused_test::random_bf16(static_cast<std::size_t>(kHidden) * t, rng);
  std::vector<std::uint16_t> qkv(static_cast<std::size_t>(kChannels) * t),
      z(static_cast<std::size_t>(kZ) * t);
  ops::gdn_input_proj(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {kHidden, t}),
                      qk->weight, vz->weight,
                      Tensor(reinterpret_cast<std::uint64_t>(qkv.data()), DType::BF16, {kChannels, t}),
                      Tensor(reinterpret_cast<std::uint64_t>(z.data()), DType::BF16, {kZ, t}), device_);
  ASSERT_EQ(cudaStreamSynchronize(device_.stream), cudaSuccess);
  const fused_test::Activations a = fused_test::from_bf16(x, kHidden, t);
  for (int j = 0; j < t; ++j) {
    for (int c = 0; c < kChannels; ++c) {
      const fused_test::Dot d = c < 256 ? fused_test::dot(*qk, c, a, j) : fused_test::dot(*vz, c - 256, a, j);
      fused_test::expect_bf16_near(qkv[static_cast<std::size_t>(j) * kChannels + c], d.value, d.magnitude);
    }
    for (int r = 0; r < kZ; ++r) {
      const fused_test::Dot d = fused_test::dot(*vz, 256 + r, a, j);
      fused_test::expect_bf16_near(z[static_cast<std::size_t>(j) * kZ + r], d.value, d.magnitude);
    }
  }
  linear_test::ExactAdmission exact;
  EXPECT_EQ(message_of([&] {
              ops::gdn_input_proj(
                  Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {kHidden, t}), qk->weight,
                  vz->weight,
                  Tensor(reinterpret_cast<std::uint64_t>(qkv.data()), DType::BF16, {kChannels, t}),
                  Tensor(reinterpret_cast<std::uint64_t>(z.data()), DType::BF16, {kZ, t}), device_);
            }),
            "gdn_input_proj: invalid x");
}

}  // namespace
