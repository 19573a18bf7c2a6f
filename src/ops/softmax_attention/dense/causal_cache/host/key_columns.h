#pragma once
// Keys laid out for scoring many positions at once in the host references of
// causal attention: groups of kKeyColumns positions, element-major within a
// group (group[d * kKeyColumns + col] is element d of the group's key col).
// Each key keeps its own chain in element order, exactly as a one-key dot
// product forms it; only the keys run side by side. Host backend only.

#include <cmath>

namespace ops::detail::key_columns {

inline constexpr int kKeyColumns = 32;

// A decoded key row (256 floats) as column `col` of its group.
inline void store(const float* row, float* group, int col) {
  for (int d = 0; d < 256; ++d) group[d * kKeyColumns + col] = row[d];
}

// dots[col] = the chain dot = fma(query[d], key[d], dot) over d = 0..255 for
// the kKeyColumns keys of one group.
inline void dots(const float* query, const float* group, float* out) {
  float s[kKeyColumns] = {};
  for (int d = 0; d < 256; ++d) {
    const float x = query[d];
    const float* k = group + d * kKeyColumns;
    for (int c = 0; c < kKeyColumns; ++c) s[c] = std::fma(x, k[c], s[c]);
  }
  for (int c = 0; c < kKeyColumns; ++c) out[c] = s[c];
}

}  // namespace ops::detail::key_columns
