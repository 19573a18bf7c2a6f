// Sampling records of the public interface: a request's overrides and the
// model's two default sets (their resolution: runtime/engine/sampling.h).
// Plain values.
#pragma once

#include <cstdint>
#include <optional>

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

}  // namespace drelix
