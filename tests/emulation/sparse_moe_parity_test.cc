// Parity of the sparse-MoE decode kernels with their host reference. The
// kernels exist only at the model geometry (256 experts), so the expert banks
// are reserved address space (untouched pages cost nothing) and hold weights
// only where the kernels read them: the 8 experts the host routing chooses,
// their down rows at the sampled outputs, the router and the shared expert.
// The router, routing and gate/up grids run whole; the down grid runs only the
// blocks of the sampled output rows.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "core/arena.h"
#include "core/numeric_codecs.h"
#include "emulation/parity.h"
#include "ops/sparse_moe/host/sparse_moe_reference.h"
#include "ops/sparse_moe/sparse_moe.h"
#include "ops/sparse_moe/sparse_moe_launch.h"
#include "ops/sparse_moe/sparse_moe_plan.h"
#include "ops/sparse_moe/sparse_moe_routing.h"

namespace drelix::emulation {
namespace {

// Address space for the full banks, bump-allocated 256-aligned.
class Reservation {
 public:
  explicit Reservation(std::uint64_t bytes) : bytes_(bytes) {
    void* p =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~Reservation() {
    if (base_ != nullptr) munmap(base_, bytes_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  std::uint64_t take(std::uint64_t bytes) {
    const std::uint64_t at = used_;
    used_ += (bytes + 255) / 256 * 256;
    if (base_ == nullptr || used_ > bytes_) throw std::bad_alloc();
    return reinterpret_cast<std::uint64_t>(base_ + at);
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::uint64_t bytes_ = 0;
  std::uint64_t used_ = 0;
};

struct Codec {
  QType qtype;
  std::int64_t group;
  std::int64_t code_bytes_per_group;
  std::int64_t high_bytes_per_group;
  float max_scale;  // scales drawn from [max_scale / 2, max_scale]: |weight| <= 0.08
};

Codec codec_of(QType q) {
  switch (q) {
    case QType::Q4_G64_FP16:
      return {q, 64, 32, 0, 0.01f};
    case QType::Q5_G64_FP16:
      return {q, 64, 32, 8, 0.005f};
    case QType::Q6_G64_FP16:
      return {q, 64, 32, 16, 0.0025f};
    default:
      return {QType::Q8_G32_FP16, 32, 32, 0, 0.000625f};
  }
}

// A row-split bank of n x k, its planes zero until rows are filled.
Weight bank(Reservation& r, QType q, std::int32_t n, std::int32_t k) {
  const Codec c = codec_of(q);
  const std::uint64_t groups = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k) / c.group;
  Weight w;
  w.rank = 2;
  w.rows = n;
  w.k = k;
  w.shape = w.padded_shape = {n, k, 1, 1};
  w.qtype = q;
  w.layout = WeightLayout::RowSplit;
  w.scale_dtype = DType::FP16;
  w.group = w.group_size = static_cast<std::int32_t>(c.group);
  w.qdata = r.take(c.code_bytes_per_group * groups);
  if (c.high_bytes_per_group > 0) w.high = r.take(c.high_bytes_per_group * groups);
  w.scales = r.take(2 * groups);
  w.high_bytes = c.high_bytes_per_group * groups;
  w.payload_bytes = (34 + c.high_bytes_per_group) * groups;
  return w;
}

// Random codes (every bit pattern of the planes is a code) and scales for
// rows [first, first + count).
void fill_rows(const Weight& w, std::int64_t first, std::int64_t count, std::mt19937& rng) {
  const Codec c = codec_of(w.qtype);
  const std::int64_t groups_per_row = w.k / c.group;
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(c.max_scale / 2, c.max_scale);
  const auto bytes = [&](std::uint64_t plane, std::int64_t per_group) {
    auto* p = reinterpret_cast<std::uint8_t*>(plane) + first * groups_per_row * per_group;
    for (std::int64_t i = 0; i < count * groups_per_row * per_group; ++i)
      p[i] = static_cast<std::uint8_t>(byte(rng));
  };
  bytes(w.qdata, c.code_bytes_per_group);
  if (c.high_bytes_per_group > 0) bytes(w.high, c.high_bytes_per_group);
  auto* s = reinterpret_cast<std::uint16_t*>(w.scales) + first * groups_per_row;
  for (std::int64_t g = 0; g < count * groups_per_row; ++g) s[g] = float_to_fp16(scale(rng));
}

struct Profile {
  QType gate_up;
  QType down;
};

class SparseMoeDecodeParity : public ::testing::TestWithParam<Profile> {};

// Output rows checked: both ends, warp and block edges, and spread rows.
constexpr std::int32_t kSampledRows[] = {0,    1,    31,   32,   255,  256,  511, 777,
                                         1023, 1024, 1337, 1535, 1800, 2046, 2047};

TEST_P(SparseMoeDecodeParity, SampledOutputRowsOfTheChosenExperts) {
  const Profile profile = GetParam();
  std::mt19937 rng(static_cast<std::uint32_t>(profile.gate_up) * 31 +
                   static_cast<std::uint32_t>(profile.down));
  Reservation r(1ull << 30);
  ops::SparseMoeWeights w;
  {
    Weight& router = w.router_shared_gate;
    router.rank = 2;
    router.rows = ops::kMoeRouterRows;
    router.k = ops::kMoeHidden;
    router.shape = router.padded_shape = {router.rows, router.k, 1, 1};
    router.qtype = QType::BF16;
    router.layout = WeightLayout::Direct;
    router.payload_bytes = static_cast<std::uint64_t>(router.rows) * router.k * 2;
    router.qdata = r.take(router.payload_bytes);
    fill_bf16(reinterpret_cast<std::uint16_t*>(router.qdata), router.payload_bytes / 2, rng, -0.05f, 0.05f);
  }
  w.routed_gate_up = bank(r, profile.gate_up, ops::kMoeExperts * 2 * ops::kMoeIntermediate, ops::kMoeHidden);
  w.routed_down = bank(r, profile.down, ops::kMoeExperts * ops::kMoeHidden, ops::kMoeIntermediate);
  w.shared_gate_up = bank(r, QType::Q8_G32_FP16, 2 * ops::kMoeIntermediate, ops::kMoeHidden);
  w.shared_down = bank(r, QType::Q8_G32_FP16, ops::kMoeHidden, ops::kMoeIntermediate);

  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(ops::kMoeHidden, "x");
  auto* destination = b.allocate<std::uint16_t>(ops::kMoeHidden, "destination");
  fill_bf16(x, ops::kMoeHidden, rng, -1.0f, 1.0f);
  fill_bf16(destination, ops::kMoeHidden, rng, -1.0f, 1.0f);

  // The host routing picks the experts; the 8th must lead the 9th by far more
  // than the kernels' FP32 summation order can move a score.
  std::vector<float> scores(ops::kMoeRouterRows);
  ops::reference::MoeOperands operands;
  operands.weights = &w;
  operands.x = x;
  operands.tokens = 1;
  ops::reference::moe_router_scores(operands, 0, scores.data());
  const ops::MoeTokenRouting routing = ops::route_moe_token(scores.data(), ops::kMoeExperts);
  std::vector<float> sorted(scores.begin(), scores.begin() + ops::kMoeExperts);
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  ASSERT_GT(sorted[7] - sorted[8], 1e-3f) << "choose another seed";

  for (const std::int32_t e : routing.ids)
    fill_rows(w.routed_gate_up, 2 * ops::kMoeIntermediate * e, 2 * ops::kMoeIntermediate, rng);
  for (const std::int32_t e : routing.ids) {
    for (const std::int32_t h : kSampledRows)
      fill_rows(w.routed_down, std::int64_t{ops::kMoeHidden} * e + h, 1, rng);
  }
  fill_rows(w.shared_gate_up, 0, 2 * ops::kMoeIntermediate, rng);
  for (const std::int32_t h : kSampledRows) fill_rows(w.shared_down, h, 1, rng);

  const ops::MoeCodecProfile codecs = ops::moe_codec_profile(profile.gate_up, profile.down);
  const ops::SparseMoeDecodePlan plan = ops::plan_sparse_moe_decode(codecs, 0, 0);
  void* workspace = b.allocate(plan.workspace_bytes, "workspace");
  const DeviceSpan span{reinterpret_cast<std::uint64_t>(workspace), plan.workspace_bytes};
  DeviceArena layout(span);
  const ops::SparseMoeDecodeWorkspace carved = ops::carve_sparse_moe_decode_workspace(layout);
  const auto range = [&](const Tensor& t, Element element) {
    const std::size_t begin = t.data - span.address;
    return DeviceBuffers::Range{begin, begin + static_cast<std::size_t>(t.bytes()), element};
  };
  // Activations and routing weights are FP32 dot products of up to 2048
  // terms summed in another order (lane-strided chains and a shuffle tree
  // against one chain): the difference is a few 2^-24 of the terms' absolute
  // sum (at most about 150 here) times √K, far below 1e-4. The experts are
  // chosen exactly.
  b.tolerate(workspace, Element::Fp32, 1e-4, 1e-4);
  b.compare_only(workspace, {range(carved.ids, Element::Bytes), range(carved.alpha, Element::Fp32),
                             range(carved.shared_scale, Element::Fp32), range(carved.act, Element::Fp32)});
  // The output sums agree to FP32 rounding, so their BF16 results differ by
  // at most one step: 2^-7 of the value.
  b.tolerate(destination, Element::Bf16, 1e-6, 0x1p-7);
  std::vector<DeviceBuffers::Range> rows;
  for (const std::int32_t h : kSampledRows) rows.push_back({2u * h, 2u * h + 2, Element::Bf16});
  b.compare_only(destination, rows);

  const Tensor xt = tensor(x, DType::BF16, {ops::kMoeHidden, 1});
  const Tensor dt = tensor(destination, DType::BF16, {ops::kMoeHidden, 1});
  sim::set_block_sample([](const std::string& kernel, const dim3& block) {
    return kernel.find("sparse_moe_d4") == std::string::npos ||
           std::find(std::begin(kSampledRows), std::end(kSampledRows), static_cast<std::int32_t>(block.x)) !=
               std::end(kSampledRows);
  });
  b.expect_parity(
      [&] {
        DeviceArena arena(span);
        ops::sparse_moe(xt, w, 0, dt, ops::PrefetchWindow{}, arena, b.stream());
      },
      [&] {
        ops::detail::launch_sparse_moe_decode(ops::SparseMoeGeometry{}, xt, w, dt, plan, carved, b.stream());
      });
  sim::set_block_sample({});
}

INSTANTIATE_TEST_SUITE_P(Codecs, SparseMoeDecodeParity,
                         ::testing::Values(Profile{QType::Q4_G64_FP16, QType::Q5_G64_FP16},
                                           Profile{QType::Q4_G64_FP16, QType::Q6_G64_FP16},
                                           Profile{QType::Q8_G32_FP16, QType::Q8_G32_FP16}));

}  // namespace
}  // namespace drelix::emulation
