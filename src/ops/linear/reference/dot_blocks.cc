/*
 * Computes blocks of kRows x count dot products from K-major operands and lays row-major FP32,
 * BF16 or int8 weight rows out in that K-major form. The usual path is a transpose into wt
 * followed by a dot_block function that writes acc; dot_int8_rows joins the two steps, and with
 * AVX-512BW it forms the weights in registers instead. The exported functions at the end test the
 * CPU from the widest form down and hand over to a vector form or a scalar body. A form may change
 * how many rows or tokens it handles at once, but not the K order of an output's chain nor the
 * places where a value is rounded, since that would change the bits. The only state kept between
 * calls is the cached answers about the CPU.
 */
#include "ops/linear/reference/dot_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#endif

// GCC 12's AVX-512 intrinsics start their results from a deliberately
// undefined register, which its -Wmaybe-uninitialized reports once they are
// inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Compiler support, not a backend switch: on x86-64 GCC/Clang each loop is
// also compiled for AVX-512 and for AVX2 with FMA and the widest form the CPU
// has is picked at run time. All forms round identically (std::fma is exact
// either way and the build forbids contraction); the baseline form calls the
// library's fma.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define DRELIX_FMA_CLONE 1
// The scalar bodies must be inlined because the AVX2 transposes call them for their tails: inlined
// there, they are compiled for the caller's target and not for the baseline.
#define DRELIX_INLINE_BODY [[gnu::always_inline]] inline
#else
#define DRELIX_FMA_CLONE 0
#define DRELIX_INLINE_BODY inline
#endif

