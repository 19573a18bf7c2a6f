#pragma once
// FP8 conversions for device code compiled by the host compiler: E4M3 with
// saturation to the finite range (NaN stays NaN), round to nearest even.

#include <stdexcept>

#include "core/numeric_codecs.h"
#include "cuda_bf16.h"

using __nv_fp8_storage_t = unsigned char;
using __nv_fp8x2_storage_t = unsigned short;
using __nv_fp8x4_storage_t = unsigned int;
enum __nv_saturation_t { __NV_NOSAT, __NV_SATFINITE };
enum __nv_fp8_interpretation_t { __NV_E4M3, __NV_E5M2 };

inline __nv_fp8_storage_t __nv_cvt_float_to_fp8(float v, __nv_saturation_t saturation,
                                                __nv_fp8_interpretation_t kind) {
  if (saturation != __NV_SATFINITE || kind != __NV_E4M3) {
    ::drelix::sim::device_fault("only saturating E4M3 conversions are emulated");
  }
  return ::drelix::float_to_e4m3(v);
}
inline __nv_fp8x2_storage_t __nv_cvt_float2_to_fp8x2(float2 v, __nv_saturation_t saturation,
                                                     __nv_fp8_interpretation_t kind) {
  return static_cast<__nv_fp8x2_storage_t>(__nv_cvt_float_to_fp8(v.x, saturation, kind) |
                                           (__nv_cvt_float_to_fp8(v.y, saturation, kind) << 8));
}
