// Packed attention on the host backend against a float64 numpy oracle: q, k
// and v interleaved per token in one projection buffer (the gaps filled with
// NaN, so a read outside the views shows), segments shorter than, equal to
// and longer than one tile, one segment over the whole sequence, and a
// grouped geometry admitted structurally.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "core/shape_admission.h"
#include "core/tensor.h"
#include "ops/kv_cache/device_buffers.h"
#include "ops/softmax_attention/dense/packed/packed_attention.h"
#include "support/kept_process.h"
#include "test_paths.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;
using test::DeviceBuffers;

constexpr std::uint16_t kNanBits = 0x7fc0;

struct Problem {
  std::int32_t t, s;
  AttentionHeadGeometry geometry{72, 16, 16};
  std::int64_t pad = 0;  // elements of NaN after each token's q, k and v
};

// One projection buffer: per token q [D, Hq], k [D, Hkv], v [D, Hkv], pad.
struct Packed {
  std::int32_t d, hq, hkv;
  std::int64_t token_stride;
  std::vector<std::uint16_t> bits;
  std::uint16_t& at(std::int64_t offset, std::int32_t dim, std::int32_t head, std::int32_t token) {
    return bits[token * token_stride + offset + static_cast<std::int64_t>(head) * d + dim];
  }
};

std::vector<double> run_oracle(const Problem& p, Packed& x) {
  const std::string stem = ::testing::TempDir() + "/packed_attention_" + std::to_string(::getpid());
  {
    std::ofstream f(stem + ".in", std::ios::binary);
    const std::int32_t header[5] = {p.t, p.s, x.d, x.hq, x.hkv};
    f.write(reinterpret_cast<const char*>(header), sizeof(header));
    const std::int64_t offsets[3] = {0, static_cast<std::int64_t>(x.d) * x.hq,
                                     static_cast<std::int64_t>(x.d) * (x.hq + x.hkv)};
    for (int part = 0; part < 3; ++part) {
      const std::int32_t heads = part == 0 ? x.hq : x.hkv;
      for (std::int32_t t = 0; t < p.t; ++t) {
        for (std::int32_t h = 0; h < heads; ++h) {
          for (std::int32_t dim = 0; dim < x.d; ++dim) {
            const float value = drelix::bf16_to_float(x.at(offsets[part], dim, h, t));
            f.write(reinterpret_cast<const char*>(&value), sizeof(value));
          }
        }
      }
    }
  }
  const drelix::testing::ScriptRun run = drelix::testing::run_kept_script(
      std::string(DRELIX_SOURCE_DIR) + "/tests/ops/softmax_attention/packed/packed_attention_oracle.py",
      {stem + ".in", stem + ".out"});
  EXPECT_EQ(run.status, 0) << run.output;
  std::ifstream f(stem + ".out", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove((stem + ".in").c_str());
  std::remove((stem + ".out").c_str());
  std::vector<double> out(bytes.size() / sizeof(double));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
  return out;
}

class PackedAttentionReference : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override { EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess); }

  // Runs the entry over random operands; returns the output bits and the
  // oracle's values.
  void run(const Problem& p, std::vector<std::uint16_t>& got, std::vector<double>& want,
           Packed* operands = nullptr) {
    const auto d = static_cast<std::int32_t>(p.geometry.head_dim);
    const auto hq = static_cast<std::int32_t>(p.geometry.q_heads);
    const auto hkv = static_cast<std::int32_t>(p.geometry.kv_heads);
    Packed x{d, hq, hkv, static_cast<std::int64_t>(d) * (hq + 2 * hkv) + p.pad, {}};
    x.bits.assign(static_cast<std::size_t>(x.token_stride) * p.t, kNanBits);
    std::mt19937 rng(static_cast<std::uint32_t>(p.t * 131 + p.s));
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(x.bits.size()); ++i) {
      if (i % x.token_stride < x.token_stride - p.pad) x.bits[i] = drelix::float_to_bf16(dist(rng));
    }
    DeviceBuffers buffers;
    const std::uint64_t base = buffers.upload(x.bits);
    const std::uint64_t out_at = buffers.allocate(static_cast<std::uint64_t>(d) * hq * p.t * 2, 0xff);
    auto view = [&](std::int64_t offset, std::int32_t heads) {
      Tensor tensor(base + 2 * offset, DType::BF16, {d, heads, p.t, 1});
      tensor.nb[2] = 2 * x.token_stride;
      tensor.nb[3] = tensor.nb[2] * p.t;
      return tensor;
    };
    const Tensor q = view(0, hq);
    const Tensor k = view(static_cast<std::int64_t>(d) * hq, hkv);
    const Tensor v = view(static_cast<std::int64_t>(d) * (hq + hkv), hkv);
    const Tensor out(out_at, DType::BF16, {d, hq, p.t, 1});
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    packed_softmax_attention(q, k, v, p.geometry, scale, p.s, out, stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    const auto* bits = reinterpret_cast<const std::uint16_t*>(out_at);
    got.assign(bits, bits + static_cast<std::size_t>(d) * hq * p.t);
    want = run_oracle(p, x);
    if (operands != nullptr) *operands = std::move(x);
  }

  cudaStream_t stream_ = nullptr;
};

TEST_F(PackedAttentionReference, MatchesFloat64SegmentAttention) {
  const Problem problems[] = {
      {96, 48},                    // tile 64: one query and one masked KV tile per segment
      {192, 96, {72, 16, 16}, 8},  // tile 32: three of each; padded token stride
      {40, 40},                    // one segment over the whole sequence
      {34, 17, {72, 16, 16}, 24},  // tile 32 with 15 masked columns, three chunks of padding
      {64, 16},                    // tile 16, four segments, nothing masked
      {1, 1},
      {12, 6, {8, 4, 2}},  // grouped heads (structural admission)
  };
  for (const Problem& p : problems) {
    SCOPED_TRACE(::testing::Message() << "T=" << p.t << " S=" << p.s << " D=" << p.geometry.head_dim);
    std::vector<std::uint16_t> got;
    std::vector<double> want;
    run(p, got, want);
    ASSERT_EQ(got.size(), want.size());
    int bad = 0;
    for (std::size_t i = 0; i < got.size() && bad < 5; ++i) {
      const double value = drelix::bf16_to_float(got[i]);
      if (!(std::fabs(value - want[i]) <= 4e-3 + 1e-2 * std::fabs(want[i]))) {
        ++bad;
        ADD_FAILURE() << "element " << i << ": " << value << " vs " << want[i];
      }
    }
  }
}

TEST_F(PackedAttentionReference, SingleTokenSegmentsCopyTheirValues) {
  const Problem p{5, 1, {72, 16, 16}, 16};
  std::vector<std::uint16_t> got;
  std::vector<double> want;
  Packed x;
  run(p, got, want, &x);
  const std::int64_t v_offset = 72 * 32;
  for (std::int32_t t = 0; t < p.t; ++t) {
    for (std::int32_t h = 0; h < 16; ++h) {
      for (std::int32_t dim = 0; dim < 72; ++dim) {
        ASSERT_EQ(got[(static_cast<std::size_t>(t) * 16 + h) * 72 + dim], x.at(v_offset, dim, h, t))
            << t << " " << h << " " << dim;
      }
    }
  }
}

}  // namespace
}  // namespace ops
