// ops::gated_delta_net and its batch form on the host backend: both routes
// against a float64 token recurrence written from the definition, split runs,
// in-place state, the check order, stream order and slot aborts.
#include "ops/linear_attention/gated_delta_net/gated_delta_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "device/host_control.h"
#include "ops/kv_cache/device_buffers.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;

// The tested calls and the float64 reference share this factor, which is the scale the operation
// demands for a head dimension of 128.
const float kQueryScale = 1.0f / std::sqrt(128.0f);

// Host copies of one problem: q, k [128, Hqk, T]; v [128, Hv, T]; g, beta
// [Hv, T]; state [128, 128, Hv].
struct Problem {
  int hqk = 0, hv = 0, tokens = 0;
  std::vector<std::uint16_t> q, k, v;
  std::vector<float> g, beta, state;

  // Tells the reference whether to normalise. The caller must pass the same choice to run(),
  // because the operation does not see this struct.
  bool normalize = true;

  // Without normalisation q and k are drawn with |k|^2 near 1 so the delta
  // rule stays stable.
  Problem(int qk_heads, int value_heads, int t, std::uint32_t seed, bool normalize_qk = true)
      : hqk(qk_heads), hv(value_heads), tokens(t), normalize(normalize_qk) {
    // A single generator feeds all planes, so the order of the draws is part of what a seed means;
    // reordering them would change each problem.
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto bf16s = [&](std::size_t n) {
      std::vector<std::uint16_t> out(n);
      for (auto& x : out) x = drelix::float_to_bf16(normal(rng));
      return out;
    };
    q = bf16s(128u * hqk * t);
    k = bf16s(128u * hqk * t);
    v = bf16s(128u * hv * t);
    if (!normalize) {
      for (auto* plane : {&q, &k}) {
        // The expected squared norm of 128 unit normals divided by 12 is 128 / 144, about 0.89.
        // Rescaling draws no random numbers, so v, g, beta and state match those of the normalised
        // problem with the same seed.
        for (auto& x : *plane) x = drelix::float_to_bf16(drelix::bf16_to_float(x) / 12.0f);
      }
    }
    g.resize(static_cast<std::size_t>(hv) * t);
    beta.resize(g.size());
    // g is the logarithm of the decay: values in (-0.4, 0] give factors from about 0.67 to 1, so
    // the state does not grow through decay.
    for (auto& x : g) x = -0.4f * unit(rng);
    for (auto& x : beta) x = unit(rng);
    // Each value head owns a 128 x 128 matrix, 16384 floats.
    state.resize(16384u * hv);
    for (auto& x : state) x = 0.1f * normal(rng);
  }
};

// The recurrence by its definition in float64; returns the outputs [128, Hv,
// T] and leaves the final state in `state`.
std::vector<double> oracle(const Problem& p, std::vector<double>& state) {
  // The FP32 start state is widened to double, and all later steps stay in double, so rounding in
  // the reference is negligible next to the tolerances.
  state.assign(p.state.begin(), p.state.end());
  std::vector<double> out(128u * p.hv * p.tokens);
  const int group = p.hv / p.hqk;
  for (int t = 0; t < p.tokens; ++t) {
    for (int h = 0; h < p.hv; ++h) {
      // Consecutive value heads share a q/k head: with 2 q/k and 6 value heads the group is 3, so
      // heads 0 to 2 use q/k head 0 and heads 3 to 5 use head 1.
      const int qh = h / group;
      double q[128], k[128], qn = 0, kn = 0;
      for (int e = 0; e < 128; ++e) {
        q[e] = drelix::bf16_to_float(p.q[(t * p.hqk + qh) * 128 + e]);
        k[e] = drelix::bf16_to_float(p.k[(t * p.hqk + qh) * 128 + e]);
        qn += q[e] * q[e];
        kn += k[e] * k[e];
      }
      // The epsilon sits inside the square root, which also keeps an all-zero vector from dividing
      // by zero. Both norms were summed over the raw values beforehand, so scaling in place is
      // fine.
      for (int e = 0; e < 128 && p.normalize; ++e) {
        q[e] /= std::sqrt(qn + 1e-6);
        k[e] /= std::sqrt(kn + 1e-6);
      }
      const double alpha = std::exp(static_cast<double>(p.g[t * p.hv + h]));
      const double b = p.beta[t * p.hv + h];
      for (int c = 0; c < 128; ++c) {
        // The state is indexed by value head, then value column c, then key element e. Each row
        // depends on no other row, which is why columns can be processed in separate slices.
        double* row = &state[(static_cast<std::size_t>(h) * 128 + c) * 128];
        double sk = 0;
        // The product with k needs the whole old row, so it is finished before the update loop
        // changes any element.
        for (int e = 0; e < 128; ++e) sk += row[e] * k[e];
        // The step moves the row's answer for k towards v. With alpha = 1, beta = 1 and |k| = 1,
        // an old product of 0.2 and v = 0.5 give u = 0.3, and the updated row then yields 0.5.
        const double u = b * (drelix::bf16_to_float(p.v[(t * p.hv + h) * 128 + c]) - alpha * sk);
        double sq = 0;
        for (int e = 0; e < 128; ++e) {
          row[e] = alpha * row[e] + u * k[e];
          // The query reads the element just updated, so the output of a token already includes
          // that token's own write.
          sq += row[e] * q[e];
        }
        out[(static_cast<std::size_t>(t) * p.hv + h) * 128 + c] = kQueryScale * sq;
      }
    }
  }
  return out;
}

