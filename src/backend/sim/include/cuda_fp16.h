#pragma once
// FP16 device types and conversions for device code compiled by the host
// compiler (round to nearest even).

#include "core/numeric_codecs.h"
#include "cuda_runtime.h"

struct __half {
  unsigned short __x;
  __half() = default;
  __half(float value) : __x(::drelix::float_to_fp16(value)) {}
  operator float() const { return ::drelix::fp16_to_float(__x); }
};
struct alignas(4) __half2 {
  __half x;
  __half y;
};
using half = __half;
using half2 = __half2;

inline __half __ushort_as_half(unsigned short bits) {
  __half r;
  r.__x = bits;
  return r;
}
inline unsigned short __half_as_ushort(__half v) { return v.__x; }
inline float __half2float(__half v) { return ::drelix::fp16_to_float(v.__x); }
inline __half __float2half(float v) { return __ushort_as_half(::drelix::float_to_fp16(v)); }
inline __half __float2half_rn(float v) { return __float2half(v); }
inline float2 __half22float2(__half2 v) { return {__half2float(v.x), __half2float(v.y)}; }
inline __half2 __floats2half2_rn(float a, float b) { return {__float2half(a), __float2half(b)}; }
inline __half2 __halves2half2(__half low, __half high) { return {low, high}; }
// FP16 subtraction rounded once to nearest even: the FP32 difference rounded
// to FP16 is that (FP32 keeps more than twice FP16's precision plus two bits).
inline __half2 __hsub2(__half2 a, __half2 b) {
  return {__float2half(__half2float(a.x) - __half2float(b.x)),
          __float2half(__half2float(a.y) - __half2float(b.y))};
}
