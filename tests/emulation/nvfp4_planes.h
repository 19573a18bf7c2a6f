// The NVFP4 weight planes of the emulated parity tests: an n x k weight's
// codes (two per byte), then its E4M3 scales (one per 16 columns), in
// reserved address space. A test fills only the rows its sampled blocks
// read and views any run of rows as a Weight.
#pragma once

#include <cstdint>
#include <random>

#include "core/weight_view.h"
#include "emulation/reserved_memory.h"

namespace drelix::emulation {

class Nvfp4Planes {
 public:
  Nvfp4Planes(std::int64_t n, std::int32_t k)
      : reservation_(code_bytes(n, k) + scale_bytes(n, k) + (1u << 20)),
        codes_(reservation_.take(code_bytes(n, k))),
        scales_(reservation_.take(scale_bytes(n, k))),
        k_(k) {}

  // Rows [first, first + rows) as a weight, with the divisors every test
  // uses (weight 3, activation 0.75).
  Weight rows(std::int64_t first, std::int32_t rows) const {
    Weight w;
    w.rank = 2;
    w.rows = rows;
    w.k = k_;
    w.shape = w.padded_shape = {rows, k_, 1, 1};
    w.qtype = QType::NVFP4;
    w.layout = WeightLayout::BlockScale;
    w.qdata = codes_ + code_bytes(first, k_);
    w.scales = scales_ + scale_bytes(first, k_);
    w.weight_divisor = 3.0f;
    w.activation_divisor = 0.75f;
    return w;
  }

  // Fills rows [first, first + rows) with random codes, then random scales
  // in [0x28, 0x48] (in that order: the seeded tests rely on the draws).
  void fill(std::int64_t first, std::int64_t rows, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255), scale(0x28, 0x48);
    std::uint8_t* codes = codes_at(first);
    for (std::uint64_t i = 0; i < code_bytes(rows, k_); ++i) codes[i] = static_cast<std::uint8_t>(byte(rng));
    std::uint8_t* scales = scales_at(first);
    for (std::uint64_t i = 0; i < scale_bytes(rows, k_); ++i)
      scales[i] = static_cast<std::uint8_t>(scale(rng));
  }

  // The first code and scale bytes of `row`.
  std::uint8_t* codes_at(std::int64_t row) const {
    return reinterpret_cast<std::uint8_t*>(codes_ + code_bytes(row, k_));
  }
  std::uint8_t* scales_at(std::int64_t row) const {
    return reinterpret_cast<std::uint8_t*>(scales_ + scale_bytes(row, k_));
  }

  static std::uint64_t code_bytes(std::int64_t rows, std::int32_t k) {
    return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(k) / 2;
  }
  static std::uint64_t scale_bytes(std::int64_t rows, std::int32_t k) {
    return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(k) / 16;
  }

 private:
  Reservation reservation_;
  std::uint64_t codes_;
  std::uint64_t scales_;
  std::int32_t k_;
};

}  // namespace drelix::emulation
