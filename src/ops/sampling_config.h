// ops::SamplingConfig: the per-row sampling record the GPU sampler reads from
// device memory. Its layout is shared by the host (the engine fills it) and
// the kernels, so it is fixed at 40 bytes and has no dependencies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ops {

struct SamplingConfig {
  float temperature = 0.0f;  // at most 0: greedy choice
  std::int32_t top_k = 0;    // 1 to 20 used as given, anything else means 20
  float top_p = 0.0f;
  float min_p = 0.0f;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  std::uint64_t seed = 0;
  std::uint64_t token_counts = 0;  // device address of the row's I32 counts, or 0
};

static_assert(sizeof(SamplingConfig) == 40, "SamplingConfig is a 40-byte device record");
static_assert(offsetof(SamplingConfig, temperature) == 0);
static_assert(offsetof(SamplingConfig, top_k) == 4);
static_assert(offsetof(SamplingConfig, top_p) == 8);
static_assert(offsetof(SamplingConfig, min_p) == 12);
static_assert(offsetof(SamplingConfig, presence_penalty) == 16);
static_assert(offsetof(SamplingConfig, frequency_penalty) == 20);
static_assert(offsetof(SamplingConfig, seed) == 24);
static_assert(offsetof(SamplingConfig, token_counts) == 32);

// The row the device starts from before a request fills it: greedy, top-k 20,
// top-p 1, everything else 0.
constexpr SamplingConfig default_sampling_row() {
  SamplingConfig config;
  config.top_k = 20;
  config.top_p = 1.0f;
  return config;
}

}  // namespace ops
