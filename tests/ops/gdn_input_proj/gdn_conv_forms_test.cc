// The convolution forms of ops::gdn_input_proj: host results against a
// float64 projection and convolution (fused and materialised paths of every
// format, valid columns, history slots, conv records), the check order and
// overlap rules, the plans' sizes and the arena's rewind.
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/gdn_input_proj/gdn_input_proj.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear_add/fused_oracle.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;
using linear_test::message_of;
using ops::ActivationPolicy;

double bf16_round(double v) { return drelix::bf16_to_float(drelix::float_to_bf16(static_cast<float>(v))); }
double silu(double v) { return v / (1.0 + std::exp(-v)); }

template <class T>
std::uint64_t addr(const std::vector<T>& v) {
  return reinterpret_cast<std::uint64_t>(v.data());
}

// The tiny model's GDN layer: hidden 256, query and key 128, value and z 256.
constexpr int kK = 256, kQ = 128, kV = 256, kC = kQ + kQ + kV, kSlots = 24;

struct Problem {
  int w = 0, b = 0;
  std::vector<std::uint16_t> x, conv_weight, state, query, key, value, z, record;
  std::vector<std::int32_t> valid, source, history;
  Tensor t_x() const { return Tensor(addr(x), DType::BF16, {kK, w, b}); }
  Tensor t_cw() const { return Tensor(addr(conv_weight), DType::BF16, {kC, 4}); }
  Tensor t_state() const { return Tensor(addr(state), DType::BF16, {kC, 3, kSlots}); }
  Tensor t_valid() const { return valid.empty() ? Tensor() : Tensor(addr(valid), DType::I32, {b}); }
  Tensor t_source() const { return Tensor(addr(source), DType::I32, {b}); }
  Tensor t_history() const { return Tensor(addr(history), DType::I32, {b}); }
  Tensor plane(const std::vector<std::uint16_t>& v, int rows) const {
    return Tensor(addr(v), DType::BF16, {rows, w, b});
  }
};

Problem make_problem(int w, int b, std::mt19937& rng, std::vector<std::int32_t> valid = {}) {
  Problem p;
  p.w = w;
  p.b = b;
  p.x = fused_test::random_bf16(static_cast<std::size_t>(kK) * w * b, rng);
  p.conv_weight = fused_test::random_bf16(kC * 4, rng, 0.8f);
  p.state = fused_test::random_bf16(static_cast<std::size_t>(kC) * 3 * kSlots, rng, 2.0f);
  const std::size_t cols = static_cast<std::size_t>(w) * b;
  p.query.assign(kQ * cols, 0x7fc0);
  p.key.assign(kQ * cols, 0x7fc0);
  p.value.assign(kV * cols, 0x7fc0);
  p.z.assign(kV * cols, 0x7fc0);
  p.record.assign(kC * cols, 0x7fc0);
  p.valid = std::move(valid);
  for (int r = 0; r < b; ++r) {
    p.source.push_back(20 + r % 4);
    p.history.push_back(r * w);
  }
  return p;
}

// The parent rows as (weight, row) pairs: single parent, or qk then value/z.
struct Parent {
  const linear_test::HostWeight* first;
  const linear_test::HostWeight* second;
  fused_test::Dot row(std::int64_t r, const fused_test::Activations& a, std::int64_t t) const {
    if (second == nullptr || r < first->weight.rows) return fused_test::dot(*first, r, a, t);
    return fused_test::dot(*second, r - first->weight.rows, a, t);
  }
};

