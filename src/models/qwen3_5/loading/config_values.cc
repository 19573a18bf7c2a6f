/*
 * Reads configuration numbers from JSON and narrows them to 32 bits, throwing an error instead of
 * wrapping or returning an infinite value.
 */
#include "models/qwen3_5/loading/config_values.h"

#include <cmath>
#include <limits>

#include "artifact/artifact_error.h"
#include "artifact/json_checks.h"

namespace drelix::models::qwen3_5 {

std::uint32_t read_positive_u32(const nlohmann::json& object, const std::string& key) {
  const std::uint64_t value = artifact::json_u64(object.at(key), key, true);
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    throw artifact::ArtifactError(key + ": config dimension exceeds u32");
  }
  return static_cast<std::uint32_t>(value);
}

float read_positive_f32(const nlohmann::json& object, const std::string& key) {
  const nlohmann::json& value = object.at(key);
  if (!value.is_number()) throw artifact::ArtifactError(key + " must be a real value");
  float result = 0;
  // Integers convert straight to float. Going through double would round twice and could end on a
  // different neighbouring float.
  if (value.is_number_unsigned()) {
    result = static_cast<float>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    result = static_cast<float>(value.get<std::int64_t>());
  } else {
    // Beyond FLT_MAX plus half an ulp, rounding to nearest gives infinity.
    const double d = value.get<double>();
    // Casting a double beyond the float range is undefined, so such values become infinity first,
    // whatever their sign, and the check below refuses them.
    result = std::fabs(d) >= 0x1.ffffffp127 ? std::numeric_limits<float>::infinity() : static_cast<float>(d);
  }
  // Tests the rounded result, so a tiny positive number such as 1e-60, which becomes 0 in single
  // precision, is refused as well. NaN fails isfinite.
  if (!std::isfinite(result) || !(result > 0.0f)) {
    throw artifact::ArtifactError(key + " must be positive finite FP32");
  }
  return result;
}

std::uint32_t read_u32_value(const nlohmann::json& value, const std::string& label) {
  const std::uint64_t result = artifact::json_u64(value, label, false);
  if (result > std::numeric_limits<std::uint32_t>::max()) {
    throw artifact::ArtifactError(label + ": config dimension exceeds u32");
  }
  return static_cast<std::uint32_t>(result);
}

}  // namespace drelix::models::qwen3_5
