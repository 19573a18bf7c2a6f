#pragma once
// Parity of one linear launcher with its host twin on sampled blocks: the
// cuda launcher runs at the full weight shape with only its last row block
// and last token block emulated (ragged where the tiles do not divide N or
// T); the host launcher computes the same rows and tokens, in the launcher's
// rounding, on a view of the sampled rows. Full-size weight planes are
// reserved address space, filled only in the sampled rows. Used by the
// route parity tests of the linear and fused linear operations.
//
// Tolerance: that of the kernels' templates (the summation order differs,
// which can flip the one BF16 rounding by one unit), except for the kernels
// whose lanes fix the order, which the host follows: those match exactly,
// and without a residual their rows cancel in pairs (cancel_in_pairs), so
// that any other order gives other bits.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "core/numeric_codecs.h"
#include "emulation/parity.h"
#include "emulation/reserved_memory.h"
#include "ops/linear/bf16/bf16_band_plan.h"
#include "ops/linear/bf16/bf16_template_plan.h"
#include "ops/linear/common/nibble_band_plan.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/fp8/fp8_band_plan.h"
#include "ops/linear/q8/q8_band_plan.h"

namespace drelix::emulation {

// Where the sampled block of a band's launch lies: row tile, tokens per
// block, and whether the grid folds row and token tiles into grid.x; and
// whether the host follows the kernel's summation order (exact parity).
struct Blocks {
  std::int64_t row_tile;
  std::int64_t tokens;
  bool folded;
  bool exact = false;
};

inline Blocks blocks_of(const ops::detail::Q8Band& band, int = 0) {
  using ops::detail::Q8BandKind;
  const std::int64_t tokens = ops::detail::q8_band_slice_unit(band);
  switch (band.kind) {
    case Q8BandKind::Mma:
      return {band.mma.row_tile, tokens, false};
    case Q8BandKind::Simt:
    case Q8BandKind::Gemv:
      return {band.simt.row_tile, tokens, false};
    default:
      return {16, tokens, false};
  }
}

inline Blocks blocks_of(const ops::detail::Bf16Band& band, int = 0) {
  using ops::detail::Bf16Kind;
  const bool folded = band.shape.kind == Bf16Kind::Mma || band.shape.kind == Bf16Kind::TmaMma;
  return {band.shape.row_tile, ops::detail::bf16_slice_unit(band.shape), folded};
}

// A pair band launches the schedule it takes for T.
inline Blocks blocks_of(const ops::detail::NibbleBand& pair, int t) {
  using ops::detail::NibbleBandKind;
  const ops::detail::NibbleBand band = ops::detail::nibble_band_for(pair, t);
  const std::int64_t tokens = ops::detail::nibble_band_slice_unit(band);
  switch (band.kind) {
    case NibbleBandKind::SlicedK:
      return {band.sliced_k.row_tile, tokens, false};
    case NibbleBandKind::Mma:
    case NibbleBandKind::MmaPair:
      return {band.mma.row_tile, tokens, false};
    default:
      return {band.simt.rows, tokens, false,
              ops::detail::nibble_band_arithmetic(band) == ops::reference::LinearArithmetic::WarpLanes};
  }
}

// The A8 grid folds row and token tiles into grid.x, token tiles fastest.
inline Blocks blocks_of(const ops::detail::Fp8Band& band, int = 0) {
  return {band.shape.row_tile, ops::detail::fp8_band_slice_unit(band.shape),
          band.shape.kind == ops::detail::Fp8Kind::A8Mma};
}

// Q8: codes of padded K (= K) bytes per row and FP16 scales per 32; BF16: K
// values per row; Q4, Q5, Q6: padded K (K rounded up to 128) nibbles and 0,
// 1 or 2 high bits per element per row, FP16 scales per 64; FP8: K E4M3
// codes and one BF16 scale per row.
struct Format {
  QType qtype;
  bool nibble() const { return qtype != QType::BF16 && qtype != QType::Q8_G32_FP16 && qtype != QType::FP8; }
  int high_bits() const { return qtype == QType::Q5_G64_FP16 ? 1 : qtype == QType::Q6_G64_FP16 ? 2 : 0; }
  std::int64_t padded(std::int64_t k) const { return nibble() ? (k + 127) / 128 * 128 : k; }
  std::int64_t row_bytes(std::int64_t k) const {
    return qtype == QType::BF16 ? 2 * k : nibble() ? padded(k) / 2 : k;
  }
  std::int64_t high_bytes(std::int64_t k) const { return padded(k) * high_bits() / 8; }
  std::int64_t scale_bytes(std::int64_t k) const {
    return qtype == QType::BF16 ? 0 : qtype == QType::FP8 ? 2 : nibble() ? padded(k) / 32 : k / 32 * 2;
  }
  Weight weight(std::uint64_t data, std::uint64_t high, std::uint64_t scales, std::int32_t n,
                std::int32_t k) const {
    Weight w;
    w.rank = 2;
    w.rows = n;
    w.k = k;
    w.shape = w.padded_shape = {n, k, 1, 1};
    w.padded_shape[1] = static_cast<std::int32_t>(padded(k));
    w.qtype = qtype;
    w.qdata = data;
    if (qtype == QType::BF16) {
      w.layout = WeightLayout::Direct;
      w.payload_bytes = static_cast<std::uint64_t>(n) * k * 2;
    } else if (qtype == QType::FP8) {
      w.layout = WeightLayout::RowScale;
      w.scale_dtype = DType::BF16;
      w.group = w.group_size = k;
      w.scales = scales;
      w.payload_bytes = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k + 2);
    } else {
      w.layout = WeightLayout::RowSplit;
      w.scale_dtype = DType::FP16;
      w.group = w.group_size = nibble() ? 64 : 32;
      w.scales = scales;
      w.high = high_bits() != 0 ? high : 0;
      w.payload_bytes = static_cast<std::uint64_t>(n) *
                        static_cast<std::uint64_t>(row_bytes(k) + high_bytes(k) + scale_bytes(k));
    }
    return w;
  }
  // A format without a high-bit plane (Q8, BF16).
  Weight weight(std::uint64_t data, std::uint64_t scales, std::int32_t n, std::int32_t k) const {
    return weight(data, 0, scales, n, k);
  }
  // Random rows [first, n): codes (and high bits) of every value, small
  // scales; BF16 values in [-0.05, 0.05); FP8 codes of every finite E4M3
  // value (NaN codes become their neighbours).
  void fill(const Weight& w, std::int64_t first, std::mt19937& rng) const {
    const std::int64_t n = w.rows, k = w.k;
    if (qtype == QType::BF16) {
      fill_bf16(reinterpret_cast<std::uint16_t*>(w.qdata) + first * k,
                static_cast<std::size_t>((n - first) * k), rng, -0.05f, 0.05f);
      return;
    }
    std::uniform_int_distribution<int> byte(0, 255);
    const auto fill_bytes = [&](std::uint64_t plane, std::int64_t per_row) {
      for (std::int64_t i = first * per_row; i < n * per_row; ++i)
        reinterpret_cast<std::uint8_t*>(plane)[i] = static_cast<std::uint8_t>(byte(rng));
    };
    fill_bytes(w.qdata, row_bytes(k));
    if (qtype == QType::FP8) {
      auto* codes = reinterpret_cast<std::uint8_t*>(w.qdata);
      for (std::int64_t i = first * k; i < n * k; ++i)
        if ((codes[i] & 0x7f) == 0x7f) codes[i] ^= 0x08;
      std::uniform_real_distribution<float> scale(0.0003f, 0.0006f);
      for (std::int64_t r = first; r < n; ++r)
        reinterpret_cast<std::uint16_t*>(w.scales)[r] = float_to_bf16(scale(rng));
      return;
    }
    if (high_bits() != 0) fill_bytes(w.high, high_bytes(k));
    std::uniform_real_distribution<float> scale(nibble() ? 0.002f : 0.0003f, nibble() ? 0.004f : 0.0006f);
    const std::int64_t per_row = scale_bytes(k) / 2;
    for (std::int64_t g = first * per_row; g < n * per_row; ++g)
      reinterpret_cast<std::uint16_t*>(w.scales)[g] = float_to_fp16(scale(rng));
  }
};