// Checks outputs, z, history slots and the record against float64. `rounded_y`:
// the materialised paths convolve the BF16 projection.
void expect_conv(const Problem& p, const std::vector<std::uint16_t>& state_before, const Parent& parent,
                 bool rounded_y, bool snapshot, bool record_all_columns) {
  const fused_test::Activations a = fused_test::from_bf16(p.x, kK, static_cast<std::int64_t>(p.w) * p.b);
  for (int b = 0; b < p.b; ++b) {
    const int n = p.valid.empty() ? p.w : std::min(std::max(p.valid[static_cast<std::size_t>(b)], 0), p.w);
    for (int c = 0; c < kC; ++c) {
      double h[3], herr[3] = {0, 0, 0};
      for (int j = 0; j < 3; ++j)
        h[j] = drelix::bf16_to_float(state_before[static_cast<std::size_t>(c + kC * (j + 3 * p.source[b]))]);
      double wt[4];
      for (int j = 0; j < 4; ++j)
        wt[j] = drelix::bf16_to_float(p.conv_weight[static_cast<std::size_t>(c + kC * j)]);
      for (int t = 0; t < p.w; ++t) {
        const std::size_t col = static_cast<std::size_t>(b) * p.w + t;
        const std::vector<std::uint16_t>& out = c < kQ ? p.query : c < 2 * kQ ? p.key : p.value;
        const int width = c < 2 * kQ ? kQ : kV, row = c < kQ ? c : c < 2 * kQ ? c - kQ : c - 2 * kQ;
        const std::uint16_t got = out[col * width + row];
        const fused_test::Dot d = parent.row(c, a, static_cast<std::int64_t>(col));
        const double y = rounded_y ? bf16_round(d.value) : d.value;
        const double yerr = (rounded_y ? fused_test::bf16_ulp(d.value) : 0.0) + 1e-5 * d.magnitude;
        if (!snapshot && (record_all_columns || t < n)) {
          fused_test::expect_bf16_within(p.record[col * kC + c], d.value, 1e-5 * d.magnitude);
        }
        if (t >= n) {
          EXPECT_EQ(got, 0) << "channel " << c << " column " << t;
          continue;
        }
        const double acc = wt[0] * h[0] + wt[1] * h[1] + wt[2] * h[2] + wt[3] * y;
        const double err = 1.1 * (std::abs(wt[0]) * herr[0] + std::abs(wt[1]) * herr[1] +
                                  std::abs(wt[2]) * herr[2] + std::abs(wt[3]) * yerr) +
                           1e-6 * (std::abs(acc) + 1);
        fused_test::expect_bf16_within(got, silu(acc), err);
        if (snapshot) {
          const std::size_t slot = static_cast<std::size_t>(p.history[b] + t);
          const double want[3] = {h[1], h[2], y};
          const double werr[3] = {herr[1], herr[2], yerr};
          for (int j = 0; j < 3; ++j)
            fused_test::expect_bf16_within(p.state[c + kC * (j + 3 * slot)], want[j], werr[j]);
        }
        h[0] = h[1], h[1] = h[2], h[2] = y;
        herr[0] = herr[1], herr[1] = herr[2], herr[2] = yerr;
      }
    }
    for (int t = 0; t < p.w; ++t) {
      const std::size_t col = static_cast<std::size_t>(b) * p.w + t;
      for (int r = 0; r < kV; ++r) {
        const fused_test::Dot d = parent.row(kC + r, a, static_cast<std::int64_t>(col));
        fused_test::expect_bf16_near(p.z[col * kV + r], d.value, d.magnitude);
      }
    }
  }
}

class GdnConvForms : public ::testing::Test {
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
  drelix::ExecutionDevice device_;
  std::mt19937 rng_{31};
};

TEST_F(GdnConvForms, SingleParentSnapshotAndRecordMatchFloat64) {
  struct Case {
    QType q;
    ActivationPolicy policy;
    int w, b;
    bool snapshot, rounded_y;
    std::vector<std::int32_t> valid;
  };
  for (const Case& c : std::vector<Case>{
           {QType::Q8_G32_FP16, ActivationPolicy::A16Only, 1, 1, true, false, {}},     // fused decode
           {QType::Q8_G32_FP16, ActivationPolicy::A16Only, 4, 1, true, false, {2}},    // fused split-K
           {QType::Q8_G32_FP16, ActivationPolicy::A16Only, 3, 2, true, true, {3, 0}},  // materialised rows
           {QType::Q8_G32_FP16, ActivationPolicy::A16Only, 3, 1, false, false, {2}},   // fused record
           {QType::Q8_G32_FP16, ActivationPolicy::A16Only, 2, 3, false, true, {}},     // materialised record
           {QType::FP8, ActivationPolicy::AllowA8, 2, 1, true, false, {}},             // fused
           {QType::FP8, ActivationPolicy::A16Only, 5, 1, true, true, {9}},             // materialised A16
           {QType::NVFP4, ActivationPolicy::AllowA8, 3, 1, false, false, {}},          // fused record
           {QType::NVFP4, ActivationPolicy::A16Only, 2, 2, true, true, {}},            // materialised rows
       }) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.q)) + " W " + std::to_string(c.w) + " B " +
                 std::to_string(c.b));
    auto w = linear_test::random_weight(c.q, kC + kV, kK, rng_);
    Problem p = make_problem(c.w, c.b, rng_, c.valid);
    const std::vector<std::uint16_t> before = p.state;
    drelix::DeviceArena arena(1 << 22);
    if (c.snapshot) {
      ops::gdn_input_proj_conv_snapshot(p.t_x(), w->weight, p.t_cw(), p.t_state(), p.t_valid(), p.t_source(),
                                        p.t_history(), p.plane(p.query, kQ), p.plane(p.key, kQ),
                                        p.plane(p.value, kV), p.plane(p.z, kV), c.policy, &arena, device_);
    } else {
      ops::gdn_input_proj_conv_record(p.t_x(), w->weight, p.t_cw(), p.t_state(), p.t_valid(), p.t_source(),
                                      p.plane(p.record, kC), p.plane(p.query, kQ), p.plane(p.key, kQ),
                                      p.plane(p.value, kV), p.plane(p.z, kV), c.policy, &arena, device_);
    }
    ASSERT_EQ(cudaStreamSynchronize(device_.stream), cudaSuccess);
    EXPECT_EQ(arena.offset(), 0u);
    if (!c.snapshot) {
      EXPECT_EQ(p.state, before);  // the record form writes no state
    }
    expect_conv(p, before, Parent{w.get(), nullptr}, c.rounded_y, c.snapshot, !c.snapshot && c.rounded_y);
  }
}

