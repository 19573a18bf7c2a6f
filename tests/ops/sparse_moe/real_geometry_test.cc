// ops::sparse_moe at the real geometry (2048 / 256 experts / 512) under exact
// shape admission, on the host backend. The banks are reserved address space
// (untouched pages cost nothing); the router sends every token to experts
// 0..9, whose rows and the shared expert hold random Q8 weights.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "core/shape_admission.h"
#include "device/host_control.h"
#include "ops/sparse_moe/sparse_moe.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;

constexpr int kUsed = 10;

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
  // Bump allocation, 256-aligned.
  std::uint8_t* take(std::uint64_t bytes) {
    std::uint8_t* p = base_ + used_;
    used_ += (bytes + 255) / 256 * 256;
    return used_ <= bytes_ ? p : nullptr;
  }
  bool ok() const { return base_ != nullptr; }

 private:
  std::uint8_t* base_ = nullptr;
  std::uint64_t bytes_ = 0;
  std::uint64_t used_ = 0;
};

// A Q8 row-split bank; rows [0, filled) get random codes and scales.
Weight q8_bank(Reservation& r, std::int32_t n, std::int32_t k, std::int32_t filled, std::mt19937& rng) {
  const std::uint64_t groups = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k) / 32;
  Weight w;
  w.rank = 2;
  w.rows = n;
  w.k = k;
  w.shape = w.padded_shape = {n, k, 1, 1};
  w.qtype = QType::Q8_G32_FP16;
  w.layout = drelix::WeightLayout::RowSplit;
  w.scale_dtype = DType::FP16;
  w.group = w.group_size = 32;
  std::uint8_t* codes = r.take(32 * groups);
  std::uint8_t* scales = r.take(2 * groups);
  w.qdata = reinterpret_cast<std::uint64_t>(codes);
  w.scales = reinterpret_cast<std::uint64_t>(scales);
  w.payload_bytes = 34 * groups;
  std::uniform_int_distribution<int> code(-127, 127);
  std::uniform_real_distribution<float> scale(0.0005f, 0.004f);
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(filled) * k; ++i) {
    codes[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(code(rng)));
  }
  for (std::int64_t g = 0; g < static_cast<std::int64_t>(filled) * k / 32; ++g) {
    const std::uint16_t s = drelix::float_to_fp16(scale(rng));
    std::memcpy(scales + 2 * g, &s, 2);
  }
  return w;
}

// The values of a Q8 bank's rows [0, filled) as the oracle reads them, code
// times its group's scale, with the scales decoded once (the oracle reads
// each value once per token).
class Q8Values {
 public:
  Q8Values(const Weight& w, std::int32_t filled) : codes_(reinterpret_cast<const std::int8_t*>(w.qdata)), k_(w.k) {
    scales_.resize(static_cast<std::size_t>(filled) * static_cast<std::size_t>(w.k) / 32);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(w.scales);
    for (std::size_t g = 0; g < scales_.size(); ++g) {
      std::uint16_t s;
      std::memcpy(&s, raw + 2 * g, 2);
      scales_[g] = drelix::fp16_to_float(s);
    }
  }
  // Row `row`: value c is scales(row)[c / 32] * codes(row)[c] (k is a
  // multiple of the group).
  const std::int8_t* codes(std::int64_t row) const { return codes_ + row * k_; }
  const double* scales(std::int64_t row) const { return scales_.data() + row * k_ / 32; }

 private:
  const std::int8_t* codes_;
  std::int64_t k_;
  std::vector<double> scales_;
};