// Holds the stream, arena and buffers for a test. operands() uploads a token range of a Problem,
// run() passes it to gated_delta_net, and the expect_ functions compare the result with oracle().
class GatedDeltaNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    // The device record is built with a null stream, so it can be used once this line has run.
    device_.stream = stream_;
  }
  void TearDown() override {
    // Deferred work is finished while the stream and the buffers still exist; the reset then also
    // undoes a stream mode that a test has set.
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }

  struct Operands {
    Tensor q, k, v, g, beta, state_in, state, out;
  };
  // Operands of tokens [first, first + count) of `p`.
  Operands operands(const Problem& p, int first, int count) {
    // Token is the outermost dimension of each plane, so a token range is one contiguous run of
    // per_token elements.
    auto part = [&](const auto& values, std::size_t per_token) {
      using T = typename std::decay_t<decltype(values)>::value_type;
      return std::vector<T>(values.begin() + first * per_token, values.begin() + (first + count) * per_token);
    };
    Operands o;
    o.q = Tensor(buffers_.upload(part(p.q, 128u * p.hqk)), DType::BF16, {128, p.hqk, count});
    o.k = Tensor(buffers_.upload(part(p.k, 128u * p.hqk)), DType::BF16, {128, p.hqk, count});
    o.v = Tensor(buffers_.upload(part(p.v, 128u * p.hv)), DType::BF16, {128, p.hv, count});
    o.g = Tensor(buffers_.upload(part(p.g, p.hv)), DType::FP32, {p.hv, count});
    o.beta = Tensor(buffers_.upload(part(p.beta, p.hv)), DType::FP32, {p.hv, count});
    // The initial state is uploaded whatever first is. A caller that continues a run must replace
    // state_in with the state left by the earlier part.
    o.state_in = Tensor(buffers_.upload(p.state), DType::FP32, {128, 128, p.hv});
    // Input and output state are separate buffers by default; the in-place test makes them the
    // same.
    o.state = Tensor(buffers_.allocate(o.state_in.bytes()), DType::FP32, {128, 128, p.hv});
    o.out = Tensor(buffers_.allocate(o.v.bytes()), DType::BF16, {128, p.hv, count});
    return o;
  }
  void run(const Operands& o, bool normalize_qk = true) {
    gated_delta_net(o.q, o.k, o.v, o.g, o.beta, kQueryScale, normalize_qk, arena_, o.state_in, o.state, o.out, device_);
  }

  test::DeviceBuffers buffers_;
  drelix::DeviceArena arena_{1u << 22};
  cudaStream_t stream_ = nullptr;
  drelix::ExecutionDevice device_{nullptr, 188};
};

// The tolerance is a fraction of the largest expected magnitude over the whole run, so values near
// zero are not held to a relative error they cannot meet. expected covers all tokens of the
// problem, and first_token selects where out begins in it.
void expect_close(const std::vector<double>& expected, const Tensor& out, int first_token, int heads,
                  double tolerance) {
  double peak = 0;
  for (double x : expected) peak = std::max(peak, std::fabs(x));
  const auto* got = reinterpret_cast<const std::uint16_t*>(out.data);
  const std::size_t offset = static_cast<std::size_t>(first_token) * heads * 128;
  for (std::int64_t i = 0; i < out.elements(); ++i) {
    ASSERT_NEAR(drelix::bf16_to_float(got[i]), expected[offset + i], tolerance * peak) << i;
  }
}