TEST_F(GdnConvForms, PairedFormsAndTheBorrowedA4Arena) {
  auto qk = linear_test::random_weight(QType::Q4_G64_FP16, 2 * kQ, kK, rng_);
  auto vz = linear_test::random_weight(QType::Q5_G64_FP16, 2 * kV, kK, rng_);
  for (int w : {2, 4}) {  // fused, materialised
    SCOPED_TRACE(w);
    Problem p = make_problem(w, 1, rng_, {3});
    const std::vector<std::uint16_t> before = p.state;
    drelix::DeviceArena arena(1 << 22);
    ops::gdn_input_proj_conv_snapshot(p.t_x(), qk->weight, vz->weight, p.t_cw(), p.t_state(), p.t_valid(),
                                      p.t_source(), p.t_history(), p.plane(p.query, kQ), p.plane(p.key, kQ),
                                      p.plane(p.value, kV), p.plane(p.z, kV), &arena, device_);
    ASSERT_EQ(cudaStreamSynchronize(device_.stream), cudaSuccess);
    EXPECT_EQ(arena.offset(), 0u);
    expect_conv(p, before, Parent{qk.get(), vz.get()}, w == 4, true, false);

    Problem r = make_problem(w, 2, rng_);
    ops::gdn_input_proj_conv_record(r.t_x(), qk->weight, vz->weight, r.t_cw(), r.t_state(), r.t_valid(),
                                    r.t_source(), r.plane(r.record, kC), r.plane(r.query, kQ),
                                    r.plane(r.key, kQ), r.plane(r.value, kV), r.plane(r.z, kV), &arena,
                                    device_);
    ASSERT_EQ(cudaStreamSynchronize(device_.stream), cudaSuccess);
    expect_conv(r, r.state, Parent{qk.get(), vz.get()}, true, false, true);
  }
  // NVFP4 one row under AllowA4 from W = 4: the plane, then an A4 block lent
  // to the projection; the oracle reads the quantised activations.
  auto w = linear_test::random_weight(QType::NVFP4, kC + kV, kK, rng_);
  Problem p = make_problem(4, 1, rng_);
  drelix::DeviceArena arena(1 << 22);
  ops::gdn_input_proj_conv_snapshot(p.t_x(), w->weight, p.t_cw(), p.t_state(), p.t_valid(), p.t_source(),
                                    p.t_history(), p.plane(p.query, kQ), p.plane(p.key, kQ),
                                    p.plane(p.value, kV), p.plane(p.z, kV), ActivationPolicy::AllowA4, &arena,
                                    device_);
  ASSERT_EQ(cudaStreamSynchronize(device_.stream), cudaSuccess);
  EXPECT_EQ(arena.offset(), 0u);
  // The plane [C, 4], then the A4 codes (4 x K/2) and scales (256 x K/16).
  const std::uint64_t pad = (arena.base() + 255) / 256 * 256 - arena.base();
  EXPECT_EQ(arena.peak(), pad + 2u * kC * 4 + 4u * kK / 2 + 256u * kK / 16);
  // The sizer of this structurally admitted parent covers the carve.
  EXPECT_GE(ops::gdn_input_proj_conv_snapshot_workspace(QType::NVFP4, kC + kV, kK, ActivationPolicy::AllowA4,
                                                        1, 1, 4),
            arena.peak() - pad);
}

