// ops::attn_input_proj computing on the host backend: every plane element
// against a float64 computation of its parent row, for the test model's
// formats in all three forms and the A8 path; under exact admission the tiny
// shapes are refused.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ops/attn_input_proj/attn_input_proj.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear_add/fused_oracle.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using ops::ActivationPolicy;

// One output plane and the parent rows it receives.
struct Plane {
  // Not owned: the weight has to outlive the plane, because expect_planes() reads the parent's
  // rows through it.
  const linear_test::HostWeight* parent;
  int first_row;
  int rows;
  std::vector<std::uint16_t> data;
  // The tensor points into data, so the vector must not be resized while the op may still write to
  // it.
  Tensor tensor(int t) {
    return Tensor(reinterpret_cast<std::uint64_t>(data.data()), DType::BF16, {rows, t});
  }
};

// Elements start as 0x7fc0, a BF16 NaN, so one that the op leaves out does not pass for a computed
// number.
Plane make_plane(const linear_test::HostWeight& parent, int first_row, int rows, int t) {
  return Plane{&parent, first_row, rows,
               std::vector<std::uint16_t>(static_cast<std::size_t>(rows) * t, 0x7fc0)};
}

// Recomputes each element as the dot product of one parent row with one token's activations. The
// caller chooses the activations: the original x, or the quantized ones when the op worked from
// those.
void expect_planes(const std::vector<Plane*>& planes, const fused_test::Activations& a) {
  for (const Plane* p : planes) {
    for (std::int64_t t = 0; t < a.tokens; ++t) {
      for (int r = 0; r < p->rows; ++r) {
        const fused_test::Dot d = fused_test::dot(*p->parent, p->first_row + r, a, t);
        // Planes store one token after another, so row r of token t is at t * rows + r. The
        // magnitude goes along with the value so that the tolerance can follow the size of the
        // summed terms.
        fused_test::expect_bf16_near(p->data[static_cast<std::size_t>(t * p->rows + r)], d.value,
                                     d.magnitude);
      }
    }
  }
}

class AttnInputResults : public drelix::testing::StreamTest {
 protected:
  // The fixed seed gives each test the same weights and inputs on every run.
  std::mt19937 rng_{17};
};

// The tiny model: hidden 256, 2 query heads and 1 key/value head of 256.
constexpr int kHidden = 256, kQ = 512, kKV = 256;

TEST_F(AttnInputResults, SingleParentRowsLandInTheirPlanes) {
  struct Case {
    QType q;
    ActivationPolicy policy;
    int t;
    bool a8;
  };
  // FP8 appears on both sides of its threshold: T = 4 is computed from x itself, T = 5 from
  // quantized codes.
  for (const Case& c : std::vector<Case>{{QType::BF16, ActivationPolicy::AllowA4, 3, false},
                                         {QType::Q8_G32_FP16, ActivationPolicy::A16Only, 2, false},
                                         {QType::FP8, ActivationPolicy::AllowA8, 4, false},
                                         {QType::FP8, ActivationPolicy::AllowA8, 5, true},
                                         {QType::NVFP4, ActivationPolicy::AllowA8, 6, false}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " T " + std::to_string(c.t));
    auto w = linear_test::random_weight(c.q, 2 * kQ + 2 * kKV, kHidden, rng_);
    const std::vector<std::uint16_t> x =
        fused_test::random_bf16(static_cast<std::size_t>(kHidden) * c.t, rng_);
    // The parent's rows run query, key, gate, value, starting at 0, 512, 768 and 1280 of 1536,
    // while the op takes gate before key. A mix-up of the two orders would put rows in the wrong
    // plane.
    Plane q = make_plane(*w, 0, kQ, c.t), k = make_plane(*w, kQ, kKV, c.t),
          g = make_plane(*w, kQ + kKV, kQ, c.t), v = make_plane(*w, 2 * kQ + kKV, kKV, c.t);
    drelix::DeviceArena arena(1 << 20);
    ops::attn_input_proj(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {kHidden, c.t}),
                         w->weight, q.tensor(c.t), g.tensor(c.t), k.tensor(c.t), v.tensor(c.t), c.policy,
                         &arena, stream_);
    // The op only enqueues work, so the planes may not be read before the stream has finished.
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(arena.offset(), 0u);
    fused_test::Activations a = fused_test::from_bf16(x, kHidden, c.t);
    // The reference must use the same rounded activations as the kernel, or the quantization error
    // would count against it. They are read back from the arena: the rewind moved its offset but
    // nothing has overwritten the bytes.
    if (c.a8) {
      const std::uint64_t codes = (arena.base() + 255) / 256 * 256;
      // Codes start at the first multiple of 256, and the second plane follows at the next one
      // after them. For T = 5 the codes take 5 * 256 = 1280 bytes, already a multiple, so it
      // begins 1280 bytes further on.
      a = fused_test::from_a8_planes(
          codes, codes + (static_cast<std::uint64_t>(c.t) * kHidden + 255) / 256 * 256, kHidden, c.t);
    }
    expect_planes({&q, &k, &g, &v}, a);
  }
}

