// The A16 NVFP4 SwiGLU instances: decode GEMV, exact-2 SIMT and the sliced-K
// tiles of 8 and 16 tokens, static K 5120.
#include "ops/linear/nvfp4/nvfp4_template_launch.cuh"
#include "ops/linear_swiglu/nvfp4/nvfp4_linear_swiglu_units.h"
#include "ops/linear_swiglu/nvfp4/nvfp4_swiglu_policies.cuh"

namespace ops::detail {
void run_nvfp4_swiglu_a16(Nvfp4SwiGluUnit unit, const Nvfp4A16Operands& o, const drelix::Weight&,
                          const drelix::Tensor&, const drelix::Tensor& out, cudaStream_t stream) {
  check_nvfp4_swiglu_launch(unit, o);
  const LinearBf16Output output{out.data, out.ne[0]};
  const Nvfp4SwiGluEpilogue epilogue{};
  const std::int32_t half = o.rows / 2;
  switch (unit) {
    case Nvfp4SwiGluUnit::Gemv:
      return nvfp4_rows_launch<Nvfp4SwiGluGemv>(o, output, epilogue, Nvfp4SwiGluRows<1>{half}, stream);
    case Nvfp4SwiGluUnit::Simt2:
      return nvfp4_rows_launch<Nvfp4SwiGluSimt2>(o, output, epilogue, Nvfp4SwiGluRows<1>{half}, stream);
    case Nvfp4SwiGluUnit::SlicedK8:
      return nvfp4_sliced_k_launch<Nvfp4SwiGluSlicedK<8>>(o, output, epilogue, Nvfp4SwiGluRows<8>{half},
                                                          stream);
    case Nvfp4SwiGluUnit::SlicedK16:
      return nvfp4_sliced_k_launch<Nvfp4SwiGluSlicedK<16>>(o, output, epilogue, Nvfp4SwiGluRows<8>{half},
                                                           stream);
    default:
      throw std::logic_error("nvfp4 linear_swiglu: route reaches a wrong instance");
  }
}

}  // namespace ops::detail