// Rows whose elements cancel in pairs: over the whole groups (the first F =
// 64 floor(K / 64) elements) element F - 1 - e has the negated code, the
// scale and the activation of element e; a last partial group of L
// elements pairs its element L - 1 - i with its element i (a middle element
// is 0). No lane or warp holds both terms of a pair in the same order, so
// each output is the residue of the FP32 rounding steps alone, which
// depends on the order of the sums: only the kernel's own order gives the
// reference's bits. Codes stay above the most negative one, whose negation
// does not exist.
inline void cancel_in_pairs(const Format& format, const Weight& w, std::uint16_t* x, int tokens) {
  const std::int64_t k = w.k, padded = format.padded(k), full = k / 64 * 64;
  const int hb = format.high_bits(), sign = 1 << (3 + hb);
  auto* codes = reinterpret_cast<std::uint8_t*>(w.qdata);
  auto* high = reinterpret_cast<std::uint8_t*>(w.high);
  auto* scales = reinterpret_cast<std::uint16_t*>(w.scales);
  const auto code = [&](std::int64_t r, std::int64_t e) {
    int v = (codes[r * padded / 2 + e / 2] >> (4 * (e % 2))) & 0xf;
    if (hb == 1) v |= ((high[r * padded / 8 + e / 8] >> (e % 8)) & 1) << 4;
    return (v ^ sign) - sign;
  };
  const auto set = [&](std::int64_t r, std::int64_t e, int c) {
    std::uint8_t& byte = codes[r * padded / 2 + e / 2];
    byte = static_cast<std::uint8_t>((byte & ~(0xf << (4 * (e % 2)))) | ((c & 0xf) << (4 * (e % 2))));
    if (hb == 1) {
      std::uint8_t& bits = high[r * padded / 8 + e / 8];
      bits = static_cast<std::uint8_t>((bits & ~(1 << (e % 8))) | (((c >> 4) & 1) << (e % 8)));
    }
  };
  // Element `from` pairs with `to` (from < to).
  const auto pair = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t r = 0; r < w.rows; ++r) {
      const int c = std::max(code(r, from), 1 - sign);
      set(r, from, c);
      set(r, to, -c);
    }
    for (int t = 0; t < tokens; ++t) x[t * k + to] = x[t * k + from];
  };
  for (std::int64_t e = 0; e < full / 2; ++e) pair(e, full - 1 - e);
  for (std::int64_t r = 0; r < w.rows; ++r) {
    for (std::int64_t g = 0; g < full / 128; ++g)
      scales[r * padded / 64 + full / 64 - 1 - g] = scales[r * padded / 64 + g];
  }
  const std::int64_t length = k - full;
  for (std::int64_t i = 0; i < length / 2; ++i) pair(full + i, k - 1 - i);
  if (length % 2 == 1) {
    for (std::int64_t r = 0; r < w.rows; ++r) set(r, full + length / 2, 0);
  }
}

