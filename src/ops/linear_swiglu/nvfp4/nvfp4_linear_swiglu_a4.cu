// The A4 MMA NVFP4 SwiGLU instances (token tiles 32, 64, 96 and 128 over
// 128-row tiles of alternating gate and up groups), static K 5120.
#include "ops/linear/nvfp4/nvfp4_template_launch.cuh"
#include "ops/linear_swiglu/nvfp4/nvfp4_linear_swiglu_units.h"
#include "ops/linear_swiglu/token_major_mma_epilogue.cuh"

namespace ops::detail {
void run_nvfp4_swiglu_a4(Nvfp4SwiGluUnit unit, const Nvfp4A4Operands& o, const drelix::Weight&,
                         const drelix::Tensor& out, cudaStream_t stream) {
  check_nvfp4_swiglu_launch(unit, o);
  const LinearBf16Output output{out.data, out.ne[0]};
  const SwiGluTokenMajorMmaEpilogue epilogue{};
  const SwiGluTokenMajorMmaRows rows{o.rows / 2};
  switch (unit) {
    case Nvfp4SwiGluUnit::A4x32:
      return nvfp4_a4_mma_launch<Nvfp4SwiGluA4<32, 2>>(o, output, epilogue, rows, stream);
    case Nvfp4SwiGluUnit::A4x64:
      return nvfp4_a4_mma_launch<Nvfp4SwiGluA4<64, 4>>(o, output, epilogue, rows, stream);
    case Nvfp4SwiGluUnit::A4x96:
      return nvfp4_a4_mma_launch<Nvfp4SwiGluA4<96, 3>>(o, output, epilogue, rows, stream);
    case Nvfp4SwiGluUnit::A4x128:
      return nvfp4_a4_mma_launch<Nvfp4SwiGluA4<128, 4>>(o, output, epilogue, rows, stream);
    default:
      throw std::logic_error("nvfp4 linear_swiglu: route reaches a wrong instance");
  }
}

}  // namespace ops::detail
