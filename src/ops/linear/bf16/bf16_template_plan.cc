/*
 * Matches a BF16 problem against the tiles of one kernel instance, then sizes the launch of each
 * token slice. The check has to come first, since the planner divides rows by the row tile without
 * looking at the remainder. The MMA and TMA kinds flatten their blocks into grid.x, while the
 * others put row blocks in x and token blocks in y.
 */
#include "ops/linear/bf16/bf16_template_plan.h"

#include <stdexcept>

#include "ops/linear/common/template_operands.h"

namespace ops::detail {

void check_bf16_template(const Bf16LaunchShape& s, std::int64_t n, std::int64_t k, std::int64_t tokens,
                         std::uint64_t x, std::uint64_t weight) {
  validate_bf16_template_operands(n, k, tokens, x, weight, s.static_k);
  switch (s.kind) {
    case Bf16Kind::Gemv:
      if (tokens != 1 || n % s.row_tile != 0)
        throw std::invalid_argument("BF16 GEMV requires T=1 and complete row/K tiles");
      break;
    case Bf16Kind::Simt:
      // Without exact_tokens the token tile is a capacity: with a tile of 4, T = 3 passes, while
      // an exact instance takes T = 4 alone.
      if (n % s.row_tile != 0 || (s.exact_tokens ? tokens != s.token_tile : tokens > s.token_tile))
        throw std::invalid_argument("BF16 SIMT requires complete row/K tiles and matching tokens");
      break;
    case Bf16Kind::SlicedK:
      if (n % s.row_tile != 0) throw std::invalid_argument("BF16 sliced-K requires complete row/K tiles");
      break;
    case Bf16Kind::Mma:
      if (n % s.row_tile != 0 || k % s.k_tile != 0)
        throw std::invalid_argument("BF16 MMA requires complete row/K tiles in every split");
      break;
    case Bf16Kind::TmaMma:
      if (n % s.row_tile != 0) throw std::invalid_argument("BF16 TMA requires complete row/K tiles");
      break;
  }
}

std::int64_t bf16_slice_unit(const Bf16LaunchShape& s) { return s.token_tile; }

Bf16SliceLaunch plan_bf16_slice(const Bf16LaunchShape& s, std::int64_t n, std::int64_t count) {
  Bf16SliceLaunch out;
  KernelLaunch& l = out.launch;
  l.block = {static_cast<std::uint32_t>(s.threads), 1, 1};
  l.dynamic_shared_bytes = s.shared_bytes;
  l.raises_shared_limit = raises_shared_limit(s.shared_bytes);
  const std::int64_t row_blocks = n / s.row_tile;
  // Rounds up so a partial last tile still gets a block: 10 tokens in tiles of 8 give 2.
  const std::int64_t token_blocks = (count + s.token_tile - 1) / s.token_tile;
  if (s.kind == Bf16Kind::Mma || s.kind == Bf16Kind::TmaMma) {
    // Compared in 64 bits, before the narrowing cast below could wrap an oversized grid to a small
    // one.
    if (token_blocks * row_blocks > static_cast<std::int64_t>(kMaxGridX)) {
      throw std::invalid_argument(s.kind == Bf16Kind::Mma ? "BF16 MMA grid exceeds CUDA grid.x capacity"
                                                          : "BF16 TMA grid exceeds CUDA grid.x capacity");
    }
    l.grid = {static_cast<std::uint32_t>(token_blocks * row_blocks), 1, 1};
    out.whole_token_tiles = whole_tiles(count, s.token_tile);
  } else {
    l.grid = {static_cast<std::uint32_t>(row_blocks), static_cast<std::uint32_t>(token_blocks), 1};
  }
  return out;
}

}  // namespace ops::detail
