// ops::context_kv_materialize on the host backend: values and keys of both
// weight formats against a float64 computation from the logical codes and
// scales (projection, RMS norm, rotary embedding), lane validity, ring rows,
// the check order and stream order.
#include "ops/context_kv_materialize/context_kv_materialize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "core/shape_admission.h"
#include "device/host_control.h"
#include "ops/kv_cache/device_buffers.h"
#include "ops/linear/weight_fixture.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;

// Builds random weights, contexts and caches in the fixture, runs the operation on a host stream,
// and compares the cache contents with a slow double-precision reference. A test calls make_layers
// before make_operands, because the context length comes from the feature count stored by the
// former. Both keep host copies of what they upload, and project and expect_column compute from
// those copies. The caches start filled with a marker byte, so written can tell which ring rows
// were left alone. In deferred mode the stream must be synchronised before results are read.
constexpr int kSlots = 3;
constexpr int kPadded = 2048;
constexpr std::uint8_t kUnwritten = 0xab;

class ContextKVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    // Queued work may still point into the fixture's buffers and stream, so it has to finish
    // before the stream is destroyed here and the members are destroyed afterwards.
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }

  // Two weights (keys, values) shared by the five layers; each layer has its
  // own key norm weight and cache.
  // `features` and `count` other than 5120 and 5 are a small draft model's
  // geometry, admitted under structural kernel-shape admission.
  void make_layers(drelix::QType format, int features = 5120, int count = kContextKVLayers) {
    features_ = features;
    count_ = count;
    // Fixed seeds make each run use the same weights, so a tolerance failure can be reproduced.
    std::mt19937 rng(format == drelix::QType::NVFP4 ? 7 : 8);
    key_ = linear_test::random_weight(format, 1024, features, rng);
    value_ = linear_test::random_weight(format, 1024, features, rng);
    norms_.clear();
    // All five layers are built even when count is smaller. The extra ones keep their marker
    // bytes, which lets a test show that a shorter call leaves them untouched.
    for (int l = 0; l < kContextKVLayers; ++l) {
      ContextKVMaterializeLayer& layer = layers_[l];
      layer.key_weight = key_->weight;
      layer.value_weight = value_->weight;
      std::vector<std::uint16_t> norm(128);
      // Each layer gets a different norm, so mixing up layers changes the keys: element 5 is 0.55
      // in layer 0 and 0.65 in layer 1. The values stay the same across layers because the weights
      // are shared.
      for (int d = 0; d < 128; ++d) norm[d] = drelix::float_to_bf16(0.5f + 0.01f * d + 0.1f * l);
      norms_.push_back(norm);
      layer.key_norm_weight = Tensor(buffers_.upload(norm), DType::BF16, {128});
      layer.cache.geometry = {2048, kPadded, 8, 128, kSlots};
      // Two bytes per element: 128 * 2048 * 8 * 3 * 2 is 12 MiB for each of K and V in every
      // layer.
      const std::uint64_t bytes = 128ull * kPadded * 8 * kSlots * 2;
      layer.cache.k = Tensor(buffers_.allocate(bytes, kUnwritten), DType::BF16, {128, kPadded, 8, kSlots});
      layer.cache.v = Tensor(buffers_.allocate(bytes, kUnwritten), DType::FP16, {128, kPadded, 8, kSlots});
    }
  }

  // Positions are listed lane by lane, width entries each, while counts and slots have one entry
  // per lane. Entries past a lane's count are still uploaded, so a test can check that they are
  // ignored.
  void make_operands(int width, int lanes, const std::vector<std::int32_t>& positions,
                     const std::vector<std::int32_t>& counts, const std::vector<std::int32_t>& slots,
                     float spread = 1.0f) {
    std::mt19937 rng(99);
    std::normal_distribution<float> normal(0.0f, spread);
    context_values_.resize(static_cast<std::size_t>(features_) * width * lanes);
    // The stored value is the rounded BF16 one, so the reference and the operation start from
    // identical inputs and input rounding adds no error.
    for (auto& x : context_values_) x = drelix::float_to_bf16(normal(rng));
    context_ = Tensor(buffers_.upload(context_values_), DType::BF16, {features_, width, lanes});
    positions_values_ = positions;
    positions_ = Tensor(buffers_.upload(positions), DType::I32, {width, lanes});
    counts_ = Tensor(buffers_.upload(counts), DType::I32, {lanes});
    slots_values_ = slots;
    slots_ = Tensor(buffers_.upload(slots), DType::I32, {lanes});
  }

  // Float64 projection of context column `column` by a fixture weight.
  std::vector<double> project(const linear_test::HostWeight& w, int column) const {
    std::vector<double> y(1024, 0.0);
    const double divisor = w.weight.qtype == drelix::QType::NVFP4 ? w.weight.weight_divisor : 1.0;
    const auto features = static_cast<std::size_t>(features_);
    // A group size of zero marks a format without scales, and the test avoids dividing by it.
    const std::size_t groups = w.group != 0 ? features / static_cast<std::size_t>(w.group) : 0;
    for (std::size_t n = 0; n < 1024; ++n) {
      double sum = 0;
      for (std::size_t e = 0; e < features; ++e) {
        // Scales are stored row by row, one per group. With groups of 32 and 5120 features a row
        // has 160 scales, so element 40 of row 1 uses scale 160 + 1 = 161.
        const double scale = w.group != 0 ? w.scales[n * groups + e / w.group] : 1.0;  // BF16: none
        sum += linear_test::code_value(w, n * features + e) * scale *
               drelix::bf16_to_float(context_values_[static_cast<std::size_t>(column) * features + e]);
      }
      // The divisor applies to the whole row, so dividing once after the sum gives the same result
      // as dividing every term.
      y[n] = sum / divisor;
    }
    return y;
  }

  // Checks lane b's column t against the float64 definition in every layer.
  void expect_column(int width, int b, int t) {
    const int column = b * width + t;
    const int position = positions_values_[column];
    const int slot = slots_values_[b];
    const std::vector<double> values = project(*value_, column);
    const std::vector<double> keys = project(*key_, column);
    for (int l = 0; l < count_; ++l) {
      const auto* cache_k = test::at<std::uint16_t>(layers_[l].cache.k.data);
      const auto* cache_v = test::at<std::uint16_t>(layers_[l].cache.v.data);
      for (int h = 0; h < 8; ++h) {
        // The slot is the outermost index, then the head, the ring row and the element. Position
        // 2050 in slot 1, head 0 lands in ring row 2, so base is (8 * 2048 + 2) * 128 = 2097408.
        // The LL suffix keeps the product in 64 bits.
        const std::int64_t base = ((slot * 8LL + h) * kPadded + position % 2048) * 128;
        double squares = 0;
        for (int d = 0; d < 128; ++d) squares += keys[h * 128 + d] * keys[h * 128 + d];
        // Each head is normalised on its own over its 128 elements; the small constant keeps the
        // root away from zero for an all-zero head.
        const double r = 1.0 / std::sqrt(squares / 128 + 1e-6);
        double z[128];
        for (int d = 0; d < 128; ++d) {
          z[d] = keys[h * 128 + d] * r * drelix::bf16_to_float(norms_[l][d]);
        }
        for (int d = 0; d < 128; ++d) {
          const double v = values[h * 128 + d];
          // The relative part covers FP16 rounding and single-precision summation, and the
          // absolute part covers sums that cancel to nearly zero.
          ASSERT_NEAR(drelix::fp16_to_float(cache_v[base + d]), v, 0.005 * std::fabs(v) + 1e-3)
              << "value " << l << "/" << h << "/" << d;
          const int i = d % 64;
          // The angle uses the full position, not the ring row, so positions 2 and 2050 share a
          // row but rotate differently.
          const double angle = position * std::pow(1e7, -i / 64.0);
          // Elements i and i + 64 form a rotated pair. For d = 70, i is 6 and the result is z[6] *
          // sin + z[70] * cos.
          const double expected = d < 64 ? z[i] * std::cos(angle) - z[i + 64] * std::sin(angle)
                                         : z[i] * std::sin(angle) + z[i + 64] * std::cos(angle);
          // Looser than for values, since BF16 rounding alone can be off by 1/256, about 0.4
          // percent.
          ASSERT_NEAR(drelix::bf16_to_float(cache_k[base + d]), expected, 0.01 * std::fabs(expected) + 0.01)
              << "key " << l << "/" << h << "/" << d;
        }
      }
    }
  }

  // Takes a ring row, not a position, so callers reduce it modulo 2048 first. A false result means
  // that K and V both still hold the marker in all eight heads.
  bool written(int layer, int slot, int ring) const {
    const auto* v = test::at<std::uint8_t>(layers_[layer].cache.v.data);
    const auto* k = test::at<std::uint8_t>(layers_[layer].cache.k.data);
    for (int h = 0; h < 8; ++h) {
      const std::int64_t base = (((slot * 8LL + h) * kPadded + ring) * 128) * 2;
      // 256 bytes are the 128 two-byte elements of one head.
      for (int i = 0; i < 256; ++i) {
        if (v[base + i] != kUnwritten || k[base + i] != kUnwritten) return true;
      }
    }
    return false;
  }

  test::DeviceBuffers buffers_;
  drelix::DeviceArena arena_{1u << 22};
  cudaStream_t stream_ = nullptr;
  std::unique_ptr<linear_test::HostWeight> key_, value_;
  std::vector<std::vector<std::uint16_t>> norms_;
  std::array<ContextKVMaterializeLayer, kContextKVLayers> layers_;
  // The feature count shapes the reference projection and the context; the layer count limits only
  // how many layers expect_column compares.
  int features_ = 5120, count_ = kContextKVLayers;
  std::vector<std::uint16_t> context_values_;
  std::vector<std::int32_t> positions_values_, slots_values_;
  Tensor context_, positions_, counts_, slots_;
};

