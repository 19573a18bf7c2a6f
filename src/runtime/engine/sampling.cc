/*
 * Merges a request's sampling overrides with one of two default sets and checks the outcome.
 * Validation runs on the merged values, so a default out of range is refused just like an
 * override.
 */
#include "runtime/engine/sampling.h"

#include <cmath>
#include <stdexcept>

namespace drelix {

ops::SamplingConfig resolve_sampling(const SamplingDefaults& defaults, bool use_non_thinking_defaults,
                                     const SamplingOverrides& overrides) {
  const SamplingDefaultSet& set = use_non_thinking_defaults ? defaults.non_thinking : defaults.thinking;
  ops::SamplingConfig config;
  config.temperature = overrides.temperature.value_or(set.temperature);
  config.top_k = overrides.top_k.value_or(set.top_k);
  config.top_p = overrides.top_p.value_or(set.top_p);
  config.min_p = overrides.min_p.value_or(set.min_p);
  config.presence_penalty = overrides.presence_penalty.value_or(set.presence_penalty);
  config.frequency_penalty = overrides.frequency_penalty.value_or(set.frequency_penalty);
  // The seed falls back to a fixed 0 and not to a value of the chosen set.
  config.seed = overrides.seed.value_or(0);
  // Must come before validation, which refuses 0. It catches a 0 from the override as well as one
  // from the defaults.
  if (config.top_k == 0) config.top_k = 20;
  validate_sampling(config);
  return config;
}

void validate_sampling(const ops::SamplingConfig& c) {
  // Finiteness goes first because NaN compares false with everything: the range checks below would
  // let it through.
  for (const float value : {c.temperature, c.top_p, c.min_p, c.presence_penalty, c.frequency_penalty}) {
    if (!std::isfinite(value)) throw std::invalid_argument("sampling parameters must be finite");
  }
  if (c.temperature < 0.0f || c.temperature > 2.0f)
    throw std::invalid_argument("temperature must be in [0,2]");
  // One unsigned comparison tests both ends: 20 becomes 19 and passes, 21 becomes 20 and fails,
  // and 0 wraps to 4294967295 and fails.
  if (static_cast<std::uint32_t>(c.top_k) - 1u >= 20u) {
    throw std::invalid_argument("resolved top_k must be in [1,20]");
  }
  if (c.top_p < 0.0f || c.top_p > 1.0f) throw std::invalid_argument("top_p must be in [0,1]");
  if (c.min_p < 0.0f || c.min_p > 1.0f) throw std::invalid_argument("min_p must be in [0,1]");
  if (c.presence_penalty < -2.0f || c.presence_penalty > 2.0f) {
    throw std::invalid_argument("presence_penalty must be in [-2,2]");
  }
  if (c.frequency_penalty < -2.0f || c.frequency_penalty > 2.0f) {
    throw std::invalid_argument("frequency_penalty must be in [-2,2]");
  }
}

}  // namespace drelix