namespace ops::reference::detail {
namespace {

// Reference form of the chain, which the vector forms must match bit for bit. With token_pitch 8,
// token_base 4 and e = 2, x points at xt + 20, so x[0] is token 4 of column 2. With k = 0 the loop
// is skipped and zeros are written for the count tokens.
DRELIX_INLINE_BODY void dot_block_chain_body(const float* wt, const float* xt, std::int64_t k,
                                             std::int64_t token_pitch, std::int64_t token_base, int count,
                                             float* acc) {
  // The chains start from zero, not from what acc holds, so a call overwrites its part of acc and
  // does not add to it.
  float a[kTokens][kRows] = {};
  for (std::int64_t e = 0; e < k; ++e) {
    const float* w = wt + e * kRows;
    const float* x = xt + e * token_pitch + token_base;
    for (int j = 0; j < count; ++j) {
      // The row loop is innermost because w[0..15] is contiguous and x[j] is fixed across it, so
      // it maps onto vector lanes. Moving the e loop inward would keep the order of each chain,
      // but splitting a chain into partial sums would not.
      for (int i = 0; i < kRows; ++i) a[j][i] = std::fma(w[i], x[j], a[j][i]);
    }
  }
  for (int j = 0; j < count; ++j) {
    for (int i = 0; i < kRows; ++i) acc[j * kRows + i] = a[j][i];
  }
}

// Single-token case with xt read as a dense vector, one value per column, so there is neither a
// pitch nor a base to apply.
DRELIX_INLINE_BODY void dot_block_chain_1_body(const float* wt, const float* xt, std::int64_t k, float* acc) {
  float a[kRows] = {};
  for (std::int64_t e = 0; e < k; ++e) {
    const float* w = wt + e * kRows;
    const float x = xt[e];
    for (int i = 0; i < kRows; ++i) a[i] = std::fma(w[i], x, a[i]);
  }
  for (int i = 0; i < kRows; ++i) acc[i] = a[i];
}

// Two-level sum: a group's products are chained on their own, then that sum is multiplied by the
// row's group scale and added to the total in one fma. Scaling the weights first would round at
// other places and give other bits.
DRELIX_INLINE_BODY void dot_block_groups_body(const float* wt, const float* xt, std::int64_t k,
                                              std::int64_t token_pitch, std::int64_t token_base,
                                              std::int64_t group, const float* st, int count, float* acc) {
  float total[kTokens][kRows] = {};
  // The loop steps by group, so group must be positive. The last group may be short: k = 40 with
  // group = 16 gives the ranges 0-15, 16-31 and 32-39, and st must then hold 3 * kRows = 48
  // scales.
  for (std::int64_t g0 = 0, g = 0; g0 < k; g0 += group, ++g) {
    // Declared inside the loop so that a group starts from zero; only total lives on from one
    // group to the next.
    float a[kTokens][kRows] = {};
    const std::int64_t end = std::min(k, g0 + group);
    for (std::int64_t e = g0; e < end; ++e) {
      const float* w = wt + e * kRows;
      const float* x = xt + e * token_pitch + token_base;
      for (int j = 0; j < count; ++j) {
        for (int i = 0; i < kRows; ++i) a[j][i] = std::fma(w[i], x[j], a[j][i]);
      }
    }
    const float* s = st + g * kRows;
    for (int j = 0; j < count; ++j) {
      for (int i = 0; i < kRows; ++i) total[j][i] = std::fma(a[j][i], s[i], total[j][i]);
    }
  }
  for (int j = 0; j < count; ++j) {
    for (int i = 0; i < kRows; ++i) acc[j * kRows + i] = total[j][i];
  }
}

// Starts at column from so that a vector form can do the leading columns and leave the remainder
// here. Column e of the tile becomes 16 adjacent values: row 9, column 3 lands at wt[3 * 16 + 9] =
// wt[57].
DRELIX_INLINE_BODY void transpose_rows_body(const float* tile, std::int64_t k, std::int64_t from, float* wt) {
  for (std::int64_t e = from; e < k; ++e) {
    for (int i = 0; i < kRows; ++i) wt[e * kRows + i] = tile[i * k + e];
  }
}

DRELIX_INLINE_BODY float widen_bf16(std::uint16_t bits) {
  // BF16 has the sign, exponent and leading mantissa bits of an FP32, so placing it in the upper
  // half with zeros below is exact: 0x3F80 becomes 0x3F800000, which is 1.0. The memcpy
  // reinterprets the bits without breaking the aliasing rules.
  const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &wide, sizeof value);
  return value;
}

DRELIX_INLINE_BODY void transpose_bf16_rows_body(const std::uint16_t* rows, std::int64_t k, std::int64_t from,
                                                 float* wt) {
  for (std::int64_t e = from; e < k; ++e) {
    for (int i = 0; i < kRows; ++i) wt[e * kRows + i] = widen_bf16(rows[i * k + e]);
  }
}

// The groups argument is the number of scales per row, while group is the number of columns one
// scale covers. With groups = 3 and group = 16, row 2 at column 20 uses scales[2 * 3 + 20 / 16] =
// scales[7].
DRELIX_INLINE_BODY void transpose_int8_rows_body(const std::int8_t* codes, std::int64_t row_stride,
                                                 std::int64_t k, const float* scales, std::int64_t groups,
                                                 std::int64_t group, bool scaled, std::int64_t from, float* wt) {
  for (std::int64_t e = from; e < k; ++e) {
    for (int i = 0; i < kRows; ++i) {
      // An int8 value fits an FP32 mantissa, so the conversion is exact and the product with the
      // scale is the only rounding step.
      const auto code = static_cast<float>(codes[i * row_stride + e]);
      // scales is not read when scaled is false.
      wt[e * kRows + i] = scaled ? scales[i * groups + e / group] * code : code;
    }
  }
}

#if DRELIX_FMA_CLONE
// The function-local static asks the CPU once and later calls reuse the answer; its initialisation
// is thread-safe in C++.
bool has_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
// Built on has_fma, so a true answer also covers AVX2 and FMA. The AVX-512 transposes depend on
// this, as they finish their remaining columns in the AVX2 forms.
bool has_avx512() {
  static const bool yes = has_fma() && __builtin_cpu_supports("avx512f");
  return yes;
}
// Separate from has_avx512 because the byte shuffle in Int8RowDot belongs to AVX-512BW, which a
// CPU with AVX-512F need not have.
bool has_avx512bw() {
  static const bool yes = has_avx512() && __builtin_cpu_supports("avx512bw");
  return yes;
}
// These attributes let a single function use instructions beyond the baseline the file is built
// for. A function marked so may only be reached after the matching has_ check, or the CPU can stop
// on an illegal instruction.
#define DRELIX_FMA_TARGET __attribute__((target("avx2,fma")))
#define DRELIX_AVX512_TARGET __attribute__((target("avx512f,avx2,fma")))
#define DRELIX_AVX512BW_TARGET __attribute__((target("avx512f,avx512bw,avx2,fma")))

// AVX-512: one 16-wide vector holds the kRows outputs of a token; every lane
// performs exactly the scalar form's fma. Tokens as a template count, so the
// accumulators stay in registers.
static_assert(kRows == 16, "the vector forms hold a block's rows in 16 lanes");
// One load of the 16 weights of column e serves kCount tokens, and each token value is broadcast
// over the lanes. With eight tokens the loop keeps eight accumulators, well within the 32 AVX-512
// registers. The loads and stores are unaligned, so the buffers need no special alignment.
template <int kCount>
DRELIX_AVX512_TARGET void dot_block_chain_512(const float* wt, const float* xt, std::int64_t k,
                                              std::int64_t token_pitch, std::int64_t token_base, float* acc) {
  __m512 a[kCount];
  for (auto& v : a) v = _mm512_setzero_ps();
  for (std::int64_t e = 0; e < k; ++e) {
    const __m512 w = _mm512_loadu_ps(wt + e * kRows);
    const float* x = xt + e * token_pitch + token_base;
    for (int j = 0; j < kCount; ++j) a[j] = _mm512_fmadd_ps(w, _mm512_set1_ps(x[j]), a[j]);
  }
  for (int j = 0; j < kCount; ++j) _mm512_storeu_ps(acc + j * kRows, a[j]);
}
// Runs two weight blocks against the same tokens so that a token value is broadcast once and used
// twice. Eight tokens need 16 accumulators plus w0, w1 and v, 19 of the 32 registers. The a and b
// chains never mix, so the results equal two separate calls.
template <int kCount>
DRELIX_AVX512_TARGET void dot_block_chain_pair_512(const float* wt0, const float* wt1, const float* xt,
                                                   std::int64_t k, std::int64_t token_pitch,
                                                   std::int64_t token_base, float* acc0, float* acc1) {
  __m512 a[kCount], b[kCount];
  for (int j = 0; j < kCount; ++j) a[j] = b[j] = _mm512_setzero_ps();
  for (std::int64_t e = 0; e < k; ++e) {
    const __m512 w0 = _mm512_loadu_ps(wt0 + e * kRows);
    const __m512 w1 = _mm512_loadu_ps(wt1 + e * kRows);
    const float* x = xt + e * token_pitch + token_base;
    for (int j = 0; j < kCount; ++j) {
      const __m512 v = _mm512_set1_ps(x[j]);
      a[j] = _mm512_fmadd_ps(w0, v, a[j]);
      b[j] = _mm512_fmadd_ps(w1, v, b[j]);
    }
  }
  for (int j = 0; j < kCount; ++j) {
    _mm512_storeu_ps(acc0 + j * kRows, a[j]);
    _mm512_storeu_ps(acc1 + j * kRows, b[j]);
  }
}
DRELIX_AVX512_TARGET void dot_block_chain_1_512(const float* wt, const float* xt, std::int64_t k,
                                                float* acc) {
  // Two partial vectors would change the order; one chain per row is the contract.
  __m512 a = _mm512_setzero_ps();
  for (std::int64_t e = 0; e < k; ++e)
    a = _mm512_fmadd_ps(_mm512_loadu_ps(wt + e * kRows), _mm512_set1_ps(xt[e]), a);
  _mm512_storeu_ps(acc, a);
}
// Vector form of the group fold: a holds the sums of the current group and total the folded
// result, both with one lane per row. A short last group needs no special case because end is
// capped at k.
template <int kCount>
DRELIX_AVX512_TARGET void dot_block_groups_512(const float* wt, const float* xt, std::int64_t k,
                                               std::int64_t token_pitch, std::int64_t token_base,
                                               std::int64_t group, const float* st, float* acc) {
  __m512 total[kCount];
  for (auto& v : total) v = _mm512_setzero_ps();
  for (std::int64_t g0 = 0, g = 0; g0 < k; g0 += group, ++g) {
    __m512 a[kCount];
    for (auto& v : a) v = _mm512_setzero_ps();
    const std::int64_t end = std::min(k, g0 + group);
    for (std::int64_t e = g0; e < end; ++e) {
      const __m512 w = _mm512_loadu_ps(wt + e * kRows);
      const float* x = xt + e * token_pitch + token_base;
      for (int j = 0; j < kCount; ++j) a[j] = _mm512_fmadd_ps(w, _mm512_set1_ps(x[j]), a[j]);
    }
    const __m512 scale = _mm512_loadu_ps(st + g * kRows);
    // The group sum is a factor here and not an addend: total = a * scale + total with one
    // rounding, as in the scalar body.
    for (int j = 0; j < kCount; ++j) total[j] = _mm512_fmadd_ps(a[j], scale, total[j]);
  }
  for (int j = 0; j < kCount; ++j) _mm512_storeu_ps(acc + j * kRows, total[j]);
}

// AVX2/FMA: two 8-wide vectors hold a token's rows 0-7 and 8-15; up to four
// tokens a pass, so the sixteen registers hold the accumulators.
template <int kCount>
DRELIX_FMA_TARGET void dot_block_chain_fma(const float* wt, const float* xt, std::int64_t k,
                                           std::int64_t token_pitch, std::int64_t token_base, float* acc) {
  __m256 lo[kCount], hi[kCount];
  for (int j = 0; j < kCount; ++j) lo[j] = hi[j] = _mm256_setzero_ps();
  for (std::int64_t e = 0; e < k; ++e) {
    const __m256 w0 = _mm256_loadu_ps(wt + e * kRows);
    const __m256 w1 = _mm256_loadu_ps(wt + e * kRows + 8);
    const float* x = xt + e * token_pitch + token_base;
    for (int j = 0; j < kCount; ++j) {
      const __m256 v = _mm256_broadcast_ss(x + j);
      lo[j] = _mm256_fmadd_ps(w0, v, lo[j]);
      hi[j] = _mm256_fmadd_ps(w1, v, hi[j]);
    }
  }
  for (int j = 0; j < kCount; ++j) {
    _mm256_storeu_ps(acc + j * kRows, lo[j]);
    _mm256_storeu_ps(acc + j * kRows + 8, hi[j]);
  }
}
DRELIX_FMA_TARGET void dot_block_chain_1_fma(const float* wt, const float* xt, std::int64_t k, float* acc) {
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  for (std::int64_t e = 0; e < k; ++e) {
    const __m256 v = _mm256_broadcast_ss(xt + e);
    lo = _mm256_fmadd_ps(_mm256_loadu_ps(wt + e * kRows), v, lo);
    hi = _mm256_fmadd_ps(_mm256_loadu_ps(wt + e * kRows + 8), v, hi);
  }
  _mm256_storeu_ps(acc, lo);
  _mm256_storeu_ps(acc + 8, hi);
}
// Only lo, hi, w0, w1 and v are live in the column loop's arithmetic; the totals are touched once
// per group, so keeping them in memory meanwhile costs little.
template <int kCount>
DRELIX_FMA_TARGET void dot_block_groups_fma(const float* wt, const float* xt, std::int64_t k,
                                            std::int64_t token_pitch, std::int64_t token_base,
                                            std::int64_t group, const float* st, float* acc) {
  __m256 total_lo[kCount], total_hi[kCount];
  for (int j = 0; j < kCount; ++j) total_lo[j] = total_hi[j] = _mm256_setzero_ps();
  for (std::int64_t g0 = 0, g = 0; g0 < k; g0 += group, ++g) {
    __m256 lo[kCount], hi[kCount];
    for (int j = 0; j < kCount; ++j) lo[j] = hi[j] = _mm256_setzero_ps();
    const std::int64_t end = std::min(k, g0 + group);
    for (std::int64_t e = g0; e < end; ++e) {
      const __m256 w0 = _mm256_loadu_ps(wt + e * kRows);
      const __m256 w1 = _mm256_loadu_ps(wt + e * kRows + 8);
      const float* x = xt + e * token_pitch + token_base;
      for (int j = 0; j < kCount; ++j) {
        const __m256 v = _mm256_broadcast_ss(x + j);
        lo[j] = _mm256_fmadd_ps(w0, v, lo[j]);
        hi[j] = _mm256_fmadd_ps(w1, v, hi[j]);
      }
    }
    const __m256 scale_lo = _mm256_loadu_ps(st + g * kRows);
    const __m256 scale_hi = _mm256_loadu_ps(st + g * kRows + 8);
    for (int j = 0; j < kCount; ++j) {
      total_lo[j] = _mm256_fmadd_ps(lo[j], scale_lo, total_lo[j]);
      total_hi[j] = _mm256_fmadd_ps(hi[j], scale_hi, total_hi[j]);
    }
  }
  for (int j = 0; j < kCount; ++j) {
    _mm256_storeu_ps(acc + j * kRows, total_lo[j]);
    _mm256_storeu_ps(acc + j * kRows + 8, total_hi[j]);
  }
}

// Calls fn.template operator()<count>() for a count in [1, kTokens].
template <class Fn>
void with_token_count(int count, Fn&& fn) {
  // Turns the run-time count into a template argument by calling the generic lambda's operator()
  // explicitly. The default branch is the eight-token form, so a count outside the stated range
  // would also run as eight tokens; callers have to keep to 1 to kTokens.
  switch (count) {
    case 1: return fn.template operator()<1>();
    case 2: return fn.template operator()<2>();
    case 3: return fn.template operator()<3>();
    case 4: return fn.template operator()<4>();
    case 5: return fn.template operator()<5>();
    case 6: return fn.template operator()<6>();
    case 7: return fn.template operator()<7>();
    default: return fn.template operator()<8>();
  }
}
// The AVX2 forms' passes: fn.template operator()<count>(first) for tokens
// [first, first + count), four at most a pass.
template <class Fn>
void with_token_passes(int count, Fn&& fn) {
  // A count of 7 gives one pass of four at first = 0 and one of three at first = 4. The default
  // branch covers a remainder of four or more, and the loop step of four then picks up the rest.
  for (int first = 0; first < count; first += 4) {
    switch (count - first) {
      case 1:
        fn.template operator()<1>(first);
        break;
      case 2:
        fn.template operator()<2>(first);
        break;
      case 3:
        fn.template operator()<3>(first);
        break;
      default:
        fn.template operator()<4>(first);
        break;
    }
  }
}
// 8 x 8 blocks transposed in registers: column c of the eight rows r goes to
// wt + c * pitch.
DRELIX_FMA_TARGET inline void transpose_8x8_store(__m256 (&r)[8], float* wt, std::int64_t pitch) {
  __m256 t[8];
  // Interleaves neighbouring rows within 128-bit lanes: t[0] holds r0[0], r1[0], r0[1], r1[1] in
  // its low lane and the same for columns 4 and 5 in its high lane.
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  __m256 u[8];
  for (int i = 0; i < 8; i += 4) {
    // Joins two row pairs into runs of four: u[0] becomes column 0 of rows 0-3 in the low lane and
    // column 4 of the same rows in the high lane. The next three hold columns 1 and 5, 2 and 6, 3
    // and 7.
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // u[0..3] hold columns 0-3 (low half) and 4-7 (high half) of rows 0-3,
  // u[4..7] the same of rows 4-7.
  for (int c = 0; c < 4; ++c) {
    // Selector 0x20 pairs the two low lanes, which completes column c, and 0x31 pairs the two high
    // lanes, which completes column c + 4.
    _mm256_storeu_ps(wt + c * pitch, _mm256_permute2f128_ps(u[c], u[c + 4], 0x20));
    _mm256_storeu_ps(wt + (c + 4) * pitch, _mm256_permute2f128_ps(u[c], u[c + 4], 0x31));
  }
}

// Each half of the block's rows (0-7, 8-15) in 8 x 8 blocks; the K tail by
// the scalar loop.
DRELIX_FMA_TARGET void transpose_rows_avx(const float* tile, std::int64_t k, std::int64_t from, float* wt) {
  std::int64_t e = from;
  // The test e + 8 <= k keeps an eight-value load inside its row. For k = 20 the loop handles
  // columns 0-15 and the scalar body gets columns 16-19; when no columns remain, that body does
  // nothing.
  for (; e + 8 <= k; e += 8) {
    for (int h = 0; h < kRows; h += 8) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(tile + (h + i) * k + e);
      // A column occupies kRows floats in wt, so the two halves are written side by side: h = 0
      // fills the first eight of each column and h = 8 the other eight.
      transpose_8x8_store(r, wt + e * kRows + h, kRows);
    }
  }
  transpose_rows_body(tile, k, e, wt);
}

// Loads eight codes per row, sign-extends and converts them, and scales while the data is still
// row-major, where one scale per row suffices. This works because eight consecutive columns share
// a group, which holds when both group and from are multiples of 8.
DRELIX_FMA_TARGET void transpose_int8_rows_avx(const std::int8_t* codes, std::int64_t row_stride,
                                               std::int64_t k, const float* scales, std::int64_t groups,
                                               std::int64_t group, bool scaled, std::int64_t from,
                                               float* wt) {
  std::int64_t e = from;
  // Tracks the group with a counter instead of dividing at each step. Starting from from / group
  // matters when the AVX-512 form has already done the leading columns: from = 48 with group = 32
  // starts at g = 1 and group_end = 64.
  for (std::int64_t g = from / group, group_end = (from / group + 1) * group; e + 8 <= k; e += 8) {
    // Equality is enough because e advances by 8 and group is a multiple of 8, so e lands exactly
    // on the boundary and cannot jump over it.
    if (e == group_end) {
      ++g;
      group_end += group;
    }
    for (int h = 0; h < kRows; h += 8) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) {
        // Reads exactly eight bytes. A full 16-byte load could run past the end of the last row.
        const __m128i bytes =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + (h + i) * row_stride + e));
        r[i] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
      }
      if (scaled) {
        for (int i = 0; i < 8; ++i) r[i] = _mm256_mul_ps(_mm256_set1_ps(scales[(h + i) * groups + g]), r[i]);
      }
      transpose_8x8_store(r, wt + e * kRows + h, kRows);
    }
  }
  transpose_int8_rows_body(codes, row_stride, k, scales, groups, group, scaled, e, wt);
}