TEST_F(GdnConvForms, ChecksInOrderAndOverlapRules) {
  auto w = linear_test::random_weight(QType::FP8, kC + kV, kK, rng_);
  auto q8 = linear_test::random_weight(QType::Q8_G32_FP16, kC + kV, kK, rng_);
  Problem p = make_problem(4, 2, rng_);
  drelix::DeviceArena arena(1 << 20);
  auto snapshot = [&](const Weight& weight, const Tensor& x, const Tensor& state, const Tensor& key,
                      ActivationPolicy policy) {
    return message_of([&] {
      ops::gdn_input_proj_conv_snapshot(x, weight, p.t_cw(), state, p.t_valid(), p.t_source(), p.t_history(),
                                        p.plane(p.query, kQ), key, p.plane(p.value, kV), p.plane(p.z, kV),
                                        policy, &arena, device_);
    });
  };
  const Tensor x = p.t_x(), state = p.t_state(), key = p.plane(p.key, kQ);
  EXPECT_EQ(snapshot(w->weight, x, state, key, static_cast<ActivationPolicy>(3)),
            "gdn_input_proj: invalid compute policy");
  EXPECT_EQ(
      snapshot(w->weight, Tensor(addr(p.x), DType::BF16, {kK, 17, 2}), state, key, ActivationPolicy::A16Only),
      "gdn_input_proj_conv_snapshot: unsupported B/W domain");
  EXPECT_EQ(snapshot(w->weight, Tensor(addr(p.x) + 2, DType::BF16, {kK, 4, 2}), Tensor(), key,
                     ActivationPolicy::A16Only),
            "gdn_input_proj_conv_snapshot: invalid x");
  EXPECT_EQ(
      snapshot(w->weight, x, Tensor(addr(p.state), DType::BF16, {kC, 3, 7}), key, ActivationPolicy::A16Only),
      "gdn_input_proj_conv_snapshot: invalid convolution snapshot state");
  // FP8 refuses a query plane overlapping key; Q8 snapshots run no overlap test.
  EXPECT_EQ(snapshot(w->weight, x, state, p.plane(p.query, kQ), ActivationPolicy::A16Only),
            "gdn_input_proj_conv_snapshot: tensor operands must not overlap");
  EXPECT_EQ(snapshot(q8->weight, x, state, p.plane(p.query, kQ), ActivationPolicy::A16Only), "no exception");
  ASSERT_EQ(cudaStreamSynchronize(device_.stream), cudaSuccess);

  Problem r = make_problem(4, 1, rng_);
  auto record = [&](const Weight& weight, const Tensor& x_, const Tensor& key_, drelix::DeviceArena* ws) {
    return message_of([&] {
      ops::gdn_input_proj_conv_record(x_, weight, r.t_cw(), r.t_state(), r.t_valid(), r.t_source(),
                                      r.plane(r.record, kC), r.plane(r.query, kQ), key_, r.plane(r.value, kV),
                                      r.plane(r.z, kV), ActivationPolicy::A16Only, ws, device_);
    });
  };
  EXPECT_EQ(record(q8->weight, Tensor(addr(r.x), DType::BF16, {kK, 1, 1}), r.plane(r.key, kQ), &arena),
            "gdn_input_proj_conv_record: unsupported B/T domain");
  EXPECT_EQ(record(q8->weight, r.t_x(), r.plane(r.query, kQ), &arena),
            "gdn_input_proj_conv_record: tensor operands must not overlap");
  drelix::DeviceArena over_x(drelix::DeviceSpan{addr(r.x), 256});
  EXPECT_EQ(record(q8->weight, r.t_x(), r.plane(r.key, kQ), &over_x),
            "gdn_input_proj_conv_record: tensor operand overlaps live workspace");
  EXPECT_EQ(record(w->weight, Tensor(w->weight.qdata, DType::BF16, {kK, 4, 1}), r.plane(r.key, kQ), &arena),
            "fp8 gdn_input_proj_conv_record: tensor operand overlaps parent weight");

  linear_test::ExactAdmission exact;
  EXPECT_EQ(record(q8->weight, r.t_x(), r.plane(r.key, kQ), &arena), "gdn_input_proj_conv_record: invalid x");
}

