#include "ops/linear/nvfp4/nvfp4_template_plan.h"

#include <cmath>
#include <stdexcept>

#include "ops/linear/common/template_operands.h"

namespace ops::detail {
namespace {

bool aligned(std::uint64_t address) { return address != 0 && address % 16 == 0; }

void check_common(std::int64_t n, std::int64_t k, std::int64_t tokens, std::uint64_t x, std::uint64_t codes,
                  std::uint64_t scales, float scale) {
  if (n <= 0 || n % 128 != 0 || k <= 0 || k % 64 != 0 || tokens <= 0 || !aligned(x) || !aligned(codes) ||
      !aligned(scales) || !std::isfinite(scale) || !(scale > 0.0f))
    throw std::invalid_argument("NVFP4 templates require complete M128/K64 tiles and aligned operands");
}

void check_static_k(std::int32_t k, std::int32_t static_k) {
  if (k != static_k) throw std::invalid_argument("NVFP4 static K does not match operands");
}

}  // namespace

void validate_nvfp4_a16_operands(const Nvfp4A16Operands& o, std::int32_t static_k) {
  check_common(o.rows, o.k, o.tokens, o.x, o.codes, o.scales, o.weight_scale);
  check_static_k(o.k, static_k);
}

void validate_nvfp4_a4_operands(const Nvfp4A4Operands& o, std::int32_t static_k) {
  check_common(o.rows, o.k, o.tokens, o.activation_codes, o.weight_codes, o.weight_scales, o.alpha);
  if (!aligned(o.activation_scales)) throw std::invalid_argument("NVFP4 A4 scales require 16-byte alignment");
  check_static_k(o.k, static_k);
}

void check_nvfp4_launch(const Nvfp4LaunchShape& s, const Nvfp4A16Operands& o) {
  validate_nvfp4_a16_operands(o, s.static_k);
  switch (s.kind) {
    case Nvfp4Kind::Gemv:
      if (o.tokens != 1 || o.rows % s.row_tile != 0)
        throw std::invalid_argument("NVFP4 GEMV requires T=1 and complete row/K tiles");
      return;
    case Nvfp4Kind::Simt:
      if (o.rows % s.row_tile != 0 || (s.exact ? o.tokens != s.token_tile : o.tokens > s.token_tile))
        throw std::invalid_argument("NVFP4 SIMT requires complete row/K tiles and matching token capacity");
      return;
    case Nvfp4Kind::SlicedK:
      if (o.rows % 16 != 0 || o.k % s.k_tile != 0)
        throw std::invalid_argument("NVFP4 sliced-K requires complete row/K tiles and matching tokens");
      return;
    case Nvfp4Kind::A16Mma:
      if (o.rows % s.row_tile != 0 || o.k % s.k_tile != 0)
        throw std::invalid_argument("NVFP4 A16 MMA requires complete row/K tiles");
      return;
    case Nvfp4Kind::A4Mma:
      break;
  }
  throw std::logic_error("NVFP4 A16 operands reach an A4 template");
}

void check_nvfp4_launch(const Nvfp4LaunchShape& s, const Nvfp4A4Operands& o) {
  if (s.kind != Nvfp4Kind::A4Mma) throw std::logic_error("NVFP4 A4 operands reach an A16 template");
  validate_nvfp4_a4_operands(o, s.static_k);
  if (o.rows % s.row_tile != 0 || o.k % s.k_tile != 0 || o.k < static_cast<std::int64_t>(s.stages) * s.k_tile)
    throw std::invalid_argument("NVFP4 A4 MMA requires complete row/K tiles and enough K stages");
  if (o.scale_layout != 0) throw std::invalid_argument("NVFP4 A4 MMA requires row-major activation scales");
}

KernelLaunch plan_nvfp4_rows(const Nvfp4LaunchShape& s, std::int64_t rows) {
  KernelLaunch l;
  l.grid = {static_cast<std::uint32_t>(rows / s.row_tile * s.token_blocks), 1, 1};
  l.block = {static_cast<std::uint32_t>(s.threads), 1, 1};
  // The GEMV's staged scales and the SIMT's staged activations are static.
  l.dynamic_shared_bytes = 0;
  l.raises_shared_limit = false;
  return l;
}

Nvfp4SliceLaunch plan_nvfp4_slice(const Nvfp4LaunchShape& s, std::int64_t rows, std::int64_t count) {
  Nvfp4SliceLaunch out;
  KernelLaunch& l = out.launch;
  l.grid = {static_cast<std::uint32_t>(rows / s.row_tile),
            static_cast<std::uint32_t>((count + s.token_tile - 1) / s.token_tile), 1};
  l.block = {static_cast<std::uint32_t>(s.threads), 1, 1};
  l.raises_shared_limit = raises_shared_limit(s.shared_bytes);
  l.dynamic_shared_bytes = s.kind == Nvfp4Kind::A16Mma || l.raises_shared_limit ? s.shared_bytes : 0;
  out.whole_token_tiles = s.kind != Nvfp4Kind::SlicedK && whole_tiles(count, s.token_tile);
  return out;
}

}  // namespace ops::detail