DRELIX_FMA_TARGET void transpose_bf16_rows_avx(const std::uint16_t* rows, std::int64_t k, std::int64_t from,
                                               float* wt) {
  std::int64_t e = from;
  for (; e + 8 <= k; e += 8) {
    for (int h = 0; h < kRows; h += 8) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) {
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + (h + i) * k + e));
        // Vector counterpart of widen_bf16: the 16 bits are zero-extended to 32, shifted into the
        // upper half and reinterpreted as a float with no numeric conversion.
        r[i] = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
      }
      transpose_8x8_store(r, wt + e * kRows + h, kRows);
    }
  }
  transpose_bf16_rows_body(rows, k, e, wt);
}

// 16 x 16 blocks transposed in AVX-512 registers: column c of the sixteen
// rows r goes to wt + c * kRows.
DRELIX_AVX512_TARGET inline void transpose_16x16_store(__m512 (&r)[16], float* wt) {
  __m512 t[16];
  // The first two stages work like those of the 8 x 8 transpose but over four 128-bit lanes, so a
  // register then carries four columns that lie four apart.
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  // u[4i + c], 128-bit lane l: column 4l + c of rows 4i to 4i + 3.
  __m512 u[16];
  for (int i = 0; i < 16; i += 4) {
    u[i] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // Per c, the 4 x 4 transpose of the 128-bit lanes of u[c], u[4 + c],
  // u[8 + c], u[12 + c] gives columns c, 4 + c, 8 + c, 12 + c.
  for (int c = 0; c < 4; ++c) {
    // Selector 0x44 takes lanes 0 and 1 of both inputs and 0xEE lanes 2 and 3. Below, 0x88 takes
    // lanes 0 and 2 of both and 0xDD lanes 1 and 3. So x0 and x2 under 0x88 yield lane 0 of the
    // four u registers, which is column c for rows 0-15, and under 0xDD lane 1, which is column 4
    // + c.
    const __m512 x0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x44);
    const __m512 x1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xEE);
    const __m512 x2 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x44);
    const __m512 x3 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xEE);
    _mm512_storeu_ps(wt + c * kRows, _mm512_shuffle_f32x4(x0, x2, 0x88));
    _mm512_storeu_ps(wt + (4 + c) * kRows, _mm512_shuffle_f32x4(x0, x2, 0xDD));
    _mm512_storeu_ps(wt + (8 + c) * kRows, _mm512_shuffle_f32x4(x1, x3, 0x88));
    _mm512_storeu_ps(wt + (12 + c) * kRows, _mm512_shuffle_f32x4(x1, x3, 0xDD));
  }
}

