// FP8 projection kernels by token count.
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"

#include <stdexcept>

namespace ops::detail {
namespace {

using K = Fp8ProjectionKernel;

// Sliced-K capacities up to 32 tokens.
K sliced_k(std::int32_t t) {
  // Rounds t up to the next capacity, so 9 tokens take SlicedK16. Callers must keep t at 32 or
  // below, because any larger value would also yield SlicedK32.
  return t <= 8 ? K::SlicedK8 : t <= 16 ? K::SlicedK16 : t <= 24 ? K::SlicedK24 : K::SlicedK32;
}

}  // namespace

Fp8ProjectionKernel fp8_attn_input_a16_kernel(std::int32_t t) {
  if (t < 1) throw std::logic_error("fp8 attn_input_proj: no band covers T");
  if (t == 1) return K::Gemv;
  // Depends on Simt2 to Simt5 being consecutive enumerators: t = 4 gives Simt2 + 2, which is
  // Simt4. Reordering them would pick a wrong kernel without any error.
  if (t <= 5) return static_cast<K>(static_cast<int>(K::Simt2) + t - 2);
  if (t <= 32) return sliced_k(t);
  if (t == 33) return K::SlicedK40;
  if (t <= 64) return K::Mma32x64;
  if (t <= 80) return K::Mma32x80;
  if (t <= 96) return K::Mma64x96;
  if (t <= 128) return K::Mma64x128;
  // Goes back to the 80-token tile, since 160 tokens are exactly two of them.
  if (t <= 160) return K::Mma32x80;
  return K::Mma64x128;
}

Fp8ProjectionKernel fp8_attn_input_a8_kernel(std::int32_t t) {
  if (t < 5) throw std::logic_error("fp8 A8 attn_input_proj: no band covers T");
  if (t <= 32) return K::A8T32R64;
  if (t <= 64) return K::A8T64R64;
  if (t <= 96) return K::A8T32R128;
  if (t <= 128) return K::A8T64R64S2;
  if (t <= 144) return K::A8T48R128;
  return K::A8T64R128;
}

Fp8ProjectionKernel fp8_gdn_input_a16_kernel(std::int32_t t) {
  if (t < 1) throw std::logic_error("fp8 gdn_input_proj: no band covers T");
  if (t == 1) return K::Gemv;
  // The exact-T kernels end at 4 here, so 5 tokens run SlicedK8 where the attention input runs
  // Simt5.
  if (t <= 4) return static_cast<K>(static_cast<int>(K::Simt2) + t - 2);
  if (t <= 32) return sliced_k(t);
  if (t <= 64) return K::Mma32x64;
  if (t <= 96) return K::Mma64x96;
  return K::Mma64x128;
}

}  // namespace ops::detail
