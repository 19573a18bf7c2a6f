#pragma once
// Rows of the FP8 and NVFP4 shape tables: the A16 route, the low-precision
// route (A8 or A4, taking the format's activation workspace view) or null, and
// the predicate telling whether the low-precision path is taken for at least
// one token count of an interval. Invariant: a null low-precision route has a
// predicate that is false for every interval.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/linear_routes.h"

namespace ops::detail {

template <class Workspace>
struct LowPrecisionLinearShape {
  using LowPrecisionLauncher = void (*)(const drelix::Tensor& x, const drelix::Weight& weight,
                                        const drelix::Tensor& out, const Workspace* workspace,
                                        cudaStream_t stream);
  std::uint32_t n = 0;
  std::uint32_t k = 0;
  LinearLauncher launch_a16 = nullptr;
  LowPrecisionLauncher launch_low_precision = nullptr;
  bool (*low_precision_wanted)(int t_lo, int t_hi) = nullptr;
};

inline bool low_precision_never(int, int) { return false; }
inline bool low_precision_always(int, int) { return true; }

}  // namespace ops::detail
