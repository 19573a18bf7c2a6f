// Cuda launchers of the FP8 linear_add: each instance of the FP8 launch
// templates with the residual as both the output and the epilogue's input,
// so the product is added in place. The K 6144 GEMV, sliced-K 8 x 8, A16
// MMA and A8 instances and the K 17408 GEMV are the shared instances of the
// FP8 linear family; the others are compiled here.
#include <stdexcept>

#include "ops/linear/fp8/fp8_band_plan.h"
#include "ops/linear/fp8/fp8_instances.cuh"
#include "ops/linear/fp8/fp8_template_launch.cuh"
#include "ops/linear_add/fp8/fp8_linear_add_instances.h"

namespace ops::detail {
namespace {

struct AddCall {
  Fp8A16Operands a16;
  const drelix::Tensor& x;
  const drelix::Weight& weight;
  const Fp8A8Workspace* planes;
  LinearBf16Output output;
  LinearResidualAddEpilogue epilogue;
  cudaStream_t stream;

  Fp8A8Operands a8() const { return fp8_a8_band_operands(x, weight, planes, stream); }
};

template <typename Table, int K>
void launch_k(int index, const AddCall& c) {
  const Fp8IdentityRows rows{};
  switch (index) {
    case 1:
      return launch_fp8_a16_simt<Fp8AddSimt<2, K>>(c.a16, c.output, c.epilogue, rows, c.stream);
    case 2:
      return launch_fp8_a16_simt<Fp8AddSimt<3, K>>(c.a16, c.output, c.epilogue, rows, c.stream);
    case 3:
      return launch_fp8_a16_simt<Fp8AddSimt<4, K>>(c.a16, c.output, c.epilogue, rows, c.stream);
    case 5:
      return launch_fp8_a16_sliced_k<Fp8AddSlicedK<8, 16, 2, K>>(c.a16, c.output, c.epilogue, rows, c.stream);
    case 6:
      return launch_fp8_a16_sliced_k<typename Table::SlicedK17>(c.a16, c.output, c.epilogue, rows, c.stream);
    case 7:
      return launch_fp8_a16_sliced_k<typename Table::SlicedK33>(c.a16, c.output, c.epilogue, rows, c.stream);
    default:
      break;
  }
  if constexpr (K == 17408) {
    switch (index) {
      case 0:
        return launch_fp8_add_gemv_k17408(c.a16, c.output, c.epilogue, rows, c.stream);
      case 4:
        return launch_fp8_a16_sliced_k<Fp8AddSlicedK<8, 8, 2, K>>(c.a16, c.output, c.epilogue, rows,
                                                                  c.stream);
      case 8:
        return launch_fp8_a16_mma<Fp8AddMma64<K>>(c.a16, c.output, c.epilogue, rows, c.stream);
      case 9:
        return launch_fp8_a16_mma<Fp8AddMma128<K>>(c.a16, c.output, c.epilogue, rows, c.stream);
      case 10:
        return launch_fp8_a8_mma<Fp8AddA8x32<K>>(c.a8(), c.output, c.epilogue, rows, c.stream);
      case 11:
        return launch_fp8_a8_mma<Fp8AddA8x64<K>>(c.a8(), c.output, c.epilogue, rows, c.stream);
      case 12:
        return launch_fp8_a8_mma<Fp8AddA8x128<K>>(c.a8(), c.output, c.epilogue, rows, c.stream);
      default:
        break;
    }
  } else {
    switch (index) {
      case 0:
        return launch_fp8_add_gemv_k6144(c.a16, c.output, c.epilogue, rows, c.stream);
      case 4:
        return launch_fp8_add_sliced_k_8x8(c.a16, c.output, c.epilogue, rows, c.stream);
      case 8:
        return launch_fp8_add_mma_64x64_k128(c.a16, c.output, c.epilogue, rows, c.stream);
      case 9:
        return launch_fp8_add_mma_64x128(c.a16, c.output, c.epilogue, rows, c.stream);
      case 10:
        return launch_fp8_add_a8_32x32(c.a8(), c.output, c.epilogue, rows, c.stream);
      case 11:
        return launch_fp8_add_a8_64x64(c.a8(), c.output, c.epilogue, rows, c.stream);
      case 12:
        return launch_fp8_add_a8_64x128(c.a8(), c.output, c.epilogue, rows, c.stream);
      default:
        break;
    }
  }
  throw std::logic_error("fp8 linear_add: unknown instance");
}

}  // namespace

void launch_fp8_linear_add_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                    const drelix::Tensor& residual_out, const Fp8A8Workspace* planes,
                                    cudaStream_t stream) {
  const std::int32_t stride = static_cast<std::int32_t>(residual_out.nb[1] / 2);
  const AddCall call{fp8_a16_band_operands(x, weight),
                     x,
                     weight,
                     planes,
                     LinearBf16Output{residual_out.data, stride},
                     LinearResidualAddEpilogue{LinearBf16InputView{residual_out.data, stride, 0}},
                     stream};
  // Any K but 6144 takes the K 17408 instances, whose static K refuses it.
  if (weight.k == 6144) return launch_k<Fp8AddK6144, 6144>(index, call);
  launch_k<Fp8AddK17408, 17408>(index, call);
}

}  // namespace ops::detail
