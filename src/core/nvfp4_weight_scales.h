#pragma once
// Placement of the E4M3 block scales in an NVFP4 weight's scale plane (one
// scale per 16 columns of a row): tiles of 128 rows x 64 columns, 512 bytes
// each, row-block-major. The reference decoders and the device kernels that
// read NVFP4 weights address scales through it. Pure function, usable in host
// and device code.

#include <cstdint>

#include "core/numeric_codecs.h"

namespace drelix {

// Byte offset of the scale of (row, column) in the scale plane of a weight
// with `k` columns (k a multiple of 64); all arithmetic in 64 bits.
DRELIX_HOST_DEVICE inline std::uint64_t nvfp4_weight_scale_offset(std::int64_t row, std::int64_t column,
                                                                  std::int64_t k) {
  const auto n = static_cast<std::uint64_t>(row);
  const auto c = static_cast<std::uint64_t>(column);
  return ((n / 128) * (static_cast<std::uint64_t>(k) / 64) + c / 64) * 512 + (n % 32) * 16 +
         ((n % 128) / 32) * 4 + (c / 16) % 4;
}

}  // namespace drelix
