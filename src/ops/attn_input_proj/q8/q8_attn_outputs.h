#pragma once
// The segmented output records of the Q8 attention input units, filled from
// the planes in segment order (q, k, gate, v; or q, k, v). Included only by
// the units' .cu files.

#include "ops/attn_input_proj/attn_input_routes.h"
#include "ops/linear/common/output.cuh"

namespace ops::detail {

using Q8FourOutput = LinearBf16SegmentedOutput<4096, 512, 4096, 512>;
using Q8ThreeOutput = LinearBf16SegmentedOutput<4096, 1024, 1024>;

template <typename Output>
Output q8_segments(const AttnInputPlanes& planes) {
  Output output;
  for (int i = 0; i < Output::kSegments; ++i)
    output.data[i] = planes.planes[static_cast<std::size_t>(i)].data;
  return output;
}
inline Q8FourOutput q8_four_output(const AttnInputPlanes& planes) {
  return q8_segments<Q8FourOutput>(planes);
}
inline Q8ThreeOutput q8_three_output(const AttnInputPlanes& planes) {
  return q8_segments<Q8ThreeOutput>(planes);
}

}  // namespace ops::detail
