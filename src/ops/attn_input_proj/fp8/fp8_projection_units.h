#pragma once
// The FP8 kernels of the attention input and GDN input projections (one
// parent [N, 5120] written into up to four consecutive row planes): which
// kernel each token count runs, as pure host code, and the launches (cuda
// units). Each parent has its own instances, compiled for its planes (the
// attention input's q, k, gate, v of 6144, 1024, 6144, 1024 rows; the GDN
// input's qkv and z of 10240 and 6144 rows).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/attn_input_proj/attn_input_routes.h"
#include "ops/linear/activation_workspaces.h"

namespace ops::detail {

// A16: the GEMV, exact-T SIMT kernels, sliced-K kernels by token capacity,
// tiled MMA kernels by row x token tile. A8: the FP8 x FP8 MMA kernels by
// token x row tile (S3: three K stages).
enum class Fp8ProjectionKernel : std::uint8_t {
  Gemv,
  Simt2,
  Simt3,
  Simt4,
  Simt5,
  SlicedK8,
  SlicedK16,
  SlicedK24,
  SlicedK32,
  SlicedK40,
  Mma32x64,
  Mma32x80,
  Mma64x96,
  Mma64x128,
  A8T32R64,
  A8T64R64,
  A8T32R128,
  A8T64R64S2,
  A8T48R128,
  A8T64R128,
};
constexpr bool fp8_projection_kernel_is_a8(Fp8ProjectionKernel k) {
  return k >= Fp8ProjectionKernel::A8T32R64;
}

// The attention input parent [14336, 5120]: A16 by T (std::logic_error
// below 1), A8 from 5 tokens (std::logic_error below 5).
Fp8ProjectionKernel fp8_attn_input_a16_kernel(std::int32_t t);
Fp8ProjectionKernel fp8_attn_input_a8_kernel(std::int32_t t);
// The GDN input parent [16384, 5120]: A16 by T; A8 has one tile.
Fp8ProjectionKernel fp8_gdn_input_a16_kernel(std::int32_t t);
inline constexpr Fp8ProjectionKernel kFp8GdnInputA8Kernel = Fp8ProjectionKernel::A8T64R128;

// A16 launch over x [5120, T] (A8: the activation workspace the quantiser
// wrote for T tokens), parent rows into `planes` in order (each plane a
// contiguous [rows, T]; the GDN input's when `gdn`). The launch template's
// checks first; nothing is enqueued when they fail. std::logic_error for a
// kernel the parent does not run or planes other than its own. Provided by
// the cuda units.
void launch_fp8_projection(Fp8ProjectionKernel kernel, const drelix::Tensor& x, const drelix::Weight& weight,
                           const AttnInputPlanes& planes, bool gdn, cudaStream_t stream);
void launch_fp8_projection_a8(Fp8ProjectionKernel kernel, const Fp8A8Workspace& activations,
                              std::int32_t tokens, const drelix::Weight& weight,
                              const AttnInputPlanes& planes, bool gdn, cudaStream_t stream);

// The full projection of a listed parent (A8 when `activations` is set:
// the quantiser, then the A8 kernel). Provided by the device backend: the
// host backend computes it with the reference (named for the GDN input when
// `gdn`).
void run_fp8_projection(Fp8ProjectionKernel kernel, const drelix::Tensor& x, const drelix::Weight& weight,
                        const AttnInputPlanes& planes, const Fp8A8Workspace* activations, bool gdn,
                        cudaStream_t stream);

}  // namespace ops::detail