TEST_F(AttnInputResults, PairedAndQueryKeyValueForms) {
  const int t = 3;
  const std::vector<std::uint16_t> x = fused_test::random_bf16(static_cast<std::size_t>(kHidden) * t, rng_);
  const Tensor xt(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {kHidden, t});
  const fused_test::Activations a = fused_test::from_bf16(x, kHidden, t);
  {
    // Each parent has 512 + 256 rows, so key and value both start at row 512 of their own parent.
    auto qk = linear_test::random_weight(QType::Q4_G64_FP16, kQ + kKV, kHidden, rng_);
    auto gv = linear_test::random_weight(QType::Q5_G64_FP16, kQ + kKV, kHidden, rng_);
    Plane q = make_plane(*qk, 0, kQ, t), k = make_plane(*qk, kQ, kKV, t), g = make_plane(*gv, 0, kQ, t),
          v = make_plane(*gv, kQ, kKV, t);
    ops::attn_input_proj(xt, qk->weight, gv->weight, q.tensor(t), g.tensor(t), k.tensor(t), v.tensor(t),
                         stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    expect_planes({&q, &k, &g, &v}, a);
  }
  for (QType format : {QType::Q8_G32_FP16, QType::NVFP4}) {
    SCOPED_TRACE(static_cast<int>(format));
    // 512 + 2 * 256 = 1024 rows, with value directly after key and no gate.
    auto w = linear_test::random_weight(format, kQ + 2 * kKV, kHidden, rng_);
    Plane q = make_plane(*w, 0, kQ, t), k = make_plane(*w, kQ, kKV, t), v = make_plane(*w, kQ + kKV, kKV, t);
    ops::attn_input_proj(xt, w->weight, q.tensor(t), k.tensor(t), v.tensor(t), stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    expect_planes({&q, &k, &v}, a);
    // The call just accepted is repeated under exact admission, so the refusal can only come from
    // the mode. The guard ends with the loop body, and the next format starts under structural
    // admission again.
    linear_test::ExactAdmission exact;
    try {
      ops::attn_input_proj(xt, w->weight, q.tensor(t), k.tensor(t), v.tensor(t), stream_);
      ADD_FAILURE() << "accepted under exact admission";
    } catch (const std::invalid_argument& e) {
      // The message names Q8 for both formats, since 256 is not the width that selects the NVFP4
      // profile.
      EXPECT_STREQ(e.what(), "attn_input_proj: unsupported Q8 Q/K/V profile");
    }
  }
}

// A parent outside the tables whose rows after the key and value segments do
// not halve into query and gate would leave one row unwritten: refused by
// the weight check, whatever the format.
TEST_F(AttnInputResults, UnevenStructuralParentIsRefused) {
  struct Case {
    QType q;
    const char* message;
  };
  for (const Case& c : {Case{QType::BF16, "attn_input_proj: invalid query/key/gate/value weight"},
                        Case{QType::FP8, "fp8 attn_input_proj: unsupported weight shape"},
                        Case{QType::Q8_G32_FP16, "attn_input_proj: invalid query/key/gate/value weight"}}) {
    SCOPED_TRACE(static_cast<int>(c.q));
    // Query and gate get 520 rows instead of 512, which moves the parent away from the tiny
    // model's shape. One token is enough, as only acceptance is tested and no values are compared.
    std::vector<std::uint16_t> x(kHidden), q(kQ + 8), g(kQ + 8), k(kKV), v(kKV);
    auto at = [](std::vector<std::uint16_t>& b) { return reinterpret_cast<std::uint64_t>(b.data()); };
    auto run = [&](int parent_rows) {
      auto w = linear_test::random_weight(c.q, parent_rows, kHidden, rng_);
      const std::string message = linear_test::message_of([&] {
        ops::attn_input_proj(Tensor(at(x), DType::BF16, {kHidden, 1}), w->weight,
                             Tensor(at(q), DType::BF16, {kQ + 8, 1}), Tensor(at(g), DType::BF16, {kQ + 8, 1}),
                             Tensor(at(k), DType::BF16, {kKV, 1}), Tensor(at(v), DType::BF16, {kKV, 1}),
                             ActivationPolicy::A16Only, nullptr, stream_);
      });
      // The weight is local to this lambda, so accepted work has to finish before it is destroyed.
      EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
      return message;
    };
    // 2 (kQ + 8) query and gate rows: accepted. One more row would be the
    // first of no plane.
    EXPECT_EQ(run(2 * (kQ + 8) + 2 * kKV), "no exception");
    // 1553 rows leave 1041 after key and value, an odd number that cannot be split evenly; the
    // 1552 above leave 1040, or 520 each.
    EXPECT_EQ(run(2 * (kQ + 8) + 2 * kKV + 1), c.message);
  }
}

TEST_F(AttnInputResults, ExactAdmissionRefusesTheTinyParent) {
  linear_test::ExactAdmission exact;
  auto w = linear_test::random_weight(QType::BF16, 2 * kQ + 2 * kKV, kHidden, rng_);
  std::vector<std::uint16_t> x(kHidden), q(kQ), g(kQ), k(kKV), v(kKV);
  auto at = [](std::vector<std::uint16_t>& b) { return reinterpret_cast<std::uint64_t>(b.data()); };
  try {
    ops::attn_input_proj(Tensor(at(x), DType::BF16, {kHidden, 1}), w->weight,
                         Tensor(at(q), DType::BF16, {kQ, 1}), Tensor(at(g), DType::BF16, {kQ, 1}),
                         Tensor(at(k), DType::BF16, {kKV, 1}), Tensor(at(v), DType::BF16, {kKV, 1}),
                         ActivationPolicy::A16Only, nullptr, stream_);
    ADD_FAILURE() << "accepted under exact admission";
  } catch (const std::invalid_argument& e) {
    // The width of 256 is refused before the weight's shape is considered, although both are
    // outside the exact profiles.
    EXPECT_STREQ(e.what(), "attn_input_proj: invalid x");
  }
}

}  // namespace
