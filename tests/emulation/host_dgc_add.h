#pragma once
// The host reference of the dynamic grouped convolution add's Q8 path, under
// a name the renames of emulated_runs.h leave alone, for tests that also call
// the emulated runs.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv_plan.h"

namespace drelix::emulation {

// The add's host entry on its Q8 path (the band's projection of `x_rows`, or
// the generic Q8 MMA launch's above the bands,
// then the finish into `residual`, W `w`), with the projection computed for
// the weight's first `rows` output rows only and zero in the others: the
// finish's outputs in the channels below `rows` are the entry's, the others
// are not. Synchronises `stream`; the projection's rows come from `arena`.
void host_dgc_q8_add_rows(const Tensor& x_rows, const Weight& weight, std::int32_t rows, const ops::DgcQ8Band& band,
                          const Tensor& base_kernel, const Tensor& finish_delta, const Tensor& residual,
                          std::int32_t w, DeviceArena& arena, cudaStream_t stream);

}  // namespace drelix::emulation
