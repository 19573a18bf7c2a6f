#pragma once
// The output policy of the optimized head's 16-row producer: the Q4 sliced-K
// linear kernel hands it each finished logit (weight row r, column c of the
// chunk) and it stores the candidate key of that row, unselected, at slot
// r mod 16 of group r / 16 of the partial tensor; the merge selects. A row
// mapped to the excluded id stores key 0. Rows beyond the head are never
// handed over, so a partial last group keeps whatever its slots held (the
// launcher clears them).

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/score_id_order.h"

namespace ops::detail {

struct Q4TopKOutput {
  std::uint64_t* partial = nullptr;       // [16, groups, columns]: slot innermost
  const std::int32_t* row_map = nullptr;  // token id of every weight row
  std::int32_t groups = 0;

  // Slot r mod 16 of group r / 16 is element r of the column's 16 x groups
  // keys.
  __device__ __forceinline__ void store(int r, int c, float logit) const {
    const std::int32_t id = load_ldg<std::int32_t>(row_map + r);
    partial[static_cast<std::int64_t>(c) * groups * 16 + r] =
        id == kNoCandidateId ? 0 : score_id_order_key(logit, id);
  }
};

}  // namespace ops::detail