// The AVX-512 forms take 16 columns a step and leave the rest to the AVX2
// forms.
DRELIX_AVX512_TARGET void transpose_rows_512(const float* tile, std::int64_t k, float* wt) {
  std::int64_t e = 0;
  for (; e + 16 <= k; e += 16) {
    __m512 r[16];
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(tile + i * k + e);
    transpose_16x16_store(r, wt + e * kRows);
  }
  // Up to 15 columns remain. The AVX2 form takes eight of them if there are that many and its
  // scalar tail the others: k = 30 splits into 16, 8 and 6.
  transpose_rows_avx(tile, k, e, wt);
}

DRELIX_AVX512_TARGET void transpose_int8_rows_512(const std::int8_t* codes, std::int64_t row_stride,
                                                  std::int64_t k, const float* scales, std::int64_t groups,
                                                  std::int64_t group, bool scaled, float* wt) {
  std::int64_t e = 0;
  // A 16-column step applies one scale per row, so the step must stay inside one group. With group
  // = 24, columns 16-31 would span groups 0 and 1; in such cases e stays 0 and the AVX2 form does
  // the whole job in steps of eight.
  if (group % 16 == 0) {
    for (; e + 16 <= k; e += 16) {
      const std::int64_t g = e / group;
      __m512 r[16];
      for (int i = 0; i < 16; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i * row_stride + e));
        r[i] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes));
      }
      if (scaled) {
        for (int i = 0; i < 16; ++i) r[i] = _mm512_mul_ps(_mm512_set1_ps(scales[i * groups + g]), r[i]);
      }
      transpose_16x16_store(r, wt + e * kRows);
    }
  }
  transpose_int8_rows_avx(codes, row_stride, k, scales, groups, group, scaled, e, wt);
}

