// Sampling records of the public interface: a request's overrides, the
// model's two default sets, and their resolution into the device record
// ops::SamplingConfig. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "ops/sampling_config.h"

namespace drelix {

struct SamplingOverrides {
  std::optional<float> temperature;
  std::optional<std::int32_t> top_k;
  std::optional<float> top_p;
  std::optional<float> min_p;
  std::optional<float> presence_penalty;
  std::optional<float> frequency_penalty;
  std::optional<std::uint64_t> seed;
};

struct SamplingDefaultSet {
  float temperature = 0.0f;
  std::int32_t top_k = 0;
  float top_p = 0.0f;
  float min_p = 0.0f;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
};

// The first set applies to prompts rendered with thinking, the second to
// prompts rendered without.
struct SamplingDefaults {
  SamplingDefaultSet thinking;
  SamplingDefaultSet non_thinking;
};

// Picks the default set, applies the overrides (seed 0 without one), maps a
// top_k of 0 to 20 and validates the result.
ops::SamplingConfig resolve_sampling(const SamplingDefaults& defaults, bool use_non_thinking_defaults,
                                     const SamplingOverrides& overrides);

// std::invalid_argument with the first failing check: finiteness, then the
// ranges of temperature, top_k, top_p, min_p and the two penalties.
void validate_sampling(const ops::SamplingConfig& config);

}  // namespace drelix
