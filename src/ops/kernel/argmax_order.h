#pragma once
// The order of ops::argmax, shared by the kernels and the host reference:
// (a, i) beats (b, j) when a > b, or a == b and i < j; a NaN value ranks
// below every number (so a NaN in the starting row never wins), and between
// two NaNs neither beats the other.

#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops {

DRELIX_HOST_DEVICE inline bool argmax_better(float a, std::int64_t i, float b, std::int64_t j) {
  if (a != a) return false;
  if (b != b) return true;
  return a > b || (a == b && i < j);
}

}  // namespace ops
