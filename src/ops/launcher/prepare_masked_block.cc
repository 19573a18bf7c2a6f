/*
 * Serves one masked-block request: it reads W and B from ids, holds every other tensor to that
 * shape, builds a launch plan and passes both to the backend run. The checks all come before the
 * run call, so a rejected request enqueues nothing.
 */
#include "ops/launcher/prepare_masked_block.h"

#include <utility>

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/named_checks.h"
#include "ops/launcher/prepare_masked_block_plan.h"

namespace ops {

namespace detail {

// The grid has one block per lane, so b = 3 gives 3 blocks of 32 threads. The cast to unsigned
// relies on the caller having bounded b; a negative b would turn into a huge grid.
MaskedBlockPlan plan_prepare_masked_block(std::int32_t w, std::int32_t b, std::int32_t mask_id) {
  MaskedBlockPlan plan;
  plan.w = w;
  plan.b = b;
  plan.mask_id = mask_id;
  plan.launch.kernel = "prepare_masked_block_kernel";
  plan.launch.grid.x = static_cast<std::uint32_t>(b);
  plan.launch.block.x = 32;
  return plan;
}

namespace {

// Vectors use the same test with the second extent given as 1.
bool contiguous_i32(const drelix::Tensor& t, std::int32_t a, std::int32_t b) {
  return t.dtype == drelix::DType::I32 && t.ne[0] == a && t.ne[1] == b && t.ne[2] == 1 && t.ne[3] == 1 &&
         t.is_contiguous() && t.data != 0;
}

}  // namespace

}  // namespace detail

void prepare_masked_block(const drelix::Tensor& anchors, const drelix::Tensor& lengths,
                          const drelix::Tensor& valid_columns, std::int32_t mask_id,
                          const drelix::Tensor& ids, const drelix::Tensor& positions, cudaStream_t stream) {
  constexpr const char* kOp = "prepare_masked_block: ";
  const std::int32_t w = ids.ne[0];
  const std::int32_t b = ids.ne[1];
  detail::require(w >= 1 && w <= 16, "prepare_masked_block: W must be 1..16");
  detail::require(b >= 1 && b <= 8, "prepare_masked_block: B must be 1..8");
  detail::require(mask_id >= 0, "prepare_masked_block: mask_id must be nonnegative");
  // The first element spells out the pair type and the braced ones after it take theirs from it.
  // The pair holds a reference, so no tensor is copied.
  for (const auto& [t, name] : {std::pair<const drelix::Tensor&, const char*>{anchors, "anchors"},
                                {lengths, "lengths"},
                                {valid_columns, "valid_columns"}}) {
    detail::require_named(detail::contiguous_i32(t, b, 1), kOp, name, " must be a contiguous I32 vector");
  }
  detail::require_named(detail::contiguous_i32(ids, w, b), kOp, "ids", " must be a contiguous I32 matrix");
  detail::require_named(detail::contiguous_i32(positions, w, b), kOp, "positions",
                        " must be a contiguous I32 matrix");
  // Both outputs hold W * B elements, at most 16 * 8 = 128, while each input holds B.
  const std::int64_t block = static_cast<std::int64_t>(w) * b;
  bool overlap = detail::overlaps(ids, block, positions, block);
  // Each input is compared with both outputs, but never with another input, so two inputs may
  // share storage.
  for (const drelix::Tensor* input : {&anchors, &lengths, &valid_columns}) {
    overlap =
        overlap || detail::overlaps(*input, b, ids, block) || detail::overlaps(*input, b, positions, block);
  }
  detail::require(!overlap, "prepare_masked_block: inputs and outputs must not overlap");
  detail::run_prepare_masked_block(detail::plan_prepare_masked_block(w, b, mask_id), anchors, lengths,
                                   valid_columns, ids, positions, stream);
}

}  // namespace ops
