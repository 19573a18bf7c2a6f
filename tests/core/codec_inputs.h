// Inputs where the codecs make rounding decisions: every BF16, FP16, E4M3
// and E2M1 value, its float neighbours, the midpoint to the next code and the
// midpoint's neighbours, plus special values.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

#include "core/numeric_codecs.h"

namespace drelix {

inline void add_neighbourhood(std::vector<float>& out, float v, float next) {
  for (float x : {v, next}) {
    if (!std::isfinite(x)) continue;
    out.push_back(x);
    out.push_back(std::nextafter(x, std::numeric_limits<float>::infinity()));
    out.push_back(std::nextafter(x, -std::numeric_limits<float>::infinity()));
  }
  if (std::isfinite(v) && std::isfinite(next)) {
    const float mid = static_cast<float>((static_cast<double>(v) + next) / 2.0);
    out.push_back(mid);
    out.push_back(std::nextafter(mid, std::numeric_limits<float>::infinity()));
    out.push_back(std::nextafter(mid, -std::numeric_limits<float>::infinity()));
  }
}

inline std::vector<float> codec_test_inputs() {
  std::vector<float> in;
  for (std::uint32_t c = 0; c < 0x10000; ++c) {
    const auto code = static_cast<std::uint16_t>(c);
    // Neighbour away from zero within the same sign.
    add_neighbourhood(in, bf16_to_float(code), bf16_to_float(static_cast<std::uint16_t>(c + 1)));
    add_neighbourhood(in, fp16_to_float(code), fp16_to_float(static_cast<std::uint16_t>(c + 1)));
  }
  for (int c = 0; c < 256; ++c) {
    add_neighbourhood(in, e4m3_to_float(static_cast<std::uint8_t>(c)),
                      e4m3_to_float(static_cast<std::uint8_t>(c + 1)));
  }
  for (int c = 0; c < 16; ++c) {
    add_neighbourhood(in, e2m1_to_float(static_cast<std::uint8_t>(c)),
                      e2m1_to_float(static_cast<std::uint8_t>((c + 1) & 0xf)));
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (float v : {inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                  -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max(),
                  std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::min(), 1e30f, -1e30f, 0.0f, -0.0f, 500.0f, -465.0f}) {
    in.push_back(v);
  }
  return in;
}

}  // namespace drelix
