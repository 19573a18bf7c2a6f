// The GDN replay record and fold on the host backend: recording leaves the
// pooled state untouched and matches gated_delta_net column by column; a fold
// of E columns equals gated_delta_net over the recorded columns; the
// convolution window shift; the plan's and the fold's refusals.
#include "ops/linear_attention/gated_delta_net/gated_delta_net_replay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "core/shape_admission.h"
#include "device/host_control.h"
#include "ops/kv_cache/device_buffers.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;

// The record call refuses any scale that is not 1/sqrt(128), so the reference runs use the same
// constant.
const float kScale = 1.0f / std::sqrt(128.0f);

// Works because device addresses on the host backend can be dereferenced directly, which lets the
// tests read and fill tensors without copies.
template <typename T>
T* host(std::uint64_t address) {
  return reinterpret_cast<T*>(address);
}

// Supplies a fresh stream and seeded operands. The tensors the helpers return carry raw addresses
// from buffers_, so they are meant for use within one test.
class GdnReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    // Queued work may still refer to the stream and the buffers, so it is drained before the
    // controls are reset and the stream is destroyed.
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }
  Tensor bf16(std::initializer_list<std::int32_t> shape, std::uint32_t seed, float spread = 1.0f) {
    // The tensor at address 0 serves to count the elements of the shape; its data is not read. The
    // same seed and shape reproduce the same values.
    const Tensor t(0, DType::BF16, shape);
    std::vector<std::uint16_t> values(static_cast<std::size_t>(t.elements()));
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, spread);
    for (auto& x : values) x = drelix::float_to_bf16(normal(rng));
    return Tensor(buffers_.upload(values), DType::BF16, shape);
  }
  Tensor fp32(std::initializer_list<std::int32_t> shape, std::uint32_t seed, float lo, float hi) {
    const Tensor t(0, DType::FP32, shape);
    std::vector<float> values(static_cast<std::size_t>(t.elements()));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(lo, hi);
    for (auto& x : values) x = uniform(rng);
    return Tensor(buffers_.upload(values), DType::FP32, shape);
  }
  // A recognisable fill byte such as 0xab lets a test tell bytes that were written, even with
  // zeros, from bytes that were left alone.
  Tensor empty(DType dtype, std::initializer_list<std::int32_t> shape, std::uint8_t fill = 0) {
    const Tensor t(0, dtype, shape);
    return Tensor(buffers_.allocate(t.bytes(), fill), dtype, shape);
  }
  Tensor slots(const std::vector<std::int32_t>& values) {
    return Tensor(buffers_.upload(values), DType::I32, {static_cast<std::int32_t>(values.size())});
  }

  test::DeviceBuffers buffers_;
  cudaStream_t stream_ = nullptr;
};