TEST_F(ContextKVTest, Q8LanesWriteTheirValidColumnsAtTheirRingRows) {
  make_layers(drelix::QType::Q8_G32_FP16);
  // Lane 0: two of three columns (positions 0, 2050, -); lane 1: count 0,
  // below lo = 1, writes nothing; lane 2: all three columns.
  make_operands(3, 3, {0, 2050, 7, 11, 12, 13, 300, 301, 302}, {2, 0, 3}, {1, 0, 2});
  // The envelope bounds the counts that take part: 2 and 3 lie within 1 to 3, while 0 does not.
  context_kv_materialize(context_, positions_, counts_, slots_, layers_, {1, 3}, arena_, stream_);
  expect_column(3, 0, 0);  // position 0: no rotation
  expect_column(3, 0, 1);  // position 2050: ring row 2
  expect_column(3, 2, 2);
  // The first and last layers stand for the whole stack.
  for (int l : {0, 4}) {
    EXPECT_FALSE(written(l, 1, 7));   // lane 0's third column is past its count
    EXPECT_FALSE(written(l, 0, 11));  // lane 1 is outside the envelope
    EXPECT_FALSE(written(l, 0, 12));
    EXPECT_TRUE(written(l, 2, 300));
  }
  EXPECT_EQ(arena_.offset(), 0u);  // the workspace mark rewound
}

