/*
 * Drives the single recipe in detail::run_ffn either with an arena, to launch it, or with a
 * layout, to measure its peak bytes, so an allocation changed there changes both.
 */
#include "models/qwen3_5/execution/ffn.h"

#include <stdexcept>

namespace drelix::models::qwen3_5::execution {

void run_ffn(const Tensor& normed, const FfnWeights& ffn, const Tensor& residual,
             const ops::PrefetchWindow& next_window, DeviceArena& arena, cudaStream_t stream, bool unfused) {
  ArenaScratch scratch(arena, normed.ne[1]);
  const ArenaMark mark = scratch.scope();
  detail::run_ffn(scratch, normed, ffn, residual, next_window, stream, unfused);
}

std::uint64_t ffn_workspace(const FfnWeights& ffn, std::int32_t lo, std::int32_t hi, bool unfused) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("FFN: invalid column interval");
  WorkspaceLayout layout;
  LayoutScratch scratch(layout, lo, hi);
  // The recipe takes T from normed.ne[1], so sizing sets the widest count, hi.
  Tensor normed;
  normed.ne[1] = hi;
  detail::run_ffn(scratch, normed, ffn, Tensor{}, ops::PrefetchWindow{}, nullptr, unfused);
  return layout.peak();
}

}  // namespace drelix::models::qwen3_5::execution