DRELIX_AVX512_TARGET void transpose_bf16_rows_512(const std::uint16_t* rows, std::int64_t k, float* wt) {
  std::int64_t e = 0;
  for (; e + 16 <= k; e += 16) {
    __m512 r[16];
    for (int i = 0; i < 16; ++i) {
      const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i * k + e));
      r[i] = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
    }
    transpose_16x16_store(r, wt + e * kRows);
  }
  transpose_bf16_rows_avx(rows, k, e, wt);
}

// The int8 rows' product in registers. A step takes 16 columns of the 16
// rows: four registers of four rows each, their bytes transposed (dwords
// across lanes, bytes within them, then dwords across the registers) so
// that each 128-bit lane holds one column's 16 codes, widened to one vector
// a column. The columns enter each output's chain in K order, as the
// transposed block's loop takes them.
template <int kCount, bool kFold>
class Int8RowDot {
 public:
  DRELIX_AVX512BW_TARGET Int8RowDot(const float* xt, std::int64_t token_pitch, std::int64_t token_base)
      : xt_(xt + token_base), pitch_(token_pitch) {
    for (int j = 0; j < kCount; ++j) a_[j] = total_[j] = _mm512_setzero_ps();
  }

  // Columns [e, e + 16) of the rows at codes (row i at codes + i * stride).
  DRELIX_AVX512BW_TARGET void step16(const std::int8_t* codes, std::int64_t stride, std::int64_t e,
                                     __m512 scale) {
    // Gathers dword c of the four rows into lane c, so lane 0 holds columns e to e + 3 of four
    // rows. The byte shuffle within then groups by column: bytes 0, 4, 8 and 12 of that lane are
    // column e of the four rows.
    const __m512i across = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m512i within =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    __m512i t[4];
    for (int q = 0; q < 4; ++q) {
      // Register q takes rows 4q to 4q + 3, one per 128-bit lane. Each load reads 16 bytes from
      // column e, so the caller must ensure that e + 16 does not pass the end of a row.
      const std::int8_t* row = codes + 4 * q * stride + e;
      __m512i r = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
      r = _mm512_inserti32x4(r, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + stride)), 1);
      r = _mm512_inserti32x4(r, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * stride)), 2);
      r = _mm512_inserti32x4(r, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * stride)), 3);
      // Lane c, dword b: rows 4q to 4q + 3 of column e + 4c + b.
      t[q] = _mm512_shuffle_epi8(_mm512_permutexvar_epi32(across, r), within);
    }
    // Interleaving dwords and then quadwords puts the four-row pieces of one column next to each
    // other, with rows 0-3 from t[0] first and rows 12-15 from t[3] last.
    const __m512i u0 = _mm512_unpacklo_epi32(t[0], t[1]), u1 = _mm512_unpackhi_epi32(t[0], t[1]);
    const __m512i u2 = _mm512_unpacklo_epi32(t[2], t[3]), u3 = _mm512_unpackhi_epi32(t[2], t[3]);
    // v[b], lane c: the 16 rows of column e + 4c + b.
    const __m512i v[4] = {_mm512_unpacklo_epi64(u0, u2), _mm512_unpackhi_epi64(u0, u2),
                          _mm512_unpacklo_epi64(u1, u3), _mm512_unpackhi_epi64(u1, u3)};
    // Widened straight from memory: cheaper than extracting the lanes.
    alignas(64) std::int8_t lanes[4][64];
    for (int b = 0; b < 4; ++b) _mm512_store_si512(lanes[b], v[b]);
    // c must be the outer loop: e + 4c + b then runs through e, e + 1, up to e + 15. With the
    // loops swapped the columns would come as e, e + 4, e + 8 and so on, and the sums would round
    // differently.
    for (int c = 0; c < 4; ++c) {
      for (int b = 0; b < 4; ++b)
        column(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes[b] + 16 * c)), e + 4 * c + b, scale);
    }
  }

  // Column e alone.
  DRELIX_AVX512BW_TARGET void step1(const std::int8_t* codes, std::int64_t stride, std::int64_t e,
                                    __m512 scale) {
    // The rows are stride bytes apart, so the 16 codes of the column are first collected into an
    // aligned buffer for column to load.
    alignas(16) std::int8_t column_codes[kRows];
    for (int i = 0; i < kRows; ++i) column_codes[i] = codes[i * stride + e];
    column(_mm_load_si128(reinterpret_cast<const __m128i*>(column_codes)), e, scale);
  }

  // The fold's end of a group: total = fma(group sum, group scale, total).
  DRELIX_AVX512BW_TARGET void end_group(__m512 scale) {
    // The sums are cleared once folded, so the next group starts a fresh chain. Leaving out the
    // reset would count the earlier groups again under later scales.
    for (int j = 0; j < kCount; ++j) {
      total_[j] = _mm512_fmadd_ps(a_[j], scale, total_[j]);
      a_[j] = _mm512_setzero_ps();
    }
  }

  // Writes kCount * kRows floats. In the fold form only total_ is written, so the last group,
  // short or not, must have been closed by end_group first.
  DRELIX_AVX512BW_TARGET void store(float* acc) const {
    for (int j = 0; j < kCount; ++j) _mm512_storeu_ps(acc + j * kRows, kFold ? total_[j] : a_[j]);
  }

 private:
  // The one place where a column enters the chains, shared by step16 and step1, so both paths do
  // the same arithmetic.
  DRELIX_AVX512BW_TARGET void column(__m128i codes, std::int64_t e, __m512 scale) {
    __m512 w = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(codes));
    // Scaling the code first gives the same rounded weight that the scaled transpose stores in wt;
    // for example code 3 with scale 0.5 becomes 1.5 before the fma.
    if constexpr (!kFold) w = _mm512_mul_ps(scale, w);
    const float* x = xt_ + e * pitch_;
    for (int j = 0; j < kCount; ++j) a_[j] = _mm512_fmadd_ps(w, _mm512_set1_ps(x[j]), a_[j]);
  }

  // Already advanced by token_base, so x[j] in column is the j-th token of the requested range and
  // not of the whole buffer.
  const float* xt_;
  std::int64_t pitch_;
  // Chains in progress: the current group's sums when folding, otherwise the complete result so
  // far.
  __m512 a_[kCount];
  // Folded sums of the groups closed so far; they take part in the result only when kFold is true.
  __m512 total_[kCount];
};