// The address space of a buffer too large to snapshot: reserved, with 8 GiB
// below it, so that a kernel whose 32-bit element offset wraps writes into
// reserved memory (and misses its place) instead of faulting.
constexpr std::uint64_t kLargeBuffer = 256ull << 20;
constexpr std::uint64_t kWrapGuard = 8ull << 30;

// Runs `emulated` at the full shape on the last row block and the sampled
// token blocks only (by default the last), and `host` on a view of those
// rows and of each sampled token block's tokens, and compares the sampled
// outputs. With `residual` the output starts as random values (the residual
// the launch adds into). The launchers slice the token axis every 65535
// token blocks and the sample sees a block's index in its own slice, so
// every token block whose index in its slice is that of a sampled one runs,
// and all of them are compared. Activations and outputs above 256 MiB are
// reserved address space, saved and compared only where sampled.
using BandLaunch =
    std::function<void(const Tensor& x, const Weight& weight, const Tensor& out, cudaStream_t)>;
inline void expect_band(const Format& format, std::int32_t n, std::int32_t k, int t, const BandLaunch& host,
                        const BandLaunch& emulated, const Blocks& blocks, std::mt19937& rng,
                        bool residual = false, const std::vector<std::int64_t>& token_blocks = {}) {
  constexpr std::int64_t kSlice = ops::detail::kMaxTokenGridSteps;
  const std::int64_t row_blocks = (n + blocks.row_tile - 1) / blocks.row_tile;
  const std::int64_t r0 = (row_blocks - 1) * blocks.row_tile;
  const std::int64_t all_blocks = (t + blocks.tokens - 1) / blocks.tokens;
  std::set<std::int64_t> in_slice;
  for (const std::int64_t g : token_blocks) in_slice.insert(g % kSlice);
  if (token_blocks.empty()) in_slice.insert((all_blocks - 1) % kSlice);
  if (blocks.folded && all_blocks > kSlice) throw std::logic_error("folded grids are sampled in one slice");
  std::vector<std::int64_t> sampled;
  for (std::int64_t g = 0; g < all_blocks; ++g) {
    if (in_slice.count(g % kSlice) != 0) sampled.push_back(g);
  }
  const auto first_token = [&](std::int64_t g) { return g * blocks.tokens; };
  const auto end_token = [&](std::int64_t g) { return std::min<std::int64_t>(t, (g + 1) * blocks.tokens); };

  Reservation planes(static_cast<std::uint64_t>(n) *
                         (format.row_bytes(k) + format.high_bytes(k) + format.scale_bytes(k)) +
                     (1u << 20));
  const std::uint64_t data = planes.take(static_cast<std::uint64_t>(n) * format.row_bytes(k));
  const std::uint64_t high = planes.take(static_cast<std::uint64_t>(n) * format.high_bytes(k) + 256);
  const std::uint64_t scales = planes.take(static_cast<std::uint64_t>(n) * format.scale_bytes(k) + 256);
  const Weight weight = format.weight(data, high, scales, n, k);
  format.fill(weight, r0, rng);
  const Weight rows =
      format.weight(data + r0 * format.row_bytes(k), high + r0 * format.high_bytes(k),
                    scales + r0 * format.scale_bytes(k), static_cast<std::int32_t>(n - r0), k);

  std::vector<DeviceBuffers::Range> x_read, checked;
  for (const std::int64_t g : sampled) {
    x_read.push_back({static_cast<std::size_t>(first_token(g) * k * 2),
                      static_cast<std::size_t>(end_token(g) * k * 2), Element::Bf16});
    for (std::int64_t token = first_token(g); token < end_token(g); ++token)
      checked.push_back({static_cast<std::size_t>((token * n + r0) * 2),
                         static_cast<std::size_t>((token + 1) * n * 2), Element::Bf16});
  }
  const std::uint64_t x_bytes = static_cast<std::uint64_t>(k) * t * 2;
  const std::uint64_t out_bytes = static_cast<std::uint64_t>(n) * t * 2;
  Reservation large((x_bytes > kLargeBuffer ? x_bytes + 256 : 0) +
                    (out_bytes > kLargeBuffer ? kWrapGuard + out_bytes + 256 : 0) + 256);
  DeviceBuffers b;
  std::uint16_t* x;
  std::uint16_t* out;
  if (x_bytes > kLargeBuffer) {
    x = reinterpret_cast<std::uint16_t*>(large.take(x_bytes));
    b.adopt(x, x_bytes, "x", x_read);
  } else {
    x = b.allocate<std::uint16_t>(static_cast<std::size_t>(k) * t, "x");
  }
  if (out_bytes > kLargeBuffer) {
    large.take(kWrapGuard);
    out = reinterpret_cast<std::uint16_t*>(large.take(out_bytes));
    b.adopt(out, out_bytes, "out", checked);
  } else {
    out = b.allocate<std::uint16_t>(static_cast<std::size_t>(n) * t, "out");
    b.compare_only(out, checked);
  }
  if (!blocks.exact) b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  for (const std::int64_t g : sampled) {
    fill_bf16(x + first_token(g) * k, static_cast<std::size_t>((end_token(g) - first_token(g)) * k), rng,
              -1.0f, 1.0f);
    if (residual) {
      for (std::int64_t token = first_token(g); token < end_token(g); ++token)
        fill_bf16(out + token * n + r0, static_cast<std::size_t>(n - r0), rng, -4.0f, 4.0f);
    } else if (blocks.exact) {
      cancel_in_pairs(format, rows, x + first_token(g) * k, static_cast<int>(end_token(g) - first_token(g)));
    }
  }

  sim::set_block_sample([&](const std::string&, const dim3& block) {
    if (blocks.folded) {
      return static_cast<std::int64_t>(block.x) / all_blocks == row_blocks - 1 &&
             in_slice.count(block.x % all_blocks) != 0;
    }
    return block.x == row_blocks - 1 && in_slice.count(block.y) != 0;
  });
  b.expect_parity(
      [&] {
        for (const std::int64_t g : sampled) {
          const std::int64_t t0 = first_token(g);
          const auto count = static_cast<std::int32_t>(end_token(g) - t0);
          host(tensor(x + t0 * k, DType::BF16, {k, count}), rows,
               tensor(out + t0 * n + r0, DType::BF16, {n, count}), b.stream());
        }
      },
      [&] {
        emulated(tensor(x, DType::BF16, {k, t}), weight, tensor(out, DType::BF16, {n, t}), b.stream());
      });
  sim::set_block_sample({});
}

