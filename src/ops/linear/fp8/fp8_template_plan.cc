#include "ops/linear/fp8/fp8_template_plan.h"

#include <stdexcept>

namespace ops::detail {

void check_fp8_gemv(const Fp8LaunchShape& s, const Fp8A16Operands& o) {
  validate_fp8_template_operands(o, s.static_k);
  if (o.tokens != 1 || o.rows % s.row_tile != 0)
    throw std::invalid_argument("FP8 GEMV requires T=1 and complete row/K tiles");
}

KernelLaunch plan_fp8_gemv(const Fp8LaunchShape& s, const Fp8A16Operands& o) {
  KernelLaunch l;
  l.grid = {static_cast<std::uint32_t>(o.rows / s.row_tile), 1, 1};
  l.block = {static_cast<std::uint32_t>(s.threads), 1, 1};
  return l;
}

void check_fp8_sliced_k(const Fp8LaunchShape& s, const Fp8A16Operands& o) {
  validate_fp8_template_operands(o, s.static_k);
  if (o.rows % 16 != 0)
    throw std::invalid_argument("FP8 sliced-K requires complete row/K tiles and matching tokens");
}

KernelLaunch plan_fp8_sliced_k_slice(const Fp8LaunchShape& s, const Fp8A16Operands& o, std::int64_t count) {
  KernelLaunch l;
  l.grid = {static_cast<std::uint32_t>(o.rows / 16),
            static_cast<std::uint32_t>((count + s.token_tile - 1) / s.token_tile), 1};
  l.block = {static_cast<std::uint32_t>(s.threads), 1, 1};
  l.raises_shared_limit = raises_shared_limit(s.shared_bytes);
  l.dynamic_shared_bytes = l.raises_shared_limit ? s.shared_bytes : 0;
  return l;
}

void check_fp8_simt(const Fp8LaunchShape& s, const Fp8A16Operands& o) {
  validate_fp8_template_operands(o, s.static_k);
  if (o.rows % s.row_tile != 0 || o.k % s.k_tile != 0 ||
      (s.exact ? o.tokens != s.token_tile : o.tokens > s.token_tile))
    throw std::invalid_argument("FP8 SIMT requires complete row/K tiles and matching token capacity");
}

// The same one-dimensional grid of row blocks as the GEMV.
KernelLaunch plan_fp8_simt(const Fp8LaunchShape& s, const Fp8A16Operands& o) { return plan_fp8_gemv(s, o); }

void check_fp8_a16_mma(const Fp8LaunchShape& s, const Fp8A16Operands& o) {
  validate_fp8_template_operands(o, s.static_k);
  if (o.rows % s.row_tile != 0 || o.k % s.k_tile != 0)
    throw std::invalid_argument("FP8 A16 MMA requires complete row/K tiles");
}

Fp8SliceLaunch plan_fp8_a16_mma_slice(const Fp8LaunchShape& s, std::int64_t rows, std::int64_t count) {
  Fp8SliceLaunch out;
  KernelLaunch& l = out.launch;
  l.grid = {static_cast<std::uint32_t>(rows / s.row_tile),
            static_cast<std::uint32_t>((count + s.token_tile - 1) / s.token_tile), 1};
  l.block = {static_cast<std::uint32_t>(s.threads), 1, 1};
  l.dynamic_shared_bytes = s.shared_bytes;
  l.raises_shared_limit = raises_shared_limit(s.shared_bytes);
  out.whole_token_tiles = whole_tiles(count, s.token_tile);
  return out;
}

void check_fp8_a8_mma(const Fp8LaunchShape& s, const Fp8A8Operands& o) {
  // The A16 checks with the activation codes in the place of x; static K
  // comes after the scale alignment.
  validate_fp8_template_operands({o.x_codes, o.codes, o.scales, o.rows, o.k, o.tokens}, o.k);
  if (o.x_scales == 0 || o.x_scales % 4 != 0 || o.scales % 4 != 0)
    throw std::invalid_argument("FP8 A8 requires scales aligned to four bytes");
  if (o.k != s.static_k) throw std::invalid_argument("FP8 template static K does not match operands");
  if (o.rows % s.row_tile != 0 || o.k % s.k_tile != 0 || o.k < s.stages * s.k_tile)
    throw std::invalid_argument("FP8 A8 MMA requires complete row/K tiles and enough K stages");
}

Fp8SliceLaunch plan_fp8_a8_mma_slice(const Fp8LaunchShape& s, std::int64_t rows, std::int64_t count) {
  const std::int64_t blocks = (count + s.token_tile - 1) / s.token_tile * (rows / s.row_tile);
  if (blocks > static_cast<std::int64_t>(kMaxGridX))
    throw std::invalid_argument("FP8 A8 MMA grid exceeds CUDA grid.x capacity");
  Fp8SliceLaunch out;
  KernelLaunch& l = out.launch;
  l.grid = {static_cast<std::uint32_t>(blocks), 1, 1};
  l.block = {static_cast<std::uint32_t>(s.threads), 1, 1};
  l.raises_shared_limit = raises_shared_limit(s.shared_bytes);
  l.dynamic_shared_bytes = l.raises_shared_limit ? s.shared_bytes : 0;
  out.whole_token_tiles = whole_tiles(count, s.token_tile);
  return out;
}

}  // namespace ops::detail