// Walks the columns group by group even when not folding, because the weight scale changes at
// group boundaries. With k = 40 and group = 32, group 0 takes two step16 calls and group 1 takes
// eight step1 calls for columns 32-39.
template <int kCount, bool kFold>
DRELIX_AVX512BW_TARGET void dot_int8_rows_512(const std::int8_t* codes, std::int64_t stride, std::int64_t k,
                                              const float* st, std::int64_t group, const float* xt,
                                              std::int64_t token_pitch, std::int64_t token_base, float* acc) {
  Int8RowDot<kCount, kFold> dot(xt, token_pitch, token_base);
  for (std::int64_t g0 = 0, g = 0; g0 < k; g0 += group, ++g) {
    // st is read here for both values of kFold, since its K-major layout gives the 16 row scales
    // of a group in one load.
    const __m512 scale = _mm512_loadu_ps(st + g * kRows);
    const std::int64_t end = std::min(k, g0 + group);
    std::int64_t e = g0;
    for (; e + 16 <= end; e += 16) dot.step16(codes, stride, e, scale);
    for (; e < end; ++e) dot.step1(codes, stride, e, scale);
    if constexpr (kFold) dot.end_group(scale);
  }
  dot.store(acc);
}
#endif

}  // namespace

void dot_int8_rows(const std::int8_t* codes, std::int64_t row_stride, std::int64_t k, const float* scales,
                   const float* st, std::int64_t groups, std::int64_t group, bool fold, const float* xt,
                   std::int64_t token_pitch, std::int64_t token_base, int count, float* wt, float* acc) {
#if DRELIX_FMA_CLONE
  // This path leaves wt untouched and takes the scales from st, while the path below reads scales
  // when not folding and st when folding. A caller therefore has to fill both scale arrays and
  // provide wt whichever CPU it runs on.
  if (has_avx512bw()) {
    return with_token_count(count, [&]<int kCount>() {
      if (fold)
        return dot_int8_rows_512<kCount, true>(codes, row_stride, k, st, group, xt, token_pitch, token_base,
                                               acc);
      dot_int8_rows_512<kCount, false>(codes, row_stride, k, st, group, xt, token_pitch, token_base, acc);
    });
  }
#endif
  // Passing !fold keeps a scale from being applied twice: folding needs the bare codes in wt
  // because dot_block_groups multiplies by st, whereas the plain chain needs weights that are
  // already scaled.
  transpose_int8_rows(codes, row_stride, k, scales, groups, group, !fold, wt);
  if (fold) return dot_block_groups(wt, xt, k, token_pitch, token_base, group, st, count, acc);
  if (token_pitch == 1 && count == 1) return dot_block_chain_1(wt, xt, k, acc);
  dot_block_chain(wt, xt, k, token_pitch, token_base, count, acc);
}