// Two rows start from different slots (2 and 0) and have different valid counts (3 and 6 of 6
// columns), so a mix-up of row, slot or column indices changes the result. The reference for each
// row is a plain gated_delta_net call over the valid columns alone.
TEST_F(GdnReplayTest, RecordMatchesTheRecurrenceAndLeavesThePoolUntouched) {
  constexpr int kHv = 32, kW = 6, kB = 2, kSlots = 3;
  const Tensor q = bf16({128, 16, kW, kB}, 1), k = bf16({128, 16, kW, kB}, 2);
  const Tensor v = bf16({128, kHv, kW, kB}, 3);
  const Tensor g = fp32({kHv, kW, kB}, 4, -0.4f, 0.0f), beta = fp32({kHv, kW, kB}, 5, 0.0f, 1.0f);
  const Tensor states = fp32({128, 128, kHv, kSlots}, 6, -0.1f, 0.1f);
  // The pool is copied before the call, since recording has to advance its state somewhere other
  // than in the pooled slots.
  const std::vector<float> pool_before(host<float>(states.data),
                                       host<float>(states.data) + states.elements());
  const Tensor initial = slots({2, 0}), valid = slots({3, 6});
  const Tensor key = empty(DType::BF16, {128, 16, kW, kB}, 0xab);
  const Tensor value = empty(DType::BF16, {128, kHv, kW, kB}, 0xab);
  const Tensor gate = empty(DType::FP32, {2, kHv, kW, kB}, 0xab);
  const Tensor out = empty(DType::BF16, {128, kHv, kW, kB}, 0xab);
  gated_delta_net_replay_record(q, k, v, g, beta, kScale, states, valid, initial, key, value, gate, out,
                                stream_);
  // The comparison spans all three slots, including slot 1, which no row names.
  EXPECT_EQ(std::memcmp(pool_before.data(), host<float>(states.data), states.bytes()), 0);

  const std::int32_t first_slot[kB] = {2, 0};
  const int columns[kB] = {3, 6};
  drelix::DeviceArena arena(1u << 20);
  for (int b = 0; b < kB; ++b) {
    SCOPED_TRACE("row " + std::to_string(b));
    // The same columns through gated_delta_net from the row's slot.
    const int n = columns[b];
    // Columns of a row lie one after another, so the first n of them form a contiguous tensor at
    // the row's start address; nb[3] is the byte step between rows.
    const Tensor qb(q.data + b * q.nb[3], DType::BF16, {128, 16, n});
    const Tensor kb(k.data + b * k.nb[3], DType::BF16, {128, 16, n});
    const Tensor vb(v.data + b * v.nb[3], DType::BF16, {128, kHv, n});
    const Tensor gb(g.data + b * g.nb[2], DType::FP32, {kHv, n});
    const Tensor betab(beta.data + b * beta.nb[2], DType::FP32, {kHv, n});
    const Tensor state_in(states.data + first_slot[b] * states.nb[3], DType::FP32, {128, 128, kHv});
    const Tensor state_out = empty(DType::FP32, {128, 128, kHv});
    const Tensor expected = empty(DType::BF16, {128, kHv, n});
    // With n = 3 or 6 this is below the 16 tokens at which chunking starts, so the reference steps
    // token by token and the outputs can be compared bit for bit. Its final state goes to a
    // scratch tensor and is not compared, as recording keeps none.
    gated_delta_net(qb, kb, vb, gb, betab, kScale, true, arena, state_in, state_out, expected,
                    drelix::ExecutionDevice{stream_, 188});
    const auto* got = host<std::uint16_t>(out.data + b * out.nb[3]);
    ASSERT_EQ(std::memcmp(got, host<std::uint16_t>(expected.data), expected.bytes()), 0);
    // Columns past the valid count are zero and leave their records alone.
    for (int w = n; w < kW; ++w) {
      // The output was prefilled with 0xab, so a zero here proves that the column was written
      // rather than skipped.
      for (int i = 0; i < 128 * kHv; ++i) ASSERT_EQ(got[w * 128 * kHv + i], 0);
      // One key column is 128 * 16 BF16 values, hence 4096 bytes that must still hold the fill.
      // Row 0 checks columns 3 to 5; row 1 has no such columns.
      const auto* raw_key = host<std::uint8_t>(key.data + b * key.nb[3] + w * key.nb[2]);
      for (int i = 0; i < 128 * 16 * 2; ++i) ASSERT_EQ(raw_key[i], 0xab);
    }
    EXPECT_EQ(std::memcmp(host<void>(key.data + b * key.nb[3]), host<void>(kb.data), kb.bytes()), 0);
    EXPECT_EQ(std::memcmp(host<void>(value.data + b * value.nb[3]), host<void>(vb.data), vb.bytes()), 0);
    for (int w = 0; w < n; ++w) {
      for (int h = 0; h < kHv; ++h) {
        // The gate record interleaves the two FP32 inputs: element 0 of each pair is g and element
        // 1 is beta, per value head and column. The fold tests unpack the same order.
        const float* pair = host<float>(gate.data + b * gate.nb[3] + w * gate.nb[2] + h * gate.nb[1]);
        ASSERT_EQ(pair[0], host<float>(gb.data)[w * kHv + h]);
        ASSERT_EQ(pair[1], host<float>(betab.data)[w * kHv + h]);
      }
    }
  }
}

