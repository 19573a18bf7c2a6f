#pragma once
// The launch shape of one FP8 or NVFP4 kernel instance, as the host plans
// and checks read it: one record for both families, which differ only in
// their kind enumeration. Built at compile time from a schedule
// (`low_precision_launch_shape`); plain value.

#include <cstdint>
#include <type_traits>

namespace ops::detail {

template <typename Kind>
struct LowPrecisionLaunchShape {
  Kind kind{};
  std::int32_t threads = 0;
  std::int32_t row_tile = 0;  // rows per block (the row multiple a launch requires)
  std::int32_t static_k = 0;
  std::int32_t token_tile = 1;  // SIMT: the token capacity
  std::uint32_t shared_bytes = 0;
  // FP8 SIMT: the K chunk (32 x codes per lane); tensor-core kinds: K
  // elements per stage.
  std::int32_t k_tile = 0;
  std::int32_t stages = 0;        // A8 and A4 MMA: K must hold at least stages x K tile
  bool exact = false;             // SIMT: T must equal the capacity
  std::int32_t token_blocks = 1;  // NVFP4 SIMT: blocks per row group (block order 1: two token halves)
};

// The fields every kind of a schedule fills: its kind, threads, row and
// token tiles and shared bytes, with the instance's static K.
template <typename Schedule>
constexpr auto low_precision_launch_shape(std::int32_t static_k) {
  using Kind = std::remove_cv_t<decltype(Schedule::kKind)>;
  return LowPrecisionLaunchShape<Kind>{Schedule::kKind, 32 * Schedule::kWarps, Schedule::kRowTile,
                                       static_k,        Schedule::kTokenTile,  Schedule::kSharedBytes};
}

}  // namespace ops::detail