// The state has no token dimension, so the whole tensor is compared, again relative to the peak.
void expect_state(const std::vector<double>& expected, const Tensor& state, double tolerance) {
  double peak = 0;
  for (double x : expected) peak = std::max(peak, std::fabs(x));
  const auto* got = reinterpret_cast<const float*>(state.data);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(got[i], expected[i], tolerance * peak) << i;
  }
}

TEST_F(GatedDeltaNetTest, BothRoutesFollowTheRecurrence) {
  // T = 15 steps token by token; 16 is one full chunk; 17 and 40 end in a
  // partial chunk. Three value heads per query/key head.
  for (const int tokens : {1, 15, 16, 17, 40}) {
    SCOPED_TRACE("T=" + std::to_string(tokens));
    // Adding the token count to the seed gives each length its own data.
    const Problem p(2, 6, tokens, 100 + tokens);
    std::vector<double> state;
    const std::vector<double> expected = oracle(p, state);
    const Operands o = operands(p, 0, tokens);
    run(o);
    // BF16 outputs carry 8 significant bits, so about 0.2% rounding is unavoidable even on the
    // direct route. The chunked route gets wider bounds for outputs and state; the FP32 state of
    // the direct route is held to 1e-4.
    expect_close(expected, o.out, 0, p.hv, tokens < 16 ? 0.01 : 0.03);
    expect_state(state, o.state, tokens < 16 ? 1e-4 : 0.01);
  }
  // Unnormalised q and k on both routes.
  for (const int tokens : {5, 20}) {
    SCOPED_TRACE("raw q/k, T=" + std::to_string(tokens));
    const Problem p(1, 2, tokens, 200 + tokens, false);
    std::vector<double> state;
    const std::vector<double> expected = oracle(p, state);
    const Operands o = operands(p, 0, tokens);
    run(o, false);
    expect_close(expected, o.out, 0, p.hv, tokens < 16 ? 0.01 : 0.03);
    expect_state(state, o.state, tokens < 16 ? 1e-4 : 0.01);
  }
}

TEST_F(GatedDeltaNetTest, SplitRunsAndInPlaceStateMatchOneRun) {
  const Problem p(1, 2, 37, 7);
  std::vector<double> state;
  const std::vector<double> expected = oracle(p, state);
  // 20 tokens (chunked) then 17 more from the state the first call left, in
  // place: ssm_state_in and ssm_state are the same tensor.
  Operands first = operands(p, 0, 20);
  // From here on the call writes its final state over its own input.
  first.state = first.state_in;
  run(first);
  Operands second = operands(p, 20, 17);
  // The state that operands() uploaded is the one before token 0, so it is replaced by what the
  // first call left. 17 tokens are chunked again, with boundaries at other tokens than a single
  // run of 37 would have.
  second.state_in = second.state = first.state;
  run(second);
  expect_close(expected, first.out, 0, p.hv, 0.03);
  // The offset of 20 tokens lines the second output up with its place in the full reference.
  expect_close(expected, second.out, 20, p.hv, 0.03);
  expect_state(state, second.state, 0.01);
}

// The eager run finishes before the mode changes, and the deferred one gets its own buffers, so
// the two results can be compared bit for bit.
TEST_F(GatedDeltaNetTest, DeferredExecutionEqualsEager) {
  const Problem p(1, 2, 20, 3);
  const Operands eager = operands(p, 0, 20);
  run(eager);
  drelix::host::set_stream_mode(drelix::host::StreamMode::kDeferred);
  const Operands deferred = operands(p, 0, 20);
  run(deferred);
  // Two queued items also show that 20 tokens took the chunked route and that nothing ran during
  // the call. The results may be read once the stream is synchronised.
  EXPECT_EQ(drelix::host::pending_work(stream_), 2u);  // preparation, chunk recurrence
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(eager.out.data), reinterpret_cast<void*>(deferred.out.data),
                        eager.out.bytes()),
            0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(eager.state.data),
                        reinterpret_cast<void*>(deferred.state.data), eager.state.bytes()),
            0);
}

