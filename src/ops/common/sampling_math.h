#pragma once
// The arithmetic of the GPU sampler, shared verbatim by the kernels and the
// host reference so both produce the same tokens bit for bit: penalties, the
// candidate cap, the support rule (temperature, min-p, top-p), the
// position-keyed random draw and the choice. Every float operation is an
// explicitly rounded IEEE operation (no contraction into FMA on either side)
// and exp2 is a fixed polynomial, so no result depends on a math library.

#include <cmath>
#include <cstdint>

#include "ops/common/score_id_order.h"
#include "ops/sampling_config.h"

namespace ops {

// The sampler never draws from more candidates than this.
inline constexpr int kMaxSamplingCandidates = 20;

namespace sampling_fp {
#if defined(__CUDA_ARCH__)
__device__ inline float mul(float a, float b) { return __fmul_rn(a, b); }
__device__ inline float add(float a, float b) { return __fadd_rn(a, b); }
__device__ inline float sub(float a, float b) { return __fsub_rn(a, b); }
__device__ inline float div(float a, float b) { return __fdiv_rn(a, b); }
#else
// volatile keeps the host compiler from fusing a product into a later sum.
inline float mul(float a, float b) {
  volatile float r = a * b;
  return r;
}
inline float add(float a, float b) {
  volatile float r = a + b;
  return r;
}
inline float sub(float a, float b) {
  volatile float r = a - b;
  return r;
}
inline float div(float a, float b) {
  volatile float r = a / b;
  return r;
}
#endif
}  // namespace sampling_fp

DRELIX_HOST_DEVICE inline bool sampling_is_greedy(const ops::SamplingConfig& c) {
  return c.temperature <= 0.0f;
}

DRELIX_HOST_DEVICE inline bool sampling_has_penalties(const ops::SamplingConfig& c) {
  return !(c.presence_penalty == 0.0f && c.frequency_penalty == 0.0f);
}

// The logit after the presence and frequency penalties, `count` being the
// id's count (0 when the row has no count array). Unchanged without penalties.
DRELIX_HOST_DEVICE inline float sampling_adjusted_logit(float x, const ops::SamplingConfig& c,
                                                        std::int32_t count) {
  if (!sampling_has_penalties(c)) return x;
  if (count > 0) x = sampling_fp::sub(x, c.presence_penalty);
  if (c.frequency_penalty != 0.0f) {
    x = sampling_fp::sub(x, sampling_fp::mul(c.frequency_penalty, static_cast<float>(count)));
  }
  return x;
}

// top_k 1..19 as given, anything else 20; never more than the token domain.
DRELIX_HOST_DEVICE inline int sampling_candidate_cap(std::int32_t top_k, int token_domain) {
  const int k = (top_k >= 1 && top_k <= 19) ? top_k : kMaxSamplingCandidates;
  return token_domain < k ? token_domain : k;
}

DRELIX_HOST_DEVICE inline std::uint64_t sampling_splitmix64(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A uniform float in [0, 1) with 24 random bits, keyed by the row's seed, the
// position of the token being drawn and the draw index.
DRELIX_HOST_DEVICE inline float sampling_uniform(std::uint64_t seed, std::int32_t position,
                                                 std::int32_t draw_index) {
  const std::uint64_t pos = static_cast<std::uint32_t>(position);
  const std::uint64_t z1 = sampling_splitmix64((pos * 0xD1B54A32D192ED03ull) ^ seed);
  const std::uint64_t z2 =
      sampling_splitmix64(z1 ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(draw_index)) << 21));
  return static_cast<float>(z2 >> 40) * (1.0f / 16777216.0f);
}

// 2^x from a fixed degree-7 polynomial on [-0.5, 0.5] and an exact power of
// two; 0 below -125 (far below any probability that can matter next to the
// leading candidate's 1) and infinity above 127.
DRELIX_HOST_DEVICE inline float sampling_exp2(float x) {
  if (x != x) return x;
  if (x < -125.0f) return 0.0f;
  if (x > 127.0f) return INFINITY;
  const float n = floorf(sampling_fp::add(x, 0.5f));
  const float f = sampling_fp::sub(x, n);
  float p = 1.525273380405984e-05f;
  p = fmaf(p, f, 1.5403530393381608e-04f);
  p = fmaf(p, f, 1.3333558146428443e-03f);
  p = fmaf(p, f, 9.618129107628477e-03f);
  p = fmaf(p, f, 5.550410866482158e-02f);
  p = fmaf(p, f, 2.402265069591007e-01f);
  p = fmaf(p, f, 6.931471805599453e-01f);
  p = fmaf(p, f, 1.0f);
  const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<int>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return sampling_fp::mul(p, scale);
}

// Turns n >= 1 candidate scores, best first in the sampling order, into the
// support: probs[0..s) normalised, s returned (at least 1). Temperature must
// be above 0.
DRELIX_HOST_DEVICE inline int sampling_normalize_support(const float* scores, int n, float temperature,
                                                         float top_p, float min_p, float* probs) {
  using namespace sampling_fp;
  const float inv_t = div(1.0f, temperature);
  const float m = mul(inv_t, scores[0]);
  float total = 0.0f;
  for (int i = 0; i < n; ++i) {
    probs[i] = sampling_exp2(mul(sub(mul(inv_t, scores[i]), m), 1.4426950408889634f));
    total = add(total, probs[i]);
  }
  const float threshold_min = min_p > 0.0f ? mul(min_p, probs[0]) : -1.0f;
  const float mass = mul(top_p, total);
  int taken = 0;
  float running = 0.0f;
  while (taken < n) {
    if (threshold_min >= 0.0f && probs[taken] < threshold_min) break;
    running = add(running, probs[taken]);
    ++taken;
    if (top_p < 1.0f && !(running < mass)) break;
  }
  const int s = taken > 1 ? taken : 1;
  float kept = 0.0f;
  for (int i = 0; i < s; ++i) kept = add(kept, probs[i]);
  for (int i = 0; i < s; ++i) probs[i] = div(probs[i], kept);
  return s;
}

// Index of the first support candidate whose running probability exceeds u;
// the last one when rounding leaves none.
DRELIX_HOST_DEVICE inline int sampling_choose(const float* probs, int s, float u) {
  float running = 0.0f;
  for (int i = 0; i < s; ++i) {
    running = sampling_fp::add(running, probs[i]);
    if (running > u) return i;
  }
  return s - 1;
}

// Index of a support candidate drawn from the support without `excluded_id`:
// the others' mass R; when R is not above 0 the first candidate; otherwise the
// first other candidate whose running sum exceeds u x R, the last one walked
// when rounding leaves none.
DRELIX_HOST_DEVICE inline int sampling_pick_from_support(const std::int32_t* ids, const float* probs, int s,
                                                         std::int32_t excluded_id, float u) {
  float rest = 0.0f;
  for (int i = 0; i < s; ++i) {
    if (ids[i] != excluded_id) rest = sampling_fp::add(rest, probs[i]);
  }
  if (!(rest > 0.0f)) return 0;
  const float target = sampling_fp::mul(u, rest);
  float running = 0.0f;
  int last = 0;
  for (int i = 0; i < s; ++i) {
    if (ids[i] == excluded_id) continue;
    running = sampling_fp::add(running, probs[i]);
    last = i;
    if (running > target) return i;
  }
  return last;
}

}  // namespace ops
