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

}  // namespace ops::detail
