// Cuda unit of the NVFP4 projections: each step is one launch over the
// whole parent (per token slice) through the parent's segmented output (or
// the TMA kernels over the same planes); the A4 path quantises the
// activations once first. No kernels of its own: the instances are rows of
// the NVFP4 instance table.
#include <cuda_runtime.h>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/nvfp4/nvfp4_projection_units.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma_segments.cuh"
#include "ops/linear/nvfp4/nvfp4_instance_launchers.cuh"

namespace ops::detail {
namespace {

using Nvfp4Dflash2PlanesOutput = LinearBf16SegmentedOutput<4096, 1024, 1024>;

template <typename Output>
using Nvfp4PlaneA16Launch = Nvfp4InstanceLaunch<Nvfp4A16Operands, Output, LinearIdentityEpilogue>;
template <typename Output>
using Nvfp4PlaneA4Launch = Nvfp4InstanceLaunch<Nvfp4A4Operands, Output, LinearIdentityEpilogue>;

template <typename Output>
constexpr auto kNvfp4PlaneA16 = nvfp4_instances_of<Nvfp4PlaneA16Launch<Output>>();
template <typename Output>
constexpr auto kNvfp4PlaneA4 = nvfp4_instances_of<Nvfp4PlaneA4Launch<Output>>();

// The planes' addresses as the parent's segmented output.
template <typename Output>
Output nvfp4_planes_output(const AttnInputPlanes& planes) {
  check_nvfp4_planes(planes, Output::kSegmentRows);
  Output output;
  for (int i = 0; i < Output::kSegments; ++i)
    output.data[i] = planes.planes[static_cast<std::size_t>(i)].data;
  return output;
}

Nvfp4A16Operands nvfp4_a16_operands(const drelix::Tensor& x, const drelix::Weight& weight) {
  return {x.data, weight.qdata, weight.scales, weight.rows, weight.k, x.ne[1], 1.0f / weight.weight_divisor};
}

template <typename Output>
void project_nvfp4_planes(const Nvfp4ProjectionStep& step, const drelix::Tensor& x,
                          const drelix::Weight& weight, const AttnInputPlanes& planes,
                          const Nvfp4A4Workspace* activations, cudaStream_t stream) {
  const Output output = nvfp4_planes_output<Output>(planes);
  if (!step.a4) {
    nvfp4_pick_launch(kNvfp4PlaneA16<Output>, step.instance)(
        nvfp4_a16_operands(x, weight), output, LinearIdentityEpilogue{}, Nvfp4IdentityRows{}, stream);
    return;
  }
  nvfp4_a4_quantize(x, weight, *activations, step.layout, stream);
  const Nvfp4A4Operands o = nvfp4_a4_operands(*activations, weight, x.ne[1], step.layout);
  if (step.tma) {
    run_nvfp4_tma_segments(plan_nvfp4_tma(step.tma_geometry, o), o, output, stream);
  } else {
    nvfp4_pick_launch(kNvfp4PlaneA4<Output>, step.instance)(o, output, LinearIdentityEpilogue{},
                                                            Nvfp4IdentityRows{}, stream);
  }
}

}  // namespace

void run_nvfp4_projection(const Nvfp4ProjectionStep& step, const drelix::Tensor& x,
                          const drelix::Weight& weight, const AttnInputPlanes& planes,
                          const Nvfp4A4Workspace* activations, bool gdn, cudaStream_t stream) {
  if (gdn) return project_nvfp4_planes<Nvfp4GdnPlanesOutput>(step, x, weight, planes, activations, stream);
  project_nvfp4_planes<Nvfp4AttentionPlanesOutput>(step, x, weight, planes, activations, stream);
}

void run_nvfp4_dflash2_attn_input(const drelix::Tensor& x, const drelix::Weight& weight,
                                  const AttnInputPlanes& planes, cudaStream_t stream) {
  nvfp4_planes_output<Nvfp4Dflash2PlanesOutput>(planes);
  for (std::int32_t first = 0; first < x.ne[1]; first += 32) {
    const std::int32_t width = x.ne[1] - first < 32 ? x.ne[1] - first : 32;
    // The chunk's columns of each plane keep the plane's column stride.
    Nvfp4Dflash2PlanesOutput chunk;
    for (int i = 0; i < chunk.kSegments; ++i) {
      const drelix::Tensor& plane = planes.planes[static_cast<std::size_t>(i)];
      chunk.data[i] =
          plane.data + static_cast<std::uint64_t>(first) * static_cast<std::uint64_t>(plane.nb[1]);
    }
    const drelix::Tensor columns = width == x.ne[1] ? x : x.slice(1, first, width);
    nvfp4_pick_launch(kNvfp4PlaneA16<Nvfp4Dflash2PlanesOutput>, nvfp4_dflash2_attn_chunk(width))(
        nvfp4_a16_operands(columns, weight), chunk, LinearIdentityEpilogue{}, Nvfp4IdentityRows{}, stream);
    CUDA_CHECK(cudaGetLastError());
  }
}

}  // namespace ops::detail
