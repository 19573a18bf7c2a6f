#pragma once
// The NVFP4 units of the attention input projection (parent [14336, 5120]
// into q, k, gate, v), of the GDN input projection ([16384, 5120] into qkv,
// z) and of the DFlash2 query/key/value projection ([6144, 5120] into q, k,
// v): which launch each token count runs, as pure host code, and the run
// (cuda units). Every launch is an instance of the NVFP4 launch templates
// that the linear routes already compile: the parent's row planes start at
// multiples of 128 rows (whole scale tiles), so each plane is launched as
// the weight's row range with its own contiguous [rows, T] output.

#include <array>
#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/attn_input_proj/attn_input_routes.h"
#include "ops/linear/activation_workspaces.h"
#include "ops/linear/nvfp4/nvfp4_scale_layout.h"

namespace ops::detail {

enum class Nvfp4Projection : std::uint8_t {
  AttentionInput,  // [14336, 5120]: A16 bands, A4 from 4 tokens
  GdnInput,        // [16384, 5120]: A16 bands, A4 for every T
};

// One call's launch: an instance of the NVFP4 instance table, or (A4 from
// 512 tokens) the TMA linear of `tma_geometry`; `layout` is the activation
// scale layout the quantiser writes on the A4 path.
struct Nvfp4ProjectionStep {
  bool a4 = false;
  bool tma = false;
  std::uint16_t instance = 0;
  std::uint8_t tma_geometry = 0;
  Nvfp4ScaleLayout layout = Nvfp4ScaleLayout::RowMajor;
};

// Pure. T = 1 runs the GEMV, T = 2 the entry T - 2 of the small-T table,
// larger T the band table. Throws std::logic_error for T < 1, and on the
// attention A4 path for T < 4 (the route never asks for either).
Nvfp4ProjectionStep plan_nvfp4_projection(Nvfp4Projection projection, bool a4, std::int32_t t);

// Entry T - 2 of a small-T table of `size` entries: std::logic_error
// "nvfp4 small-T table has no entry for T" when T - 2 is outside it.
std::size_t nvfp4_small_t_entry(std::int32_t t, std::size_t size);

// The DFlash2 chunk launch of chunk width w: the GEMV for w = 1, else entry
// w - 2 of the chunk-width table (widths 2 to 32). Throws std::logic_error
// "nvfp4 DFlash2 chunk width is outside its table" for any other width.
std::uint16_t nvfp4_dflash2_attn_chunk(std::int32_t width);

// The parent rows of one plane, and the weight of a row range (codes and
// scales of whole 128-row tiles).
struct Nvfp4PlaneRows {
  std::int32_t first = 0;
  std::int32_t rows = 0;
};
// Throws std::logic_error when a plane is not a contiguous BF16 [rows, T]
// block of whole 128-row tiles or the planes do not cover the parent.
std::array<Nvfp4PlaneRows, 4> nvfp4_plane_rows(const AttnInputPlanes& planes, std::int32_t parent_rows);
drelix::Weight nvfp4_row_range(const drelix::Weight& weight, const Nvfp4PlaneRows& range);

// Runs the step over the parent's planes (contiguous [rows, T] each, in
// parent-row order; each plane's row count a multiple of 128). On the A4
// path the quantiser first writes `activations` in the step's layout.
// Throws the templates' std::invalid_argument before the first launch of
// the GEMM. Provided by the device backend: the host backend computes the
// parent product with the reference (named for the GDN input when `gdn`).
void run_nvfp4_projection(const Nvfp4ProjectionStep& step, const drelix::Tensor& x,
                          const drelix::Weight& weight, const AttnInputPlanes& planes,
                          const Nvfp4A4Workspace* activations, bool gdn, cudaStream_t stream);

// The DFlash2 projection: chunks of at most 32 columns in column order,
// each chunk's launch over every plane.
void run_nvfp4_dflash2_attn_input(const drelix::Tensor& x, const drelix::Weight& weight,
                                  const AttnInputPlanes& planes, cudaStream_t stream);

}  // namespace ops::detail
