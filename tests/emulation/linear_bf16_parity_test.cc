// Parity of every BF16 launch-template instance (from the generated
// manifest) with the host reference linear over exactly the launched region:
// GEMV and SIMT against the FP32 chain, sliced-K and MMA against the BF16
// tensor-core arithmetic, both variants of the MMA and TMA MMA kernels
// (tensor maps as kernel parameters, rows past T arriving as zeros), identity and
// in-place residual epilogues, plain and segmented outputs.
//
// Tolerance: BF16 weights and activations multiply exactly in FP32, so the
// kernels differ from the reference only in summation order; with values in
// [-1, 1] and K <= 6144 that moves the FP32 sum by far less than 1e-3, which
// can flip the one BF16 rounding by one unit (2^-7 relative at most).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/weight_view.h"
#include "emulation/parity.h"
#include "ops/linear/bf16/bf16_instance_table.h"
#include "ops/linear/bf16/bf16_instances.cuh"
#include "ops/linear/reference/reference_linear.h"

namespace drelix::emulation {
namespace {

using ops::detail::Bf16Kind;
using ops::detail::Bf16LaunchShape;
using ops::reference::LinearArithmetic;

constexpr double kAbsolute = 2e-3;
constexpr double kRelative = 1.0 / 128;
constexpr int kSegment0Rows = 6144;

const Bf16LaunchShape& shape_of(std::string_view name) {
  for (const auto& entry : ops::detail::kBf16Instances) {
    if (name == entry.name) return entry.shape;
  }
  throw std::logic_error("no instance");
}

// True for the first manifest instance with this instance's launch shape
// apart from static K.
bool first_of_schedule(std::string_view name) {
  const Bf16LaunchShape& s = shape_of(name);
  for (const auto& entry : ops::detail::kBf16Instances) {
    const Bf16LaunchShape& o = entry.shape;
    if (o.kind == s.kind && o.threads == s.threads && o.token_tile == s.token_tile && o.k_tile == s.k_tile &&
        o.shared_bytes == s.shared_bytes) {
      return name == entry.name;
    }
  }
  return false;
}

std::uint64_t address(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

struct Problem {
  std::int64_t n = 0;
  std::int64_t tokens = 0;
  std::uint16_t* out = nullptr;
  std::int64_t out_stride = 0;
  std::vector<std::uint16_t*> segments;
};

ops::LinearBf16Output make_output(const Problem& p, const ops::LinearBf16Output*) {
  return {address(p.out), static_cast<std::int32_t>(p.out_stride)};
}
ops::LinearBf16SegmentedOutput<6144, 1024, 6144, 1024> make_output(
    const Problem& p, const ops::LinearBf16SegmentedOutput<6144, 1024, 6144, 1024>*) {
  ops::LinearBf16SegmentedOutput<6144, 1024, 6144, 1024> o;
  for (int i = 0; i < 4; ++i) o.data[i] = address(p.segments[i]);
  return o;
}
ops::LinearIdentityEpilogue make_epilogue(const Problem&, const ops::LinearIdentityEpilogue*) { return {}; }
ops::LinearResidualAddEpilogue make_epilogue(const Problem& p, const ops::LinearResidualAddEpilogue*) {
  return {{address(p.out), p.out_stride, 0}};
}
constexpr bool adds_residual(const ops::LinearIdentityEpilogue*) { return false; }
constexpr bool adds_residual(const ops::LinearResidualAddEpilogue*) { return true; }

// `captured`: the launch is recorded into a graph (which must run
// nothing) and the graph replayed.
template <typename Output, typename Epilogue>
void expect_instance(const char* name,
                     void (*launch)(const Tensor&, const Weight&, const Output&, const Epilogue&,
                                    cudaStream_t),
                     bool captured = false) {
  const Bf16LaunchShape& s = shape_of(name);
  const std::int64_t k = s.static_k;
  std::int64_t n = 2LL * s.row_tile;
  std::vector<std::int64_t> token_counts;
  switch (s.kind) {
    case Bf16Kind::Gemv:
      token_counts = {1};
      break;
    case Bf16Kind::Simt:
      token_counts = s.exact_tokens ? std::vector<std::int64_t>{s.token_tile}
                                    : std::vector<std::int64_t>{1, s.token_tile};
      break;
    case Bf16Kind::SlicedK:
      token_counts = {s.token_tile + 3};
      break;
    case Bf16Kind::Mma:
      token_counts = {2LL * s.token_tile, s.token_tile + 5};  // both variants
      break;
    case Bf16Kind::TmaMma:
      // The emulated TMA kernels are slow (whole K of one block is 100-400
      // MMA steps per warp): both variants across row and token tiles run for
      // the first instance of each schedule; the others, which differ only in
      // K, output and epilogue, run one partial token tile of one row tile.
      if (first_of_schedule(name)) {
        token_counts = {2LL * s.token_tile, 5};
      } else {
        n = s.row_tile;
        token_counts = {5};
      }
      break;
  }
  const LinearArithmetic arithmetic = s.kind == Bf16Kind::Gemv || s.kind == Bf16Kind::Simt
                                          ? LinearArithmetic::Fp32WeightChain
                                          : LinearArithmetic::Bf16Weight;
  std::mt19937 rng(static_cast<unsigned>(n * 31 + k));
  for (const std::int64_t tokens : token_counts) {
    SCOPED_TRACE(std::string(name) + " T " + std::to_string(tokens));
    DeviceBuffers b;
    auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(k * tokens), "x");
    auto* w = b.allocate<std::uint16_t>(static_cast<std::size_t>(k * n), "w");
    fill_bf16(x, static_cast<std::size_t>(k * tokens), rng, -1.0f, 1.0f);
    fill_bf16(w, static_cast<std::size_t>(k * n), rng, -1.0f, 1.0f);
    Problem p;
    p.n = n;
    p.tokens = tokens;
    const bool segmented = std::is_same_v<Output, ops::LinearBf16SegmentedOutput<6144, 1024, 6144, 1024>>;
    // Segmented outputs: rows below 6144 land in segment 0, a [6144, T] tensor.
    p.out_stride = segmented ? kSegment0Rows : n;
    p.out = b.allocate<std::uint16_t>(static_cast<std::size_t>(p.out_stride * tokens), "out");
    if (segmented) {
      p.segments = {p.out, b.allocate<std::uint16_t>(8, "segment 1"),
                    b.allocate<std::uint16_t>(8, "segment 2"), b.allocate<std::uint16_t>(8, "segment 3")};
    }
    const bool residual = adds_residual(static_cast<const Epilogue*>(nullptr));
    if (residual) fill_bf16(p.out, static_cast<std::size_t>(p.out_stride * tokens), rng, -4.0f, 4.0f);
    b.tolerate(p.out, Element::Bf16, kAbsolute, kRelative);

    Weight weight;
    weight.qtype = QType::BF16;
    weight.layout = WeightLayout::Direct;
    weight.qdata = address(w);
    weight.rows = static_cast<std::int32_t>(n);
    weight.k = static_cast<std::int32_t>(k);
    const Tensor xt =
        tensor(x, DType::BF16, {static_cast<std::int32_t>(k), static_cast<std::int32_t>(tokens)});
    ops::reference::LinearProblem rp;
    rp.weight = &weight;
    rp.x = x;
    rp.tokens = tokens;
    rp.out = p.out;
    rp.out_token_stride = p.out_stride;
    rp.residual = residual ? p.out : nullptr;
    rp.residual_token_stride = p.out_stride;
    rp.arithmetic = arithmetic;
    const Output output = make_output(p, static_cast<const Output*>(nullptr));
    const Epilogue epilogue = make_epilogue(p, static_cast<const Epilogue*>(nullptr));
    b.expect_parity([&] { ops::reference::linear(rp); },
                    [&] {
                      if (!captured) return launch(xt, weight, output, epilogue, b.stream());
                      const std::vector<std::uint16_t> before(p.out, p.out + p.out_stride * tokens);
                      cudaGraph_t graph = nullptr;
                      cudaGraphExec_t exec = nullptr;
                      ASSERT_EQ(cudaStreamBeginCapture(b.stream(), cudaStreamCaptureModeThreadLocal),
                                cudaSuccess);
                      launch(xt, weight, output, epilogue, b.stream());
                      ASSERT_EQ(cudaStreamEndCapture(b.stream(), &graph), cudaSuccess);
                      EXPECT_EQ(std::vector<std::uint16_t>(p.out, p.out + p.out_stride * tokens), before);
                      ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
                      ASSERT_EQ(cudaGraphLaunch(exec, b.stream()), cudaSuccess);
                      ASSERT_EQ(cudaStreamSynchronize(b.stream()), cudaSuccess);
                      EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
                      EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
                    });
  }
}

// Every instance of one kernel kind.
void expect_kind(Bf16Kind wanted) {
  int instances = 0;
#define CASE(name, launch, k_, kind_, output_, epilogue_) \
  if (shape_of(#name).kind == wanted) expect_instance(#name, &ops::detail::launch), ++instances;
#include "emulation/linear_bf16_manifest.inc"
#undef CASE
  EXPECT_GT(instances, 0);
}

TEST(LinearBf16Parity, GemvInstances) { expect_kind(Bf16Kind::Gemv); }
TEST(LinearBf16Parity, SimtInstances) { expect_kind(Bf16Kind::Simt); }
TEST(LinearBf16Parity, SlicedKInstances) { expect_kind(Bf16Kind::SlicedK); }
TEST(LinearBf16Parity, MmaInstances) { expect_kind(Bf16Kind::Mma); }
TEST(LinearBf16Parity, TmaMmaInstances) { expect_kind(Bf16Kind::TmaMma); }

// The tensor maps travel as kernel parameters: the launch allocates and
// copies nothing, so it is recorded into a graph and replays correctly after
// the call has returned.
TEST(LinearBf16Parity, TmaLaunchReplaysFromAGraph) {
  expect_instance("w256_tma_64_k128", &ops::detail::launch_bf16_w256_tma_64_k128, true);
}

}  // namespace
}  // namespace drelix::emulation
