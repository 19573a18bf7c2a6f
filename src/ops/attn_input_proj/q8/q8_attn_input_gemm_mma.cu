// Cuda backend of the Q8 attention input MMA units: one tiled-MMA schedule
// per unit (K step 64), four planes (32x128, 64x128) or three (32x64, 64x64,
// 64x96, 64x128, 128x64, 128x80), chosen by the planner's schedule.
#include <cuda_runtime.h>

#include <stdexcept>

#include "ops/attn_input_proj/q8/q8_attn_input_units.h"
#include "ops/attn_input_proj/q8/q8_attn_outputs.h"
#include "ops/linear/q8/q8_mma_launch.cuh"

namespace ops::detail {
namespace {

template <int BM, int BN, int MinBlocks>
using Q8AttnMmaSchedule =
    Q8A16MmaSchedule<BM, BN, 64, BM == 32 ? 32 : 64, 16, 2, MinBlocks, 1, 1, 1, 0, false>;

template <typename Schedule, typename Output>
void launch(const drelix::Tensor& x, const drelix::Weight& weight, const Output& output,
            cudaStream_t stream) {
  q8_mma_launch<Schedule, true>(q8_attn_operands(x, weight), output, LinearIdentityEpilogue{},
                                Q8MmaIdentityRows<Schedule>{}, stream);
}

}  // namespace

void q8_attn_input_mma(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                       const AttnInputPlanes& planes, cudaStream_t stream) {
  const Q8FourOutput output = q8_four_output(planes);
  switch (schedule) {
    case 4:
      return launch<Q8AttnMmaSchedule<32, 128, 2>>(x, weight, output, stream);
    case 7:
      return launch<Q8AttnMmaSchedule<64, 128, 2>>(x, weight, output, stream);
    default:
      throw std::logic_error("Q8 attention input: no four-output MMA unit for the schedule");
  }
}

void q8_qkv_attn_input_mma(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                           const AttnInputPlanes& planes, cudaStream_t stream) {
  const Q8ThreeOutput output = q8_three_output(planes);
  switch (schedule) {
    case 3:
      return launch<Q8AttnMmaSchedule<32, 64, 3>>(x, weight, output, stream);
    case 5:
      return launch<Q8AttnMmaSchedule<64, 64, 2>>(x, weight, output, stream);
    case 6:
      return launch<Q8AttnMmaSchedule<64, 96, 2>>(x, weight, output, stream);
    case 7:
      return launch<Q8AttnMmaSchedule<64, 128, 2>>(x, weight, output, stream);
    case 8:
      return launch<Q8AttnMmaSchedule<128, 64, 2>>(x, weight, output, stream);
    case 9:
      return launch<Q8AttnMmaSchedule<128, 80, 2>>(x, weight, output, stream);
    default:
      throw std::logic_error("Q8 attention input: no three-output MMA unit for the schedule");
  }
}

}  // namespace ops::detail
