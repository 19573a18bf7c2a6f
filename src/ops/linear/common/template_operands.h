#pragma once
// Launch-template conventions of the linear kernels: the operand records the
// templates build from a caller's tensors and weight, the per-format operand
// validators every instance runs first, token slicing of long token runs and
// the rule that decides whether a kernel variant needs its dynamic
// shared-memory limit raised. Called by the launch templates (and their
// plans) on the thread that enqueues the launch; pure, no state.

#include <cstdint>
#include <stdexcept>

namespace ops {

// Q8 (and Q4, same layout) problem: x the first token's BF16 activations,
// codes and scales the weight planes, rows N, k K, tokens T, padded_k the
// stored row length (a multiple of 128).
struct Q8LinearOperands {
  std::uint64_t x = 0;
  std::uint64_t codes = 0;
  std::uint64_t scales = 0;
  std::int32_t rows = 0;
  std::int32_t k = 0;
  std::int32_t tokens = 0;
  std::int32_t padded_k = 0;
};
static_assert(sizeof(Q8LinearOperands) == 40);

struct Q4LinearOperands {
  std::uint64_t x = 0;
  std::uint64_t codes = 0;
  std::uint64_t scales = 0;
  std::int32_t rows = 0;
  std::int32_t k = 0;
  std::int32_t tokens = 0;
  std::int32_t padded_k = 0;
};
static_assert(sizeof(Q4LinearOperands) == 40);

// Q5: codes are the low nibbles, high the high-bit plane.
struct Q5LinearOperands {
  std::uint64_t x = 0;
  std::uint64_t codes = 0;
  std::uint64_t high = 0;
  std::uint64_t scales = 0;
  std::int32_t rows = 0;
  std::int32_t k = 0;
  std::int32_t tokens = 0;
  std::int32_t padded_k = 0;
};

// Q6: the same record; high holds two bits per element.
using Q6LinearOperands = Q5LinearOperands;

// FP8 with BF16 activations: scales are BF16 row scales.
struct Fp8A16Operands {
  std::uint64_t x = 0;
  std::uint64_t codes = 0;
  std::uint64_t scales = 0;
  std::int32_t rows = 0;
  std::int32_t k = 0;
  std::int32_t tokens = 0;
};

// FP8 with FP8 activations: E4M3 activation codes (token-major, stride K)
// with one FP32 scale per token, E4M3 weight codes with BF16 row scales.
struct Fp8A8Operands {
  std::uint64_t x_codes = 0;
  std::uint64_t x_scales = 0;
  std::uint64_t codes = 0;
  std::uint64_t scales = 0;
  std::int32_t rows = 0;
  std::int32_t k = 0;
  std::int32_t tokens = 0;
};

}  // namespace ops

namespace ops::detail {

// Validators: throw std::invalid_argument with the family's message, checks in
// a fixed order (dimensions first, then plane alignment).
void validate_q4_template_operands(const Q4LinearOperands& operands);
void validate_q5_template_operands(const Q5LinearOperands& operands);
void validate_q6_template_operands(const Q6LinearOperands& operands);
void validate_q8_template_operands(const Q8LinearOperands& operands);
void validate_fp8_template_operands(const Fp8A16Operands& operands, std::int32_t static_k);
// BF16 activations and row-major BF16 weight of n x k; then k == static_k.
void validate_bf16_template_operands(std::int64_t n, std::int64_t k, std::int64_t tokens, std::uint64_t x,
                                     std::uint64_t weight, std::int64_t static_k);

// Largest number of grid steps along an axis that token slices use.
inline constexpr std::int64_t kMaxTokenGridSteps = 65535;

// Calls `launch(offset, count)` for consecutive slices covering [0, tokens),
// each of at most unit x 65535 tokens (64-bit arithmetic), in order. Throws
// std::invalid_argument "token slicing requires positive dimensions" (before
// any call) when tokens < 1 or unit < 1.
template <typename Launch>
void for_each_token_slice(std::int64_t tokens, std::int64_t unit, Launch&& launch) {
  if (tokens < 1 || unit < 1) throw std::invalid_argument("token slicing requires positive dimensions");
  const std::int64_t largest = unit * kMaxTokenGridSteps;
  for (std::int64_t offset = 0; offset < tokens;) {
    const std::int64_t count = tokens - offset < largest ? tokens - offset : largest;
    launch(offset, count);
    offset += count;
  }
}

// A kernel variant needs its dynamic shared-memory limit raised (once per
// process) when it uses more than the default 48 KiB.
constexpr bool raises_shared_limit(std::uint64_t dynamic_shared_bytes) {
  return dynamic_shared_bytes > 48u * 1024u;
}

// True when `value` is a whole multiple of `tile` (tile > 0): the test that
// picks the complete variant of a kernel over its guarded one.
constexpr bool whole_tiles(std::int64_t value, std::int64_t tile) { return value % tile == 0; }

}  // namespace ops::detail
