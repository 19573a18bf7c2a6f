#pragma once
// The plane record of the FP8 projection units from the planes in parent
// row order. Included only by the units' .cu files.

#include "ops/attn_input_proj/attn_input_routes.h"
#include "ops/attn_input_proj/fp8/fp8_plane_output.cuh"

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

}  // namespace ops::detail
