#pragma once
// The compiled output records of the FP8 projection units (the attention
// input's four planes q, k, gate, v and the GDN input's qkv and z, their
// row counts fixed at compile time) from the planes in parent row order, and
// the entry of an instance table (one launcher per Fp8ProjectionKernel value
// of one path and parent). Included only by the units' .cu files.

#include <cstddef>
#include <stdexcept>

#include "ops/attn_input_proj/attn_input_routes.h"
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"
#include "ops/linear/common/output.cuh"

namespace ops::detail {

using Fp8AttnInputOutput = LinearBf16SegmentedOutput<6144, 1024, 6144, 1024>;
using Fp8GdnInputOutput = LinearBf16SegmentedOutput<10240, 6144>;

// The record of `planes`; std::logic_error unless they are the output's
// segments in order.
template <typename Output>
Output fp8_projection_output(const AttnInputPlanes& planes) {
  Output out;
  if (planes.count != Output::kSegments)
    throw std::logic_error("fp8 projection: planes do not match the output");
  for (int i = 0; i < Output::kSegments; ++i) {
    const drelix::Tensor& plane = planes.planes[static_cast<std::size_t>(i)];
    if (plane.ne[0] != Output::kSegmentRows[i]) {
      throw std::logic_error("fp8 projection: planes do not match the output");
    }
    out.data[i] = plane.data;
  }
  return out;
}

// The launcher of `kernel` in a table of one launcher per kernel value from
// `first` on; std::logic_error with `message` for a value outside it or one
// the table leaves empty.
template <typename Launch, std::size_t N>
Launch fp8_projection_launcher(const Launch (&table)[N], Fp8ProjectionKernel first,
                               Fp8ProjectionKernel kernel, const char* message) {
  const int index = static_cast<int>(kernel) - static_cast<int>(first);
  if (index < 0 || index >= static_cast<int>(N) || table[index] == nullptr) throw std::logic_error(message);
  return table[index];
}

}  // namespace ops::detail