void transpose_rows(const float* tile, std::int64_t k, float* wt) {
#if DRELIX_FMA_CLONE
  // The AVX-512 form has no from argument, as it starts at column 0 itself; the AVX2 and scalar
  // forms are given 0 here to cover the whole range.
  if (has_avx512()) return transpose_rows_512(tile, k, wt);
  if (has_fma()) return transpose_rows_avx(tile, k, 0, wt);
#endif
  transpose_rows_body(tile, k, 0, wt);
}

void transpose_bf16_rows(const std::uint16_t* rows, std::int64_t k, float* wt) {
#if DRELIX_FMA_CLONE
  if (has_avx512()) return transpose_bf16_rows_512(rows, k, wt);
  if (has_fma()) return transpose_bf16_rows_avx(rows, k, 0, wt);
#endif
  transpose_bf16_rows_body(rows, k, 0, wt);
}

void transpose_int8_rows(const std::int8_t* codes, std::int64_t row_stride, std::int64_t k, const float* scales,
                         std::int64_t groups, std::int64_t group, bool scaled, float* wt) {
#if DRELIX_FMA_CLONE
  if (has_avx512()) return transpose_int8_rows_512(codes, row_stride, k, scales, groups, group, scaled, wt);
  if (has_fma()) return transpose_int8_rows_avx(codes, row_stride, k, scales, groups, group, scaled, 0, wt);
#endif
  transpose_int8_rows_body(codes, row_stride, k, scales, groups, group, scaled, 0, wt);
}

