#pragma once
// The plane record of the FP8 projection units from the planes in parent
// row order, and the entry of an instance table (one launcher per
// Fp8ProjectionKernel value of one path).
// Included only by the units' .cu files.

#include <cstddef>
#include <stdexcept>

#include "ops/attn_input_proj/attn_input_routes.h"
#include "ops/attn_input_proj/fp8/fp8_plane_output.cuh"
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"

namespace ops::detail {

inline LinearBf16PlaneSegments fp8_plane_segments(const AttnInputPlanes& planes) {
  LinearBf16PlaneSegments out;
  std::int32_t end = 0;
  for (int i = 0; i < 4; ++i) {
    if (i < planes.count) {
      out.data[i] = planes.planes[static_cast<std::size_t>(i)].data;
      end += planes.planes[static_cast<std::size_t>(i)].ne[0];
    }
    out.end[i] = end;
  }
  return out;
}

// The launcher of `kernel` in a table of one launcher per kernel value from
// `first` on; std::logic_error with `message` for a value outside it.
template <typename Launch, std::size_t N>
Launch fp8_projection_launcher(const Launch (&table)[N], Fp8ProjectionKernel first,
                               Fp8ProjectionKernel kernel, const char* message) {
  const int index = static_cast<int>(kernel) - static_cast<int>(first);
  if (index < 0 || index >= static_cast<int>(N)) throw std::logic_error(message);
  return table[index];
}

}  // namespace ops::detail
