#pragma once
// The inner loops of the reference linear algebra: one block of kRows output
// rows by kTokens tokens, both operands stored K-major (wt[k * kRows + i],
// xt[k * token_pitch + j]), so that every output keeps its own FMA chain in K
// order while the compiler vectorises across the rows of the block. Built in
// AVX-512 and FMA/AVX2 clones next to the baseline one where the compiler
// supports them; every clone performs each output's chain exactly as the
// baseline does, so all give the same bits.

#include <cstdint>

namespace ops::reference::detail {

inline constexpr int kRows = 16;
inline constexpr int kTokens = 8;

// acc[j * kRows + i] = the ordered chain over k of fma(wt, xt, acc) for row i
// and token j (tokens [token_base, token_base + count) of xt, 1 <= count <=
// kTokens; the other entries of acc are left as they are).
void dot_block_chain(const float* wt, const float* xt, std::int64_t k, std::int64_t token_pitch,
                     std::int64_t token_base, int count, float* acc);

// The same for two blocks at once (wt0 into acc0, wt1 into acc1), each
// output's chain as dot_block_chain forms it.
void dot_block_chain_pair(const float* wt0, const float* wt1, const float* xt, std::int64_t k,
                          std::int64_t token_pitch, std::int64_t token_base, int count, float* acc0,
                          float* acc1);

// The same for one token (token_pitch 1, token 0 only): acc[i].
void dot_block_chain_1(const float* wt, const float* xt, std::int64_t k, float* acc);

// Group fold: per group of `group` values a fresh chain, then
// total = fma(group sum, st[g * kRows + i], total); tokens as above.
void dot_block_groups(const float* wt, const float* xt, std::int64_t k, std::int64_t token_pitch,
                      std::int64_t token_base, std::int64_t group, const float* st, int count, float* acc);

// wt[e * kRows + i] = tile[i * k + e] for the kRows rows of a row-major tile.
void transpose_rows(const float* tile, std::int64_t k, float* wt);

// The same from kRows rows of BF16 values (row i at rows + i * k), each
// widened exactly to FP32.
void transpose_bf16_rows(const std::uint16_t* rows, std::int64_t k, float* wt);

// The same from kRows rows of int8 codes (row i at codes + i * row_stride),
// each code as its exact value, multiplied (scale x code, one FP32 rounding)
// by its row's group scale scales[i * groups + e / group] when `scaled`.
// Requires group to be a multiple of 8.
void transpose_int8_rows(const std::int8_t* codes, std::int64_t row_stride, std::int64_t k, const float* scales,
                         std::int64_t groups, std::int64_t group, bool scaled, float* wt);

// The product of kRows rows of int8 codes (row i at codes + i * row_stride)
// with tokens [token_base, token_base + count) of xt, bit for bit what
// transpose_int8_rows into wt followed by dot_block_chain gives (`fold`
// false: each weight its row's group scale x code, one chain per output) or
// dot_block_groups does (`fold` true: exact codes, group sums folded with
// the group scales). Group scales twice: row-major in `scales`
// (scales[i * groups + g]) and K-major in `st` (st[g * kRows + i]). The
// AVX-512 form reads the codes and forms the weights in registers; the
// others fill wt (k * kRows values) and run the block loops. Requires group
// to be a multiple of 16.
void dot_int8_rows(const std::int8_t* codes, std::int64_t row_stride, std::int64_t k, const float* scales,
                   const float* st, std::int64_t groups, std::int64_t group, bool fold, const float* xt,
                   std::int64_t token_pitch, std::int64_t token_base, int count, float* wt, float* acc);

}  // namespace ops::reference::detail
