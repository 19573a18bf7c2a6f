/*
 * Picks the NVFP4 kernel instance for a route code and token count, applies the launch checks, and
 * hands the operands to the backend runners. Decode and small T pass x straight through, while the
 * A4 entry first quantises it into planes carved from the arena. The TMA entry takes planes its
 * caller has already quantised and uses neither the unit choice nor the checks here.
 */
#include "ops/linear_swiglu/nvfp4/nvfp4_linear_swiglu_units.h"

#include <stdexcept>

#include "ops/linear/low_precision_weights.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"
#include "ops/linear/nvfp4/nvfp4_template_plan.h"

namespace ops::detail {
namespace {

// The TMA instance of the 34816 x 5120 weight.
constexpr std::uint8_t kTmaGeometry = 2;

Nvfp4A16Operands a16_operands(const drelix::Tensor& x, const drelix::Weight& w) {
  return Nvfp4A16Operands{x.data, w.qdata, w.scales, w.rows, w.k, x.ne[1], 1.0f / w.weight_divisor};
}

}  // namespace

// Codes 1 and 3 both accept T = 5..16, so the route code decides between them, not T. Code 2 has
// no unit here and throws.
Nvfp4SwiGluUnit nvfp4_swiglu_unit(int code, std::int64_t t) {
  using U = Nvfp4SwiGluUnit;
  if (code == 0 && t == 1) return U::Gemv;
  if (code == 1 && t >= 2 && t <= 16) return t == 2 ? U::Simt2 : t <= 8 ? U::SlicedK8 : U::SlicedK16;
  // Takes the smallest token tile that holds T: 33 gives A4x64 and 97 gives A4x128. From 129 to
  // 255 the 128-token tile stays and T spans two of them.
  if (code == 3 && t >= 5 && t <= 255)
    return t <= 32 ? U::A4x32 : t <= 64 ? U::A4x64 : t <= 96 ? U::A4x96 : U::A4x128;
  throw std::logic_error("nvfp4 linear_swiglu: token count outside its unit");
}

void check_nvfp4_swiglu_launch(Nvfp4SwiGluUnit unit, const Nvfp4A16Operands& o) {
  const Nvfp4LaunchShape& shape = nvfp4_swiglu_shape(unit);
  check_nvfp4_launch(shape, o);
  // 34816 rows are 136 blocks of 256 and pass. Sliced-K units with other row counts fall through
  // both tests below and rely on the template checks alone.
  if (o.rows % 256 == 0) return;
  if (shape.kind == Nvfp4Kind::Gemv)
    throw std::invalid_argument("NVFP4 GEMV requires T=1 and complete row/K tiles");
  if (shape.kind == Nvfp4Kind::Simt)
    throw std::invalid_argument("NVFP4 SIMT requires complete row/K tiles and matching token capacity");
}

void check_nvfp4_swiglu_launch(Nvfp4SwiGluUnit unit, const Nvfp4A4Operands& o) {
  check_nvfp4_launch(nvfp4_swiglu_shape(unit), o);
}

void nvfp4_linear_swiglu_decode(const drelix::Tensor& x, const drelix::Weight& weight,
                                const drelix::Tensor& out, cudaStream_t stream) {
  run_nvfp4_swiglu_a16(Nvfp4SwiGluUnit::Gemv, a16_operands(x, weight), weight, x, out, stream);
}

void nvfp4_linear_swiglu_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& out, cudaStream_t stream) {
  run_nvfp4_swiglu_a16(nvfp4_swiglu_unit(1, x.ne[1]), a16_operands(x, weight), weight, x, out, stream);
}

void nvfp4_linear_swiglu_a4(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                            drelix::DeviceArena& workspace, cudaStream_t stream) {
  const std::int32_t t = x.ne[1];
  // Chosen before the arena is touched, so a T outside 5..255 throws with nothing allocated or
  // enqueued.
  const Nvfp4SwiGluUnit unit = nvfp4_swiglu_unit(3, t);
  // Must precede the allocation, since it records the position to rewind to.
  const drelix::ArenaMark mark(&workspace);
  const Nvfp4A4Workspace planes = allocate_nvfp4_a4_workspace(workspace, t, weight.k);
  nvfp4_a4_quantize(x, weight, planes, Nvfp4ScaleLayout::RowMajor, stream);
  // The scale layout must match the one given to the quantiser above, or the kernel would read the
  // scales in the wrong order.
  const Nvfp4A4Operands o = nvfp4_a4_operands(planes, weight, t, Nvfp4ScaleLayout::RowMajor);
  run_nvfp4_swiglu_a4(unit, o, weight, out, stream);
}

void nvfp4_linear_swiglu_tma(const Nvfp4A4Operands& operands, std::uint64_t out, const drelix::Weight& weight,
                             cudaStream_t stream) {
  nvfp4_tma_linear(kTmaGeometry, &operands, out, weight, stream, Nvfp4Epilogue::SwiGlu);
}

}  // namespace ops::detail