// Each case changes one operand of an otherwise valid call, so the message identifies the check
// that fired. Malformed operands throw std::invalid_argument, while a bad slot number inside a
// valid slot tensor aborts the process.
TEST_F(GdnReplayTest, RecordRefusals) {
  constexpr int kHv = 32, kW = 3;
  const Tensor q = bf16({128, 16, kW, 1}, 1), k = bf16({128, 16, kW, 1}, 2);
  const Tensor v = bf16({128, kHv, kW, 1}, 3);
  const Tensor g = fp32({kHv, kW, 1}, 4, -0.4f, 0.0f), beta = fp32({kHv, kW, 1}, 5, 0.0f, 1.0f);
  const Tensor states = empty(DType::FP32, {128, 128, kHv, 1});
  const Tensor initial = slots({0});
  const Tensor key = empty(DType::BF16, {128, 16, kW, 1});
  const Tensor value = empty(DType::BF16, {128, kHv, kW, 1});
  const Tensor gate = empty(DType::FP32, {2, kHv, kW, 1});
  const Tensor out = empty(DType::BF16, {128, kHv, kW, 1});
  // The lambda takes the four arguments that the cases vary and captures the rest. Passing
  // Tensor{} for the valid columns is accepted: those calls get as far as the checks of other
  // operands.
  auto expect_refusal = [&](const std::string& message, Tensor q_, Tensor valid_, Tensor out_, float scale) {
    try {
      gated_delta_net_replay_record(q_, k, v, g, beta, scale, states, valid_, initial, key, value, gate, out_,
                                    stream_);
      ADD_FAILURE() << "accepted; expected " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  Tensor narrow = q;
  // The other operands keep 3 columns, yet the geometry message is expected, so the width check
  // comes before the shapes are compared with each other.
  narrow.ne[2] = 1;  // a verify width of 1
  expect_refusal("gated_delta_net_replay_record: unsupported geometry", narrow, Tensor{}, out, kScale);
  Tensor misaligned = q;
  // Four bytes is a whole number of BF16 elements, so this case shows that the data address needs
  // a stricter alignment than the element size.
  misaligned.data += 4;
  expect_refusal("gated_delta_net_replay_record: invalid q", misaligned, Tensor{}, out, kScale);
  Tensor valid = slots({1});
  // FP32 and I32 have the same size, so the type tag is the sole difference here.
  valid.dtype = DType::FP32;
  expect_refusal("gated_delta_net_replay_record: invalid valid columns", q, valid, out, kScale);
  expect_refusal("gated_delta_net_replay_record: scale must be 1/sqrt(128)", q, Tensor{}, out, 0.089f);
  // This output has the right type and shape but starts at the address of v, so writing results
  // would overwrite an input.
  const Tensor aliasing(v.data, DType::BF16, {128, kHv, kW, 1});
  expect_refusal("gated_delta_net_replay_record: tensors must not overlap", q, Tensor{}, aliasing, kScale);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pool has one slot, which makes 0 the one legal index. The slot tensor itself is well
  // formed, so the value is what gets rejected. The call runs in a child process, and the brackets
  // in the pattern are escaped because it is a regular expression.
  const Tensor outside = slots({1});
  EXPECT_DEATH(gated_delta_net_replay_record(q, k, v, g, beta, kScale, states, Tensor{}, outside, key, value,
                                             gate, out, stream_),
               "gated_delta_net_replay_record: initial state slot 1 is outside \\[0, 1\\)");
}

// A state pool and replay records of the 30-layer geometry, bound over one
// backing allocation as the program binds them.
struct FoldFixture {
  // Both members are views into the allocation described below them: records holds the key, value,
  // gate and conv planes, and state holds the pooled slots of every layer.
  drelix::GdnReplayRecords records;
  drelix::LinearAttentionStateLayout state;
  // Tests subtract this address from a tensor's address to find the same bytes in a snapshot of
  // the whole allocation.
  std::uint64_t backing = 0;
  std::uint64_t bytes = 0;
};

// The defaults describe the geometry the main fold test uses. A test may pass smaller numbers in
// member order, as {2, 2, 4, 1024} for layers, q/k heads, value heads and conv channels.
struct FoldGeometry {
  int layers = 30;
  int qk_heads = 16;
  int value_heads = 32;
  int conv_channels = 8192;
};

// Only the layers the tests inspect (0, 3 and 29, those that exist) get
// non-zero state; with `fill` false everything stays zero.
FoldFixture make_fold_fixture(test::DeviceBuffers& buffers, int width, int capacity, int slots,
                              bool fill = true, const FoldGeometry& shape = {}) {
  // Pool and records are planned into the same layout one after the other, so their regions are
  // distinct. The total must be read after both plans, or the allocation would miss the records.
  drelix::WorkspaceLayout layout;
  drelix::LinearAttentionStateSpec spec;
  spec.layers = static_cast<std::uint32_t>(shape.layers);
  spec.conv_channels = shape.conv_channels;
  spec.conv_width = 3;
  spec.value_heads = shape.value_heads;
  spec.value_head_dim = 128;
  spec.key_head_dim = 128;
  spec.slot_count = slots;
  spec.conv_dtype = DType::BF16;
  const auto pool_layout = drelix::LinearAttentionStatePool::plan(layout, spec);
  const drelix::GdnReplayGeometry geometry{shape.layers,   capacity,          width, shape.conv_channels,
                                           shape.qk_heads, shape.value_heads, 128,   128};
  const auto replay_layout = drelix::GdnReplayLayout::plan(layout, geometry);
  FoldFixture f;
  f.bytes = layout.total_bytes(256);
  f.backing = buffers.allocate(f.bytes);
  // Deterministic small values everywhere: state floats in [-0.05, 0.05],
  // BF16 record values, gates with log decay in [-0.4, 0] and beta in [0, 1].
  const drelix::DeviceSpan span{f.backing, f.bytes};
  // The pool object is local to this function; what outlives it are the layout and record views,
  // which refer to addresses in the backing allocation.
  const drelix::LinearAttentionStatePool pool(span, pool_layout);
  f.state = pool.state_layout();
  f.records = drelix::GdnReplayLayout::resolve(span, replay_layout);
  // The refusal test needs valid addresses and shapes but no contents, so it skips the costly
  // fill.
  if (!fill) return f;
  std::uint32_t seed = 12345;
  auto next = [&] {
    // The unsigned product wraps modulo 2^32 by definition, which keeps the sequence identical on
    // each run. Dropping the low 8 bits leaves 24, which a float holds exactly, so the largest
    // result is 16777215 / 16777216, just below 1.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;  // [0, 1)
  };
  for (const std::uint32_t l : {0u, 3u, 29u}) {
    // A two-layer geometry fills layer 0 and skips 3 and 29, whose views would not exist.
    if (l >= spec.layers) continue;
    const Tensor r = pool.layer_view(l).recurrent;
    for (std::int64_t i = 0; i < r.elements(); ++i) host<float>(r.data)[i] = 0.1f * next() - 0.05f;
    const Tensor c = pool.layer_view(l).conv;
    for (std::int64_t i = 0; i < c.elements(); ++i)
      host<std::uint16_t>(c.data)[i] = drelix::float_to_bf16(next());
  }
  for (const Tensor* t : {&f.records.conv, &f.records.key, &f.records.value}) {
    for (std::int64_t i = 0; i < t->elements(); ++i) {
      host<std::uint16_t>(t->data)[i] = drelix::float_to_bf16(2.0f * next() - 1.0f);
    }
  }
  // The step of 2 follows the pair layout: even elements receive g, odd ones beta.
  for (std::int64_t i = 0; i < f.records.gate.elements(); i += 2) {
    host<float>(f.records.gate.data)[i] = -0.4f * next();
    host<float>(f.records.gate.data)[i + 1] = next();
  }
  return f;
}

TEST_F(GdnReplayTest, FoldEqualsTheRecurrenceOverTheAcceptedColumnsAndShiftsTheWindow) {
  constexpr int kW = 5, kCapacity = 2, kSlots = 3, kHv = 32;
  const FoldFixture f = make_fold_fixture(buffers_, kW, kCapacity, kSlots);
  // One plan serves all the folds below; rows and extents are given with each fold, not when the
  // plan is made.
  const GdnReplayFoldPlan plan = prepare_gdn_replay_fold(f.records, f.state);
  // A byte copy of pool and records together gives the reference its starting state and later
  // proves which slots stayed as they were.
  const std::vector<std::uint8_t> before(host<std::uint8_t>(f.backing),
                                         host<std::uint8_t>(f.backing) + f.bytes);
  // Layers are recurrent_layer_stride bytes apart and slots within a layer nb[3] bytes apart, so
  // one view covers a single slot of a single layer.
  auto layer_state = [&](int layer, int slot) {
    return Tensor(
        f.state.recurrent.data + layer * f.state.recurrent_layer_stride + slot * f.state.recurrent.nb[3],
        DType::FP32, {128, 128, kHv});
  };
  // The layer stride is in bytes and is added before the cast; the index after it counts BF16
  // elements. Each slot holds 3 columns of 8192 channels, so slot 1, column 2, channel 77 is
  // element (1 * 3 + 2) * 8192 + 77 = 41037.
  auto conv_at = [&](int layer, int slot, int column, int channel) {
    return host<std::uint16_t>(f.state.conv.data +
                               layer * f.state.conv_layer_stride)[(slot * 3 + column) * 8192 + channel];
  };
  // Records are ordered by layer, then row, then column. With a capacity of 2, layer 29 row 1 is
  // record 59.
  auto record_conv = [&](int layer, int row, int column, int channel) {
    return host<std::uint16_t>(
        f.records.conv
            .data)[((static_cast<std::int64_t>(layer) * kCapacity + row) * kW + column) * 8192 + channel];
  };

  // Row 1 of the records folds E = 5 from slot 0 into slot 1.
  const std::vector<GdnReplayFoldRow> rows = {{2, 2, 0}, {0, 1, kW}};
  // A fold row gives source slot, destination slot and extent, and its position in the list
  // selects the record row. Position 0 has extent 0, so its records must have no effect.
  plan.fold(rows, stream_);
  drelix::DeviceArena arena(1u << 20);
  for (const int layer : {0, 29}) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    // Row 1 is the one folded with a non-zero extent, so its record index is layer * 2 + 1.
    const std::int64_t record = static_cast<std::int64_t>(layer) * kCapacity + 1;
    const Tensor k(f.records.key.data + record * f.records.key.nb[3], DType::BF16, {128, 16, kW});
    const Tensor v(f.records.value.data + record * f.records.value.nb[3], DType::BF16, {128, kHv, kW});
    std::vector<float> g(kHv * kW), beta(kHv * kW);
    const float* gates = host<float>(f.records.gate.data + record * f.records.gate.nb[3]);
    for (int i = 0; i < kHv * kW; ++i) {
      // gated_delta_net takes g and beta as separate planes, so the recorded pairs are split
      // before the upload.
      g[i] = gates[2 * i];
      beta[i] = gates[2 * i + 1];
    }
    const Tensor gt(buffers_.upload(g), DType::FP32, {kHv, kW});
    const Tensor bt(buffers_.upload(beta), DType::FP32, {kHv, kW});
    const Tensor source(buffers_.allocate(layer_state(layer, 0).bytes()), DType::FP32, {128, 128, kHv});
    // The starting state comes from the snapshot rather than from the pool, so the reference is
    // independent of anything the fold wrote.
    std::memcpy(host<void>(source.data), before.data() + (layer_state(layer, 0).data - f.backing),
                source.bytes());
    const Tensor expected = empty(DType::FP32, {128, 128, kHv});
    const Tensor out = empty(DType::BF16, {128, kHv, kW});
    // k also stands in for q, which the records do not hold. The query affects the output alone
    // and not the state update, so the state comparison remains valid and out is ignored.
    gated_delta_net(k, k, v, gt, bt, kScale, true, arena, source, expected, out,
                    drelix::ExecutionDevice{stream_, 188});
    EXPECT_EQ(
        std::memcmp(host<void>(expected.data), host<void>(layer_state(layer, 1).data), expected.bytes()), 0);
    // The first, an inner and the last channel are sampled. With all 5 columns folded, the window
    // of 3 consists of record columns 2, 3 and 4, and nothing of the old window remains.
    for (const int channel : {0, 4097, 8191}) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(conv_at(layer, 1, c, channel), record_conv(layer, 1, kW - 3 + c, channel));
      }
    }
  }
  // The row with extent 0 changed nothing: slot 2 and slot 0 keep their bytes.
  for (const int slot : {0, 2}) {
    // Slot 0 was a source and slot 2 had both roles with extent 0; neither may differ from the
    // snapshot.
    for (const int layer : {0, 29}) {
      EXPECT_EQ(std::memcmp(host<void>(layer_state(layer, slot).data),
                            before.data() + (layer_state(layer, slot).data - f.backing),
                            layer_state(layer, slot).bytes()),
                0);
    }
  }

  // Short extents keep part of the old window: E = 1 gives (old 1, old 2,
  // record 0); E = 2 gives (old 2, record 0, record 1).
  for (const int extent : {1, 2}) {
    const std::vector<GdnReplayFoldRow> one = {{0, 2, extent}};
    std::vector<std::uint16_t> old(3);
    // The window is read from source slot 0 before the fold. The fold writes slot 2, so the second
    // pass starts from the same window as the first.
    for (int c = 0; c < 3; ++c) old[c] = conv_at(3, 0, c, 77);
    plan.fold(one, stream_);
    for (int c = 0; c < 3; ++c) {
      // The old window and the record columns act as one sequence, and the new window starts
      // extent places into it. For extent 2, from is 2, 3, 4, which selects old[2], then record
      // columns 0 and 1.
      const int from = extent + c;
      const std::uint16_t want = from < 3 ? old[from] : record_conv(3, 0, from - 3, 77);
      EXPECT_EQ(conv_at(3, 2, c, 77), want) << "extent " << extent << " column " << c;
    }
  }
}