// Each case starts from operands that pass and breaks one thing, apart from the first, which
// breaks two to pin the order. The problem has 2 q/k heads, 4 value heads and 3 tokens.
TEST_F(GatedDeltaNetTest, ChecksRunInOrderAndLeaveTheArenaUntouched) {
  const Problem p(2, 4, 3, 1);
  const Operands good = operands(p, 0, 3);
  struct Case {
    const char* message;
    Operands o;
    float scale = kQueryScale;
    int sms = 188;
  };
  std::vector<Case> cases;
  auto add = [&](const char* message, auto mutate) {
    // Copying good shares the buffers and duplicates the descriptors, so a mutation changes types,
    // shapes, strides or addresses for its own case.
    Case c{message, good};
    mutate(c);
    cases.push_back(c);
  };
  // Both q and g have the wrong type; the message must name q, so its type is checked before that
  // of g.
  add("gated_delta_net: q must be BF16", [](Case& c) {
    c.o.q.dtype = DType::FP16;
    c.o.g.dtype = DType::BF16;
  });
  add("gated_delta_net: out must be BF16", [](Case& c) { c.o.out.dtype = DType::FP32; });
  add("gated_delta_net: beta must be FP32", [](Case& c) { c.o.beta.dtype = DType::BF16; });
  add("gated_delta_net: ssm_state must be FP32", [](Case& c) { c.o.state.dtype = DType::BF16; });
  add("gated_delta_net: state/head dimension must be 128", [](Case& c) { c.o.q.ne[0] = 64; });
  // 3 value heads are more than 2 q/k heads but leave a remainder of 1, so this exercises the
  // divisibility half of the rule.
  add("gated_delta_net: value heads must be at least q/k heads and divisible by them",
      [](Case& c) { c.o.v.ne[1] = 3; });
  add("gated_delta_net: T must be positive", [](Case& c) { c.o.q.ne[2] = 0; });
  // The token count is taken from q, so k with 2 tokens against 3 is the operand reported as
  // wrong.
  add("gated_delta_net: invalid shape for k", [](Case& c) { c.o.k.ne[2] = 2; });
  add("gated_delta_net: invalid shape for out", [](Case& c) { c.o.out.ne[1] = 2; });
  add("gated_delta_net: invalid shape for g", [](Case& c) { c.o.g.ne[1] = 4; });
  add("gated_delta_net: invalid shape for ssm_state", [](Case& c) { c.o.state.ne[3] = 2; });
  // Shape and type stay right; doubling the token stride alone leaves gaps between tokens.
  add("gated_delta_net: v must be contiguous", [](Case& c) { c.o.v.nb[2] *= 2; });
  add("gated_delta_net: beta data must be non-null", [](Case& c) { c.o.beta.data = 0; });
  add("gated_delta_net: scale must be 1/sqrt(128)", [](Case& c) { c.scale = 0.089f; });
  // Comparisons with NaN are false, so a test of the form "difference greater than the limit"
  // would let it through; it has to be refused like any other wrong scale.
  add("gated_delta_net: scale must be 1/sqrt(128)", [](Case& c) { c.scale = NAN; });
  add("gated_delta_net: ssm_state_in must be FP32", [](Case& c) { c.o.state_in.dtype = DType::I32; });
  add("gated_delta_net: invalid shape for ssm_state_in", [](Case& c) { c.o.state_in.ne[2] = 2; });
  add("gated_delta_net: ssm_state_in data must be non-null", [](Case& c) { c.o.state_in.data = 0; });
  add("gated_delta_net: invalid SM count", [](Case& c) { c.sms = 0; });
  // A refused call must not have reserved workspace, so the arena offset is compared after all
  // cases have run.
  const std::uint64_t before = arena_.offset();
  for (const Case& c : cases) {
    try {
      gated_delta_net(c.o.q, c.o.k, c.o.v, c.o.g, c.o.beta, c.scale, true, arena_, c.o.state_in, c.o.state,
                      c.o.out, drelix::ExecutionDevice{stream_, c.sms});
      ADD_FAILURE() << "accepted; expected " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(arena_.offset(), before);
  // 0.0883883 lies within 1e-6 of 1/sqrt(128).
  EXPECT_NO_THROW(gated_delta_net(good.q, good.k, good.v, good.g, good.beta, 0.0883883f, true, arena_,
                                  good.state_in, good.state, good.out, device_));
}

TEST_F(GatedDeltaNetTest, BatchUpdateStepsEachRowFromItsSourceSlot) {
  // Three sequences of one token; pool of 4 slots. Row 0 updates slot 2 in
  // place, row 1 moves slot 0 to slot 3, row 2 moves slot 1 to slot 0.
  const int hqk = 1, hv = 2, rows = 3;
  std::vector<Problem> problems;
  // Separate seeds give each row its own inputs and state, so swapped rows would be noticed.
  for (int b = 0; b < rows; ++b) problems.emplace_back(hqk, hv, 1, 40 + b);
  const std::vector<std::int32_t> sources = {2, 0, 1}, destinations = {2, 3, 0};
  // The pool starts as zeros, and the loop places each row's state in its source slot. Slot 3 is
  // no row's source and stays zero until row 1 writes it.
  std::vector<float> pool(4u * 16384 * hv);
  for (int b = 0; b < rows; ++b) {
    std::copy(problems[b].state.begin(), problems[b].state.end(), pool.begin() + sources[b] * 16384 * hv);
  }
  // The pointer to member selects one plane, and joining the rows end to end gives the layout in
  // which the row is the outermost dimension.
  auto concat = [&](auto member) {
    std::decay_t<decltype(problems[0].*member)> all;
    for (const auto& p : problems) all.insert(all.end(), (p.*member).begin(), (p.*member).end());
    return all;
  };
  const Tensor q(buffers_.upload(concat(&Problem::q)), DType::BF16, {128, hqk, 1, rows});
  const Tensor k(buffers_.upload(concat(&Problem::k)), DType::BF16, {128, hqk, 1, rows});
  const Tensor v(buffers_.upload(concat(&Problem::v)), DType::BF16, {128, hv, 1, rows});
  const Tensor g(buffers_.upload(concat(&Problem::g)), DType::FP32, {hv, 1, rows});
  const Tensor beta(buffers_.upload(concat(&Problem::beta)), DType::FP32, {hv, 1, rows});
  const Tensor states(buffers_.upload(pool), DType::FP32, {128, 128, hv, 4});
  const Tensor src(buffers_.upload(sources), DType::I32, {rows});
  const Tensor dst(buffers_.upload(destinations), DType::I32, {rows});
  const Tensor out(buffers_.allocate(128u * hv * rows * 2), DType::BF16, {128, hv, 1, rows});
  // Row 1 reads slot 0 and row 2 writes it. The checks below expect row 1 to have started from the
  // old contents of slot 0, so that read has to come before the write.
  gated_delta_net_batch_update(q, k, v, g, beta, kQueryScale, true, states, src, dst, out, stream_);
  for (int b = 0; b < rows; ++b) {
    std::vector<double> state;
    const std::vector<double> expected = oracle(problems[b], state);
    const Tensor row_out = out.slice(3, b, 1);
    // The row is viewed again as a single token of [128, hv], which matches the one-token
    // reference at offset 0.
    expect_close(expected, Tensor(row_out.data, DType::BF16, {128, hv}), 0, hv, 0.01);
    // A slot is 16384 * hv floats of 4 bytes, 131072 bytes for 2 heads. The state is looked up in
    // the destination slot, not in the source.
    const Tensor slot(states.data + destinations[b] * 16384ull * hv * 4, DType::FP32, {128, 128, hv});
    expect_state(state, slot, 1e-4);
  }

  try {
    // One row of two tokens has a legal batch size, so the token count is what breaks the rule.
    const Tensor wide(q.data, DType::BF16, {128, hqk, 2, 1});
    gated_delta_net_batch_update(wide, k, v, g, beta, kQueryScale, true, states, src, dst, out, stream_);
    ADD_FAILURE() << "accepted two tokens";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "gated_delta_net: batch update requires B=1..8 and W=1");
  }
  try {
    Tensor bad_slots = src;
    bad_slots.dtype = DType::FP32;
    gated_delta_net_batch_update(q, k, v, g, beta, kQueryScale, true, states, bad_slots, dst, out, stream_);
    ADD_FAILURE() << "accepted FP32 slots";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "gated_delta_net: source_state_slots must be I32");
  }
  try {
    // The view claims one head more than v has. It reuses the pool's address, and the shape check
    // refuses it before any state is touched.
    const Tensor no_slots(states.data, DType::FP32, {128, 128, hv + 1, 1});
    gated_delta_net_batch_update(q, k, v, g, beta, kQueryScale, true, no_slots, src, dst, out, stream_);
    ADD_FAILURE() << "accepted a pool of the wrong heads";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "gated_delta_net: invalid shape for pooled ssm_states");
  }

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Slot 4 is one past the end of a pool of 4. The slot tensor has the right type and shape, so
  // its contents are at fault, and that aborts instead of throwing. The call runs in a child
  // process, which leaves the pool of this process unchanged.
  const Tensor outside(buffers_.upload(std::vector<std::int32_t>{2, 4, 1}), DType::I32, {rows});
  EXPECT_DEATH(
      gated_delta_net_batch_update(q, k, v, g, beta, kQueryScale, true, states, src, outside, out, stream_),
      "gated_delta_net: destination state slot 4 is outside \\[0, 4\\)");
}

}  // namespace
}  // namespace ops
