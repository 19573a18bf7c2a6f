#pragma once
// Launch plan of the Q8 sliced-K template: the checks of one call against a
// schedule (in their fixed order) and the launch of one token slice. Pure
// host code.

#include <cstdint>

#include "ops/launcher/launch_plan.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_schedules.h"

namespace ops::detail {

struct Q8SlicedKSliceLaunch {
  KernelLaunch launch;
  bool full_tiles = false;
};

// Throws std::invalid_argument: the Q8 validator's messages, then K aligned
// to 8, static K, exact tokens, and (paired row mappings) complete pairs.
void check_q8_sliced_k(const Q8SlicedKShape& shape, const Q8LinearOperands& operands, bool paired_rows);

// Grid (ceil(rows / 16), ceil(count / tokens per block)), the variant, and
// the dynamic shared bytes (0 when the schedule fits static storage).
// The launch shared by the plain and grouped sliced-K kernels: one block per
// 16 rows and per token tile of the slice's count tokens.
KernelLaunch sliced_k_slice_launch(std::int64_t rows, std::int64_t count, std::int64_t token_tile,
                                   std::int32_t threads, std::uint32_t shared_bytes);

// Every row tile full and K a padding-free whole number of chunks.
bool sliced_k_complete_tiles(const Q8LinearOperands& operands, std::int32_t chunk);

// Whether every call of an instance has complete tiles by its fixed shape:
// operand rows fixed (fixed_rows > 0) in whole 16-row tiles, and K static
// (checked to be the operands' padding-free K) in whole chunks. Such an
// instance builds only its complete-tiles variant.
constexpr bool sliced_k_always_complete(std::int64_t fixed_rows, std::int32_t static_k, std::int32_t chunk) {
  return fixed_rows > 0 && fixed_rows % 16 == 0 && static_k > 0 && chunk > 0 && static_k % chunk == 0;
}

Q8SlicedKSliceLaunch plan_q8_sliced_k_slice(const Q8SlicedKShape& shape, const Q8LinearOperands& operands,
                                            std::int64_t count);

}  // namespace ops::detail