TEST_F(ContextKVTest, Nvfp4ProjectionAppliesTheWeightDivisor) {
  make_layers(drelix::QType::NVFP4);
  // Position 4097 wraps to ring row 1 but must still be rotated by 4097.
  make_operands(1, 1, {4097}, {1}, {2});
  context_kv_materialize(context_, positions_, counts_, slots_, layers_, {1, 1}, arena_, stream_);
  expect_column(1, 0, 0);
}

TEST_F(ContextKVTest, ValuesBeyondFp16RangeSaturate) {
  make_layers(drelix::QType::Q8_G32_FP16);
  make_operands(1, 1, {9}, {1}, {0}, 30000.0f);
  context_kv_materialize(context_, positions_, counts_, slots_, layers_, {1, 1}, arena_, stream_);
  // The loop reads the cache directly, so any outstanding work has to be finished first.
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  const std::vector<double> values = project(*value_, 0);
  const auto* cache_v = test::at<std::uint16_t>(layers_[4].cache.v.data);
  int saturated = 0;
  for (int n = 0; n < 1024; ++n) {
    // Slot 0 adds no offset. Output n belongs to head n / 128 and element n % 128, at ring row 9.
    const float v =
        drelix::fp16_to_float(cache_v[((n / 128) * static_cast<std::int64_t>(kPadded) + 9) * 128 + n % 128]);
    ASSERT_TRUE(std::isfinite(v)) << n;
    // 65504 is the largest finite FP16 value, and 65520 is where ordinary rounding would give
    // infinity. Anything between the two rounds to 65504 anyway, so only larger magnitudes show
    // that the result is clamped.
    if (std::fabs(values[n]) > 65520.0) {
      EXPECT_EQ(v, values[n] > 0 ? 65504.0f : -65504.0f) << n;
      ++saturated;
    }
  }
  // Guards against an empty pass, in case the random inputs no longer reach the overflow range.
  EXPECT_GT(saturated, 100);
}