// A geometry without a fold kernel folds through the host reference under
// structural admission, with the same recurrence.
TEST_F(GdnReplayTest, UnregisteredGeometryFoldsOnTheHost) {
  // With a capacity of 1, layer 0 row 0 sits at the start of each record plane, so the tensors
  // below need no offsets. The test depends on structural admission being in force.
  constexpr int kW = 4, kCapacity = 1, kSlots = 2, kHv = 4, kHqk = 2;
  const FoldFixture f = make_fold_fixture(buffers_, kW, kCapacity, kSlots, true, {2, kHqk, kHv, 1024});
  const GdnReplayFoldPlan plan = prepare_gdn_replay_fold(f.records, f.state);
  const Tensor state0(f.state.recurrent.data, DType::FP32, {128, 128, kHv});
  const Tensor source(buffers_.allocate(state0.bytes()), DType::FP32, {128, 128, kHv});
  // The source slot is copied before the fold so that the reference has its own input.
  std::memcpy(host<void>(source.data), host<void>(state0.data), source.bytes());
  plan.fold(std::vector<GdnReplayFoldRow>{{0, 1, kW}}, stream_);
  const Tensor k(f.records.key.data, DType::BF16, {128, kHqk, kW});
  const Tensor v(f.records.value.data, DType::BF16, {128, kHv, kW});
  std::vector<float> g(kHv * kW), beta(kHv * kW);
  const float* gates = host<float>(f.records.gate.data);
  for (int i = 0; i < kHv * kW; ++i) {
    g[i] = gates[2 * i];
    beta[i] = gates[2 * i + 1];
  }
  const Tensor gt(buffers_.upload(g), DType::FP32, {kHv, kW});
  const Tensor bt(buffers_.upload(beta), DType::FP32, {kHv, kW});
  const Tensor expected = empty(DType::FP32, {128, 128, kHv});
  const Tensor out = empty(DType::BF16, {128, kHv, kW});
  drelix::DeviceArena arena(1u << 20);
  gated_delta_net(k, k, v, gt, bt, kScale, true, arena, source, expected, out,
                  drelix::ExecutionDevice{stream_, 188});
  // Slot 1 of layer 0 is one slot stride past slot 0 and is the destination of the fold.
  const Tensor state1(f.state.recurrent.data + state0.nb[3], DType::FP32, {128, 128, kHv});
  EXPECT_EQ(std::memcmp(host<void>(expected.data), host<void>(state1.data), expected.bytes()), 0);
}

