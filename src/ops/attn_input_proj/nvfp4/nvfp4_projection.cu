// Cuda unit of the NVFP4 projections: each plane of the parent runs the
// step's instance (or the TMA linear) over its row range of the weight,
// into its own contiguous plane; the A4 path quantises the activations once
// first. No kernels of its own: the instances are those the NVFP4 linear
// routes compile.
#include <cuda_runtime.h>

#include <array>

#include "ops/attn_input_proj/nvfp4/nvfp4_projection_units.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"
#include "ops/linear/nvfp4/nvfp4_instance_launch.h"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/nvfp4/nvfp4_template_plan.h"

namespace ops::detail {
namespace {

drelix::Tensor plane_columns(const drelix::Tensor& plane, std::int32_t first, std::int32_t count) {
  return count == plane.ne[1] ? plane : plane.slice(1, first, count);
}

// Every plane's launch is checked before the first is enqueued.
void launch_a16_planes(std::uint16_t instance, const drelix::Tensor& x, const drelix::Weight& weight,
                       const AttnInputPlanes& planes, const std::array<Nvfp4PlaneRows, 4>& rows,
                       cudaStream_t stream) {
  std::array<drelix::Weight, 4> w{};
  std::array<Nvfp4A16Operands, 4> o{};
  for (std::size_t i = 0; i < static_cast<std::size_t>(planes.count); ++i) {
    w[i] = nvfp4_row_range(weight, rows[i]);
    o[i] = {x.data, w[i].qdata, w[i].scales, w[i].rows, w[i].k, x.ne[1], 1.0f / w[i].weight_divisor};
    check_nvfp4_launch(kNvfp4Instances[instance].shape, o[i]);
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(planes.count); ++i)
    launch_nvfp4_a16_instance(instance, o[i], w[i], x, planes.planes[i], stream);
}

}  // namespace

void run_nvfp4_projection(const Nvfp4ProjectionStep& step, const drelix::Tensor& x,
                          const drelix::Weight& weight, const AttnInputPlanes& planes,
                          const Nvfp4A4Workspace* activations, bool, cudaStream_t stream) {
  const std::array<Nvfp4PlaneRows, 4> rows = nvfp4_plane_rows(planes, weight.rows);
  if (!step.a4) return launch_a16_planes(step.instance, x, weight, planes, rows, stream);
  nvfp4_a4_quantize(x, weight, *activations, step.layout, stream);
  std::array<drelix::Weight, 4> w{};
  std::array<Nvfp4A4Operands, 4> o{};
  std::array<Nvfp4TmaPlan, 4> tma{};
  for (std::size_t i = 0; i < static_cast<std::size_t>(planes.count); ++i) {
    w[i] = nvfp4_row_range(weight, rows[i]);
    o[i] = {reinterpret_cast<std::uint64_t>(activations->codes),
            reinterpret_cast<std::uint64_t>(activations->scales),
            w[i].qdata,
            w[i].scales,
            w[i].rows,
            w[i].k,
            x.ne[1],
            1.0f / (w[i].activation_divisor * w[i].weight_divisor),
            static_cast<std::uint8_t>(step.layout)};
    if (step.tma) {
      tma[i] = plan_nvfp4_tma(step.tma_geometry, o[i]);
    } else {
      check_nvfp4_launch(kNvfp4Instances[step.instance].shape, o[i]);
    }
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(planes.count); ++i) {
    if (step.tma) {
      run_nvfp4_tma(tma[i], o[i], planes.planes[i].data, w[i], stream);
    } else {
      launch_nvfp4_a4_instance(step.instance, o[i], w[i], planes.planes[i], stream);
    }
  }
}

void run_nvfp4_dflash2_attn_input(const drelix::Tensor& x, const drelix::Weight& weight,
                                  const AttnInputPlanes& planes, cudaStream_t stream) {
  const std::array<Nvfp4PlaneRows, 4> rows = nvfp4_plane_rows(planes, weight.rows);
  for (std::int32_t first = 0; first < x.ne[1]; first += 32) {
    const std::int32_t width = x.ne[1] - first < 32 ? x.ne[1] - first : 32;
    AttnInputPlanes chunk = planes;
    for (int i = 0; i < planes.count; ++i) {
      chunk.planes[static_cast<std::size_t>(i)] =
          plane_columns(planes.planes[static_cast<std::size_t>(i)], first, width);
    }
    launch_a16_planes(nvfp4_dflash2_attn_chunk(width), plane_columns(x, first, width), weight, chunk, rows,
                      stream);
  }
}

}  // namespace ops::detail