void dot_block_chain(const float* wt, const float* xt, std::int64_t k, std::int64_t token_pitch,
                     std::int64_t token_base, int count, float* acc) {
#if DRELIX_FMA_CLONE
  if (has_avx512()) {
    return with_token_count(
        count, [&]<int kCount>() { dot_block_chain_512<kCount>(wt, xt, k, token_pitch, token_base, acc); });
  }
  // A pass moves token_base and acc together, so the pass at first = 4 reads token token_base + 4
  // and writes from acc + 64. Splitting by tokens leaves the chains as they are, since an output
  // belongs to one token.
  if (has_fma()) {
    return with_token_passes(count, [&]<int kCount>(int first) {
      dot_block_chain_fma<kCount>(wt, xt, k, token_pitch, token_base + first, acc + first * kRows);
    });
  }
#endif
  dot_block_chain_body(wt, xt, k, token_pitch, token_base, count, acc);
}

void dot_block_chain_pair(const float* wt0, const float* wt1, const float* xt, std::int64_t k,
                          std::int64_t token_pitch, std::int64_t token_base, int count, float* acc0,
                          float* acc1) {
#if DRELIX_FMA_CLONE
  if (has_avx512()) {
    return with_token_count(count, [&]<int kCount>() {
      dot_block_chain_pair_512<kCount>(wt0, wt1, xt, k, token_pitch, token_base, acc0, acc1);
    });
  }
#endif
  // Without AVX-512 the blocks run one after the other. A paired AVX2 pass of four tokens would
  // need 16 accumulators, leaving no register for weights or token values.
  dot_block_chain(wt0, xt, k, token_pitch, token_base, count, acc0);
  dot_block_chain(wt1, xt, k, token_pitch, token_base, count, acc1);
}

void dot_block_chain_1(const float* wt, const float* xt, std::int64_t k, float* acc) {
#if DRELIX_FMA_CLONE
  if (has_avx512()) return dot_block_chain_1_512(wt, xt, k, acc);
  if (has_fma()) return dot_block_chain_1_fma(wt, xt, k, acc);
#endif
  dot_block_chain_1_body(wt, xt, k, acc);
}

void dot_block_groups(const float* wt, const float* xt, std::int64_t k, std::int64_t token_pitch,
                      std::int64_t token_base, std::int64_t group, const float* st, int count, float* acc) {
#if DRELIX_FMA_CLONE
  if (has_avx512()) {
    return with_token_count(count, [&]<int kCount>() {
      dot_block_groups_512<kCount>(wt, xt, k, token_pitch, token_base, group, st, acc);
    });
  }
  // Passes split the tokens and not the groups, so each pass walks the whole of k and reads st
  // again from its start; only the token offset and the place in acc move.
  if (has_fma()) {
    return with_token_passes(count, [&]<int kCount>(int first) {
      dot_block_groups_fma<kCount>(wt, xt, k, token_pitch, token_base + first, group, st,
                                   acc + first * kRows);
    });
  }
#endif
  dot_block_groups_body(wt, xt, k, token_pitch, token_base, group, st, count, acc);
}

}  // namespace ops::reference::detail