// Refusals come in two stages: preparing a plan checks the geometry, types and overlaps that stay
// fixed, and each fold checks its rows against that plan. The fixture has width 4, capacity 2 and
// 5 slots, and the limits in the row cases follow from these.
TEST_F(GdnReplayTest, PlanAndFoldRefusals) {
  const FoldFixture f = make_fold_fixture(buffers_, 4, 2, 5, false);
  // Records and state are taken by value, and the cases restore their copy from the fixture before
  // the next change, so faults do not accumulate.
  auto plan_refusal = [&](const std::string& message, drelix::GdnReplayRecords records,
                          drelix::LinearAttentionStateLayout state) {
    try {
      prepare_gdn_replay_fold(records, state);
      ADD_FAILURE() << "accepted; expected " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  drelix::GdnReplayRecords records = f.records;
  {
    // Geometries without a fold kernel are refused where kernels are exact.
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
    // The admission mode is a global setting that outlasts this block. The destructor puts
    // structural mode back even if an exception leaves the scope, as the host fold of unregistered
    // geometries relies on it.
    struct Restore {
      ~Restore() { drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural); }
    } restore;
    records.geometry.layer_count = 40;
    plan_refusal("gdn_replay_fold: unsupported record geometry", records, f.state);
    records = f.records;
    records.geometry.value_heads = 48;
    plan_refusal("gdn_replay_fold: unsupported record geometry", records, f.state);
  }
  records = f.records;
  records.geometry.value_heads = 24;  // not a multiple of the 16 q/k heads
  plan_refusal("gdn_replay_fold: unsupported record geometry", records, f.state);
  records = f.records;
  records.geometry.width = 1;
  plan_refusal("gdn_replay_fold: unsupported record geometry", records, f.state);
  records = f.records;
  // The gate plane must stay FP32, unlike the BF16 key, value and conv planes.
  records.gate.dtype = DType::BF16;
  plan_refusal("gdn_replay_fold: invalid gate records", records, f.state);
  records = f.records;
  // Both planes now start at the same address, so folding would read keys as values.
  records.value.data = records.key.data;
  plan_refusal("gdn_replay_fold: record planes overlap", records, f.state);
  drelix::LinearAttentionStateLayout state = f.state;
  // The fixture uses a window of 3 columns; here the state side alone claims 4.
  state.spec.conv_width = 4;
  plan_refusal("gdn_replay_fold: state geometry does not match records", f.records, state);
  state = f.state;
  // One layer holds 5 slots of 128 * 128 * 32 floats, 10485760 bytes, so a stride of 4 bytes would
  // put the layers on top of each other.
  state.recurrent_layer_stride = 4;
  plan_refusal("gdn_replay_fold: invalid state layer stride", f.records, state);
  state = f.state;
  state.conv.data = state.recurrent.data;
  plan_refusal("gdn_replay_fold: state layer regions overlap", f.records, state);
  records = f.records;
  // A fold reads records while it writes state, so the two may not share storage even when each is
  // consistent by itself.
  records.key.data = f.state.recurrent.data;
  plan_refusal("gdn_replay_fold: records overlap state storage", records, f.state);

  const GdnReplayFoldPlan plan = prepare_gdn_replay_fold(f.records, f.state);
  auto fold_refusal = [&](const std::string& message, std::vector<GdnReplayFoldRow> rows) {
    try {
      gdn_replay_fold(plan, rows, stream_);
      ADD_FAILURE() << "accepted; expected " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  fold_refusal("gdn_replay_fold: active row count is out of range", {});
  // Three rows exceed the capacity of 2, and the empty list above falls below the minimum of one.
  fold_refusal("gdn_replay_fold: active row count is out of range", {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}});
  // Slots run from 0 to 4, so 5 is the first illegal index.
  fold_refusal("gdn_replay_fold: linear state slot is out of range", {{0, 5, 1}});
  // The records are 4 columns wide, so an extent of 5 would read past the row.
  fold_refusal("gdn_replay_fold: commit extent is out of range", {{0, 1, 5}});
  // Row 0 writes slot 3 while row 1 reads it, so the result would depend on the order of the rows.
  // In the next case both rows write slot 3.
  fold_refusal("gdn_replay_fold: active state source/destination bindings overlap", {{2, 3, 1}, {3, 4, 1}});
  fold_refusal("gdn_replay_fold: active state source/destination bindings overlap", {{0, 3, 1}, {1, 3, 1}});
  // Updating in place is allowed as long as the rows use different slots.
  EXPECT_NO_THROW(gdn_replay_fold(plan, std::vector<GdnReplayFoldRow>{{2, 2, 1}, {3, 3, 1}}, stream_));
}

}  // namespace
}  // namespace ops
