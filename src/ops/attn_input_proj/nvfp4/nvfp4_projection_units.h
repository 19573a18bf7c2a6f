#pragma once
// The NVFP4 units of the attention input projection (parent [14336, 5120]
// into q, k, gate, v), of the GDN input projection ([16384, 5120] into qkv,
// z) and of the DFlash2 query/key/value projection ([6144, 5120] into q, k,
// v): which launch each token count runs, as pure host code, and the run
// (cuda units). Each step is one launch over the whole parent (per token
// slice) whose output stores every parent row into its plane: instances of
// the NVFP4 launch templates with the parent's segmented output, and the
// A4 TMA kernels from 512 tokens on.

#include <array>
#include <cstdint>
#include <span>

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

// One call's launch: an instance of the NVFP4 instance table (with the
// parent's segmented output), or (A4 from 512 tokens) the TMA kernels of
// `tma_geometry`; `layout` is the activation scale layout the quantiser
// writes on the A4 path.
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
// w - 2 of the chunk-width table (widths 2 to 32, one exact instance each).
// Throws std::logic_error "nvfp4 DFlash2 chunk width is outside its table"
// for any other width.
std::uint16_t nvfp4_dflash2_attn_chunk(std::int32_t width);

// The plane rows of each parent, in parent-row order: attention input q, k,
// gate, v; GDN input qkv, z; DFlash2 q, k, v.
inline constexpr std::int32_t kNvfp4AttentionPlaneRows[] = {6144, 1024, 6144, 1024};
inline constexpr std::int32_t kNvfp4GdnPlaneRows[] = {10240, 6144};
inline constexpr std::int32_t kNvfp4Dflash2PlaneRows[] = {4096, 1024, 1024};

// Throws std::logic_error "nvfp4 projection: planes do not match the
// parent's segments" unless there is one plane per segment, each a
// contiguous BF16 [rows, T] block (column stride its row count) of the
// segment's rows.
void check_nvfp4_planes(const AttnInputPlanes& planes, std::span<const std::int32_t> rows);

// Runs the step over the parent's planes (checked by check_nvfp4_planes
// against the GDN input's when `gdn`, else the attention input's). On the
// A4 path the quantiser first writes `activations` in the step's layout,
// then the GEMM's checks run. Throws the templates' std::invalid_argument
// before the GEMM is enqueued. Provided by the device backend: the host
// backend computes the parent product with the reference (named for the
// GDN input when `gdn`).
void run_nvfp4_projection(const Nvfp4ProjectionStep& step, const drelix::Tensor& x,
                          const drelix::Weight& weight, const AttnInputPlanes& planes,
                          const Nvfp4A4Workspace* activations, bool gdn, cudaStream_t stream);

// The DFlash2 projection: chunks of at most 32 columns in column order,
// one launch per chunk over the three planes.
void run_nvfp4_dflash2_attn_input(const drelix::Tensor& x, const drelix::Weight& weight,
                                  const AttnInputPlanes& planes, cudaStream_t stream);

}  // namespace ops::detail