// Runs `emulated` over every block of its launch at N x K and T (no block
// sampling) and `host` on the same operands, and compares every output: the
// first, middle and ragged last row and token blocks all write their own
// outputs. Weights are filled whole; `exact` as in Blocks. The output holds
// `out_rows` (at least N) rows per token: a band compiled for its row's
// output stride writes N of them, and the rest must stay untouched.
inline void expect_whole_launch(const Format& format, std::int32_t n, std::int32_t k, int t,
                                const BandLaunch& host, const BandLaunch& emulated, bool exact,
                                std::mt19937& rng, std::int32_t out_rows = 0) {
  if (out_rows < n) out_rows = n;
  const std::uint64_t rows = static_cast<std::uint64_t>(n);
  Reservation planes(rows * (format.row_bytes(k) + format.high_bytes(k) + format.scale_bytes(k)) +
                     (1u << 20));
  const std::uint64_t data = planes.take(rows * format.row_bytes(k));
  const std::uint64_t high = planes.take(rows * format.high_bytes(k) + 256);
  const std::uint64_t scales = planes.take(rows * format.scale_bytes(k) + 256);
  const Weight weight = format.weight(data, high, scales, n, k);
  format.fill(weight, 0, rng);

  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(k) * t, "x");
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(out_rows) * t, "out");
  if (!exact) b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  fill_bf16(x, static_cast<std::size_t>(k) * t, rng, -1.0f, 1.0f);
  if (exact) cancel_in_pairs(format, weight, x, t);
  const Tensor xs = tensor(x, DType::BF16, {k, t});
  const Tensor outs = tensor(out, DType::BF16, {out_rows, t});
  b.expect_parity([&] { host(xs, weight, outs, b.stream()); },
                  [&] { emulated(xs, weight, outs, b.stream()); });
}

}  // namespace drelix::emulation