TEST(SparseMoeRealGeometry, DecodeAndPrefillRoutesOverTheFullBanks) {
  drelix::host::reset_controls();
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
  Reservation r(3ull << 30);
  ASSERT_TRUE(r.ok());
  std::mt19937 rng(5);
  SparseMoeWeights w;
  {
    Weight& router = w.router_shared_gate;
    router.rank = 2;
    router.rows = 257;
    router.k = 2048;
    router.shape = router.padded_shape = {257, 2048, 1, 1};
    router.qtype = QType::BF16;
    router.layout = drelix::WeightLayout::Direct;
    router.payload_bytes = 257 * 2048 * 2;
    auto* values = reinterpret_cast<std::uint16_t*>(r.take(router.payload_bytes));
    router.qdata = reinterpret_cast<std::uint64_t>(values);
    // Experts 0..9 and the shared gate score positive inputs; all others 0.
    std::uniform_real_distribution<float> positive(0.0f, 0.01f);
    for (int row = 0; row < 257; ++row) {
      if (row >= kUsed && row != 256) continue;
      for (int c = 0; c < 2048; ++c) values[row * 2048 + c] = drelix::float_to_bf16(positive(rng));
    }
  }
  w.routed_gate_up = q8_bank(r, 256 * 1024, 2048, kUsed * 1024, rng);
  w.routed_down = q8_bank(r, 256 * 2048, 512, kUsed * 2048, rng);
  w.shared_gate_up = q8_bank(r, 1024, 2048, 1024, rng);
  w.shared_down = q8_bank(r, 2048, 512, 2048, rng);
  const Q8Values routed_gate_up(w.routed_gate_up, kUsed * 1024), routed_down(w.routed_down, kUsed * 2048),
      shared_gate_up(w.shared_gate_up, 1024), shared_down(w.shared_down, 2048);

  for (const int tokens : {1, 20}) {
    SCOPED_TRACE(tokens);
    std::uniform_real_distribution<float> xs(0.05f, 1.0f);
    std::vector<std::uint16_t> x(static_cast<std::size_t>(2048 * tokens)), dest(x.size(), 0);
    for (auto& v : x) v = drelix::float_to_bf16(xs(rng));
    drelix::DeviceArena arena(sparse_moe_workspace(QType::Q8_G32_FP16, QType::Q8_G32_FP16, tokens, tokens));
    sparse_moe(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {2048, tokens}), w, 0,
               Tensor(reinterpret_cast<std::uint64_t>(dest.data()), DType::BF16, {2048, tokens}),
               PrefetchWindow{}, arena, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Per token: the oracle in double over the experts the router prefers.
    const Weight& router = w.router_shared_gate;
    const auto* rv = reinterpret_cast<const std::uint16_t*>(router.qdata);
    int bad = 0;
    for (int t = 0; t < tokens; ++t) {
      std::vector<double> xt(2048), s(257, 0.0);
      for (int c = 0; c < 2048; ++c)
        xt[static_cast<std::size_t>(c)] = drelix::bf16_to_float(x[static_cast<std::size_t>(t * 2048 + c)]);
      for (int row = 0; row < 257; ++row) {
        for (int c = 0; c < 2048; ++c)
          s[static_cast<std::size_t>(row)] +=
              drelix::bf16_to_float(rv[row * 2048 + c]) * xt[static_cast<std::size_t>(c)];
      }
      std::vector<int> order(256);
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return s[static_cast<std::size_t>(a)] > s[static_cast<std::size_t>(b)];
      });
      ASSERT_LT(order[7], kUsed);
      double sum = 0;
      for (int j = 0; j < 8; ++j)
        sum += std::exp(s[static_cast<std::size_t>(order[j])] - s[static_cast<std::size_t>(order[0])]);
      std::vector<double> out(2048, 0.0), bound(2048, 0.0);
      const auto expert = [&](const Q8Values& gu, const Q8Values& dn, std::int64_t e, double weight) {
        std::vector<double> a(512);
        for (int i = 0; i < 512; ++i) {
          double g = 0, u = 0;
          const std::int8_t *gc = gu.codes(1024 * e + i), *uc = gu.codes(1024 * e + 512 + i);
          const double *gs = gu.scales(1024 * e + i), *us = gu.scales(1024 * e + 512 + i);
          for (int c = 0; c < 2048; ++c) {
            g += gs[c / 32] * gc[c] * xt[static_cast<std::size_t>(c)];
            u += us[c / 32] * uc[c] * xt[static_cast<std::size_t>(c)];
          }
          a[static_cast<std::size_t>(i)] = g / (1 + std::exp(-g)) * u;
        }
        for (int h = 0; h < 2048; ++h) {
          double d = 0, m = 0;
          const std::int8_t* dc = dn.codes(2048 * e + h);
          const double* ds = dn.scales(2048 * e + h);
          for (int i = 0; i < 512; ++i) {
            const double term = ds[i / 32] * dc[i] * a[static_cast<std::size_t>(i)];
            d += term;
            m += std::abs(term);
          }
          out[static_cast<std::size_t>(h)] += weight * d;
          bound[static_cast<std::size_t>(h)] += weight * m;
        }
      };
      for (int j = 0; j < 8; ++j) {
        expert(routed_gate_up, routed_down, order[j],
               std::exp(s[static_cast<std::size_t>(order[j])] - s[static_cast<std::size_t>(order[0])]) / sum);
      }
      expert(shared_gate_up, shared_down, 0, 1 / (1 + std::exp(-s[256])));
      for (int h = 0; h < 2048; ++h) {
        const double got = drelix::bf16_to_float(dest[static_cast<std::size_t>(t * 2048 + h)]);
        const double want = out[static_cast<std::size_t>(h)];
        // BF16 output; the prefill route also rounds weights and activations.
        const double tol =
            std::abs(want) * 0x1p-8 + bound[static_cast<std::size_t>(h)] * (tokens == 1 ? 1e-5 : 0x1p-7);
        if (std::abs(got - want) > tol && ++bad <= 5)
          ADD_FAILURE() << "token " << t << " row " << h << ": " << got << " vs " << want;
      }
    }
    EXPECT_EQ(bad, 0);
  }
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  drelix::host::reset_controls();
}

}  // namespace
}  // namespace ops
