// The codecs against the host conversions of the CUDA toolkit's fp16, bf16,
// fp8 and fp4 headers (built only when the toolkit headers are present).
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp4.h>
#include <cuda_fp8.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/codec_inputs.h"
#include "core/numeric_codecs.h"

namespace drelix {
namespace {

// Takes the code out of a toolkit value without converting it. Exactly two bytes are copied, so T
// has to be a 16-bit type.
template <class T>
std::uint16_t bits16(T value) {
  std::uint16_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::uint32_t float_bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(NumericCodecsToolkitTest, EncodesLikeTheToolkit) {
  int failures = 0;
  // NaN inputs are not skipped here, so any in the list must match the toolkit's code as well.
  for (float v : codec_test_inputs()) {
    const unsigned bf16 = bits16(__float2bfloat16_rn(v));
    const unsigned fp16 = bits16(__float2half_rn(v));
    // __NV_SATFINITE makes the toolkit clamp overflow to the largest finite value, as
    // float_to_e4m3 does, so the expected code needs no correction.
    const unsigned e4m3 = __nv_cvt_float_to_fp8(v, __NV_SATFINITE, __NV_E4M3);
    const unsigned e2m1 = __nv_cvt_float_to_fp4(v, __NV_E2M1, cudaRoundNearest);
    const bool same = float_to_bf16(v) == bf16 && float_to_fp16(v) == fp16 && float_to_e4m3(v) == e4m3 &&
                      float_to_e2m1(v) == e2m1;
    if (!same && failures++ < 20) {
      // The unsigned{} conversions further down make the 8-bit codes print as numbers; a stream
      // would print them as characters.
      ADD_FAILURE() << "input bits 0x" << std::hex << float_bits(v) << ": bf16 " << float_to_bf16(v) << "/"
                    << bf16 << " fp16 " << float_to_fp16(v) << "/" << fp16 << " e4m3 "
                    << unsigned{float_to_e4m3(v)} << "/" << e4m3 << " e2m1 " << unsigned{float_to_e2m1(v)}
                    << "/" << e2m1;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(NumericCodecsToolkitTest, DecodesLikeTheToolkit) {
  // Any two NaNs count as equal, whatever their sign or payload; all other values must match bit
  // for bit, including the sign of zero.
  auto same = [](float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || float_bits(a) == float_bits(b);
  };
  for (std::uint32_t c = 0; c < 0x10000; ++c) {
    // The raw structs take the code as it is, so no float conversion happens before the one under
    // test.
    __nv_bfloat16_raw braw;
    braw.x = static_cast<unsigned short>(c);
    __half_raw hraw;
    hraw.x = static_cast<unsigned short>(c);
    ASSERT_TRUE(same(bf16_to_float(static_cast<std::uint16_t>(c)), __bfloat162float(braw))) << c;
    ASSERT_TRUE(same(fp16_to_float(static_cast<std::uint16_t>(c)), __half2float(hraw))) << c;
  }
  for (unsigned c = 0; c < 256; ++c) {
    // The toolkit decodes FP8 to a half, not to a float. Nothing is lost on the way: E4M3 runs
    // from 2^-9 up to 448 with 3 mantissa bits, which FP16 holds exactly, and the E2M1 values
    // below fit too.
    const __half_raw h = __nv_cvt_fp8_to_halfraw(static_cast<__nv_fp8_storage_t>(c), __NV_E4M3);
    EXPECT_TRUE(same(e4m3_to_float(static_cast<std::uint8_t>(c)), __half2float(h))) << c;
  }
  for (unsigned c = 0; c < 16; ++c) {
    const __half_raw h = __nv_cvt_fp4_to_halfraw(static_cast<__nv_fp4_storage_t>(c), __NV_E2M1);
    EXPECT_TRUE(same(e2m1_to_float(static_cast<std::uint8_t>(c)), __half2float(h))) << c;
  }
}

}  // namespace
}  // namespace drelix