// Fused or materialised, every convolution form refuses a missing arena (or
// one without a backing) before anything is enqueued.
TEST_F(GdnConvForms, EveryFormRefusesAnArenaWithoutBacking) {
  auto q8 = linear_test::random_weight(QType::Q8_G32_FP16, kC + kV, kK, rng_);
  auto qk = linear_test::random_weight(QType::Q4_G64_FP16, 2 * kQ, kK, rng_);
  auto vz = linear_test::random_weight(QType::Q5_G64_FP16, 2 * kV, kK, rng_);
  drelix::DeviceArena moved_from(1 << 12);
  drelix::DeviceArena holder(std::move(moved_from));
  for (drelix::DeviceArena* arena : {static_cast<drelix::DeviceArena*>(nullptr), &moved_from}) {
    for (int w : {1, 2, 4}) {  // fused decode, fused split-K / paired, materialised
      SCOPED_TRACE(w);
      Problem p = make_problem(w, 1, rng_);
      const Problem before = p;
      auto snapshot = [&](bool paired) {
        return message_of([&] {
          if (paired) {
            ops::gdn_input_proj_conv_snapshot(p.t_x(), qk->weight, vz->weight, p.t_cw(), p.t_state(),
                                              p.t_valid(), p.t_source(), p.t_history(), p.plane(p.query, kQ),
                                              p.plane(p.key, kQ), p.plane(p.value, kV), p.plane(p.z, kV),
                                              arena, device_);
          } else {
            ops::gdn_input_proj_conv_snapshot(p.t_x(), q8->weight, p.t_cw(), p.t_state(), p.t_valid(),
                                              p.t_source(), p.t_history(), p.plane(p.query, kQ),
                                              p.plane(p.key, kQ), p.plane(p.value, kV), p.plane(p.z, kV),
                                              ActivationPolicy::A16Only, arena, device_);
          }
        });
      };
      auto record = [&](bool paired) {
        return message_of([&] {
          if (paired) {
            ops::gdn_input_proj_conv_record(p.t_x(), qk->weight, vz->weight, p.t_cw(), p.t_state(),
                                            p.t_valid(), p.t_source(), p.plane(p.record, kC),
                                            p.plane(p.query, kQ), p.plane(p.key, kQ), p.plane(p.value, kV),
                                            p.plane(p.z, kV), arena, device_);
          } else {
            ops::gdn_input_proj_conv_record(p.t_x(), q8->weight, p.t_cw(), p.t_state(), p.t_valid(),
                                            p.t_source(), p.plane(p.record, kC), p.plane(p.query, kQ),
                                            p.plane(p.key, kQ), p.plane(p.value, kV), p.plane(p.z, kV),
                                            ActivationPolicy::A16Only, arena, device_);
          }
        });
      };
      for (bool paired : {false, true}) {
        EXPECT_EQ(snapshot(paired), "gdn_input_proj_conv_snapshot: requires caller workspace");
        if (w >= 2) {
          EXPECT_EQ(record(paired), "gdn_input_proj_conv_record: requires caller workspace");
        }
      }
      ASSERT_EQ(cudaStreamSynchronize(device_.stream), cudaSuccess);
      EXPECT_EQ(p.query, before.query);
      EXPECT_EQ(p.z, before.z);
      EXPECT_EQ(p.record, before.record);
      EXPECT_EQ(p.state, before.state);
    }
  }
}

// Selectors are device data the host cannot read before the run: a slot
// outside the state aborts naming the operation, on the fused and the
// materialised path.
using GdnConvFormsDeathTest = GdnConvForms;

TEST_F(GdnConvFormsDeathTest, OutOfRangeSlotsAbortNamingTheOperation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto q8 = linear_test::random_weight(QType::Q8_G32_FP16, kC + kV, kK, rng_);
  drelix::DeviceArena arena(1 << 22);
  for (int b : {1, 2}) {  // fused split-K, materialised rows
    Problem p = make_problem(3, b, rng_);
    auto run = [&] {
      ops::gdn_input_proj_conv_snapshot(p.t_x(), q8->weight, p.t_cw(), p.t_state(), p.t_valid(), p.t_source(),
                                        p.t_history(), p.plane(p.query, kQ), p.plane(p.key, kQ),
                                        p.plane(p.value, kV), p.plane(p.z, kV), ActivationPolicy::A16Only,
                                        &arena, device_);
      cudaStreamSynchronize(device_.stream);
    };
    p.history[0] = kSlots - 2;  // columns 0..2 need slots 22..24
    EXPECT_DEATH(run(), "gdn_input_proj: history slot 24 is outside \\[0, 24\\)");
    p.history[0] = 0;
    p.source[0] = -1;
    EXPECT_DEATH(run(), "gdn_input_proj: state slot -1 is outside \\[0, 24\\)");
  }
}