TEST_F(ContextKVTest, DeferredExecutionEqualsEagerAndHiZeroEnqueuesNothing) {
  make_layers(drelix::QType::Q8_G32_FP16);
  make_operands(2, 1, {5, 6}, {2}, {0});
  drelix::host::set_stream_mode(drelix::host::StreamMode::kDeferred);
  // An upper bound of zero means no lane can contribute, so the call returns with the queue still
  // empty although the lane's count is 2.
  context_kv_materialize(context_, positions_, counts_, slots_, layers_, {0, 0}, arena_, stream_);
  EXPECT_EQ(drelix::host::pending_work(stream_), 0u);
  context_kv_materialize(context_, positions_, counts_, slots_, layers_, {1, 2}, arena_, stream_);
  EXPECT_EQ(drelix::host::pending_work(stream_), 2u);  // projection, key post
  // The cache must stay untouched until the queue runs, which shows that the writes happen in
  // stream order and not during the call.
  EXPECT_FALSE(written(0, 0, 5));
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  expect_column(2, 0, 1);
}

TEST_F(ContextKVTest, ChecksRunInOrder) {
  make_layers(drelix::QType::Q8_G32_FP16);
  make_operands(2, 2, {0, 1, 0, 1}, {2, 2}, {0, 1});
  std::mt19937 rng(5);
  const auto q4 = linear_test::random_weight(drelix::QType::Q4_G64_FP16, 1024, 5120, rng);
  const auto fp4 = linear_test::random_weight(drelix::QType::NVFP4, 1024, 5120, rng);
  struct Case {
    const char* message;
    Tensor context, positions, counts, slots;
    ExecutionEnvelope envelope;
    std::array<ContextKVMaterializeLayer, kContextKVLayers> layers;
  };
  std::vector<Case> cases;
  // Every case starts from a fresh copy of the valid operands, so a mutation reaches neither the
  // fixture nor the next case.
  auto add = [&](const char* message, auto mutate) {
    Case c{message, context_, positions_, counts_, slots_, {1, 2}, layers_};
    mutate(c);
    cases.push_back(c);
  };
  // Two operands are wrong here: nine lanes and a bad positions type. The expected message is the
  // one about W/B, so that check must come before the positions check.
  add("context_kv_materialize: invalid W/B", [](Case& c) {
    c.context.ne[2] = 9;
    c.positions.dtype = DType::FP32;
  });
  add("context_kv_materialize: unsupported W/B profile", [](Case& c) { c.context.ne[1] = 17; });
  add("context_kv_materialize: invalid context", [](Case& c) { c.context.data += 2; });
  add("context_kv_materialize: invalid positions", [](Case& c) { c.positions.ne[0] = 3; });
  add("context_kv_materialize: invalid counts", [](Case& c) { c.counts.dtype = DType::I64; });
  add("context_kv_materialize: invalid state slots", [](Case& c) { c.slots.data = 0; });
  // The upper bound 3 exceeds the context width of 2.
  add("context_kv_materialize: invalid execution envelope", [](Case& c) { c.envelope = {2, 3}; });
  add("context_kv_materialize: invalid key weight", [&](Case& c) { c.layers[2].key_weight = q4->weight; });
  // The first key weight chose Q8; an NVFP4 value weight does not belong.
  add("context_kv_materialize: invalid value weight",
      [&](Case& c) { c.layers[0].value_weight = fp4->weight; });
  add("context_kv_materialize: invalid key norm weight",
      [](Case& c) { c.layers[1].key_norm_weight.ne[0] = 64; });
  add("context_kv_materialize: invalid cyclic cache geometry",
      [](Case& c) { c.layers[3].cache.geometry.capacity = 4096; });
  add("context_kv_materialize: invalid cyclic cache geometry",
      [](Case& c) { c.layers[4].cache.geometry.slots = 2; });
  add("context_kv_materialize: invalid cache K", [](Case& c) { c.layers[0].cache.k.dtype = DType::FP16; });
  add("context_kv_materialize: invalid cache V", [](Case& c) { c.layers[0].cache.v.data += 8; });
  for (const Case& c : cases) {
    try {
      context_kv_materialize(c.context, c.positions, c.counts, c.slots, c.layers, c.envelope, arena_,
                             stream_);
      ADD_FAILURE() << "accepted; expected " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The unmodified operands would write position 0 of lane 0 into slot 0, so an untouched row
  // shows that no refused call wrote there.
  EXPECT_FALSE(written(0, 0, 0));
}

// A small draft model's two layers over 256-element features: written
// under structural admission, refused as the cuda backend refuses them.
TEST_F(ContextKVTest, SmallDraftGeometryRunsOnlyUnderStructuralAdmission) {
  make_layers(drelix::QType::Q8_G32_FP16, 256, 2);
  make_operands(2, 2, {3, 4, 2049, 2050}, {2, 1}, {1, 2});
  const std::span<const ContextKVMaterializeLayer> two(layers_.data(), 2);
  {
    // The message is only stored here and compared after Structural is set again, so a mismatch
    // does not leave the stricter mode on for the rest of the test.
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
    std::string refused;
    try {
      context_kv_materialize(context_, positions_, counts_, slots_, two, {1, 2}, arena_, stream_);
    } catch (const std::invalid_argument& e) {
      refused = e.what();
    }
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
    // With 256 features the context is the first operand to fail, ahead of the weights and layers.
    EXPECT_EQ(refused, "context_kv_materialize: invalid context");
  }
  context_kv_materialize(context_, positions_, counts_, slots_, two, {1, 2}, arena_, stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  expect_column(2, 0, 0);
  expect_column(2, 0, 1);
  // Lane 1's first column is at position 2049, so it goes to ring row 1 of slot 2.
  expect_column(2, 1, 0);
  EXPECT_FALSE(written(1, 2, 2));  // lane 1's second column is past its count
  EXPECT_FALSE(written(2, 1, 3));  // the third layer is not part of the call
  const auto none = std::span<const ContextKVMaterializeLayer>(layers_.data(), 0);
  EXPECT_THROW(
      {
        try {
          context_kv_materialize(context_, positions_, counts_, slots_, none, {1, 2}, arena_, stream_);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "context_kv_materialize: invalid layer count");
          // Rethrown so that the enclosing EXPECT_THROW still sees the exception; the inner catch
          // exists only to compare the message.
          throw;
        }
      },
      std::invalid_argument);
}

// A small draft whose weights are BF16: no kernel unit reads that format, so
// only the permissive host takes it, computing the reference projection.
TEST_F(ContextKVTest, Bf16WeightsOfASmallDraftRunOnlyUnderStructuralAdmission) {
  make_layers(drelix::QType::BF16, 256, 2);
  make_operands(2, 1, {5, 6}, {2}, {1});
  const std::span<const ContextKVMaterializeLayer> two(layers_.data(), 2);
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
  EXPECT_THROW(context_kv_materialize(context_, positions_, counts_, slots_, two, {2, 2}, arena_, stream_),
               std::invalid_argument);
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  // Both ends of the envelope are 2, matching the lane's count exactly, so both columns are
  // written.
  context_kv_materialize(context_, positions_, counts_, slots_, two, {2, 2}, arena_, stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  expect_column(2, 0, 0);
  expect_column(2, 0, 1);
  // A BF16 key weight beside a Q8 value weight is refused.
  const std::unique_ptr<linear_test::HostWeight> q8 = [] {
    std::mt19937 rng(3);
    return linear_test::random_weight(drelix::QType::Q8_G32_FP16, 1024, 256, rng);
  }();
  // The span views the fixture's array, so this change reaches the next call through the same
  // span. Layer 0 stays valid, which shows that later layers are checked too.
  layers_[1].value_weight = q8->weight;
  try {
    context_kv_materialize(context_, positions_, counts_, slots_, two, {2, 2}, arena_, stream_);
    ADD_FAILURE() << "mixed formats were taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "context_kv_materialize: invalid value weight");
  }
}

using ContextKVDeathTest = ContextKVTest;

// A bad slot ends the process, unlike the malformed operands above, which throw. The threadsafe
// style starts the test program again and runs this test from its beginning in the child, so the
// set-up is repeated there. Slot 3 equals kSlots and is the first index past the end.
TEST_F(ContextKVDeathTest, OutOfRangeStateSlotAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make_layers(drelix::QType::Q8_G32_FP16);
  make_operands(1, 1, {3}, {1}, {kSlots});
  // The expected text is a regular expression, so the bracket and parenthesis of the range are
  // escaped. It spells out the number 3 and must change along with kSlots.
  EXPECT_DEATH(
      context_kv_materialize(context_, positions_, counts_, slots_, layers_, {1, 1}, arena_, stream_),
      "context_kv_materialize: state slot 3 is outside \\[0, 3\\)");
}

}  // namespace
}  // namespace ops