TEST(GdnConvSizers, SizesAndRefusals) {
  linear_test::ExactAdmission exact;
  const auto A16 = ActivationPolicy::A16Only, A8 = ActivationPolicy::AllowA8, A4 = ActivationPolicy::AllowA4;
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(2048, 2048, 6144, 1, 1, 3), 0u);
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(2048, 2048, 6144, 1, 1, 4), 81920u);
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(2048, 2048, 6144, 1, 5, 6), 0u);
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(2048, 2048, 6144, 1, 5, 7), 143360u);
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(2048, 2048, 6144, 3, 1, 16), 20480u * 3 * 16);
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(2048, 2048, 4096, 1, 1, 16), 0u);
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(2048, 2048, 4096, 1, 1, 40), 16384u * 40);
  EXPECT_EQ(ops::gdn_input_proj_conv_record_workspace(2048, 2048, 4096, 8, 2, 16), 0u);
  // FP8: one row fuses for W in 1..3 and 7..10 (A16); A8 plans from W = 10.
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(QType::FP8, 16384, 5120, A16, 1, 1, 3), 0u);
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(QType::FP8, 16384, 5120, A16, 1, 1, 9), 20480u * 6);
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(QType::FP8, 16384, 5120, A8, 1, 1, 10),
            20480u * 10 + 5120 * 10 + 40);
  EXPECT_EQ(ops::gdn_input_proj_conv_record_workspace(QType::FP8, 16384, 5120, A8, 2, 2, 5), 5124u * 10);
  EXPECT_EQ(ops::gdn_input_proj_conv_record_workspace(QType::FP8, 16384, 5120, A16, 2, 2, 5), 0u);
  // NVFP4: one row under AllowA4 materialises from W = 4.
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(QType::NVFP4, 16384, 5120, A4, 1, 1, 3), 0u);
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(QType::NVFP4, 16384, 5120, A4, 1, 1, 4),
            23040u * 4 + 320 * 256);
  EXPECT_EQ(ops::gdn_input_proj_conv_record_workspace(QType::NVFP4, 16384, 5120, A4, 1, 2, 3), 0u);
  EXPECT_EQ(ops::gdn_input_proj_conv_record_workspace(QType::NVFP4, 16384, 5120, A4, 2, 2, 3),
            2560u * 6 + 320 * 256);
  EXPECT_EQ(message_of([&] {
              ops::gdn_input_proj_conv_snapshot_workspace(QType::NVFP4, 16384, 5120, A16, 1, 1, 40);
            }),
            "nvfp4 gdn conv A16 is registered only through T=16");
  EXPECT_EQ(message_of([&] { ops::gdn_input_proj_conv_snapshot_workspace(2048, 2048, 6144, 2, 1, 17); }),
            "gdn_input_proj_conv_snapshot workspace: invalid B/W domain");
  EXPECT_EQ(message_of([&] { ops::gdn_input_proj_conv_record_workspace(2048, 2048, 6144, 1, 1, 4); }),
            "gdn_input_proj_conv_record workspace: invalid B/T domain");
  EXPECT_EQ(message_of([&] { ops::gdn_input_proj_conv_record_workspace(2048, 1024, 6144, 1, 2, 4); }),
            "gdn_input_proj_conv_record workspace: unregistered shape");
  EXPECT_EQ(message_of([&] {
              ops::gdn_input_proj_conv_record_workspace(QType::Q8_G32_FP16, 12288, 2048, A16, 1, 2, 4);
            }),
            "gdn_input_proj_conv_record workspace: unsupported single-parent profile");
  EXPECT_EQ(message_of([&] {
              ops::gdn_input_proj_conv_snapshot_workspace(QType::FP8, 16384, 5120,
                                                          static_cast<ActivationPolicy>(3), 1, 1, 4);
            }),
            "gdn_input_proj: invalid compute policy");
}

}  // namespace
