#include "ops/launcher/target_logprobs.h"

#include <utility>

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/named_checks.h"
#include "ops/launcher/target_logprobs_plan.h"

namespace ops {

namespace detail {

TargetLogprobsPlan plan_target_logprobs(std::int64_t physical_rows, std::int64_t valid_rows,
                                        std::int64_t columns) {
  TargetLogprobsPlan plan;
  plan.physical_rows = physical_rows;
  plan.valid_rows = valid_rows;
  plan.columns = columns;
  plan.launch.kernel = "target_logprobs_kernel<256>";
  plan.launch.grid.x = static_cast<std::uint32_t>(columns);
  plan.launch.block.x = 256;
  return plan;
}

namespace {

// Byte ranges overlap when the distance between their starts is smaller than
// the size of the range that starts lower.
bool ranges_overlap(std::uint64_t a, std::uint64_t a_bytes, std::uint64_t b, std::uint64_t b_bytes) {
  return a <= b ? b - a < a_bytes : a - b < b_bytes;
}

}  // namespace

}  // namespace detail

void target_logprobs(const drelix::Tensor& logits, int valid_rows, const drelix::Tensor& target_ids,
                     const drelix::Tensor& output, cudaStream_t stream) {
  using drelix::DType;
  constexpr const char* kOp = "target_logprobs: ";
  detail::require(logits.dtype == DType::BF16, "target_logprobs: logits must be BF16");
  detail::require(target_ids.dtype == DType::I32, "target_logprobs: target_ids must be I32");
  detail::require(output.dtype == DType::FP32, "target_logprobs: output must be FP32");
  detail::require(logits.ne[0] > 0 && logits.ne[1] > 0 && logits.ne[2] == 1 && logits.ne[3] == 1,
                  "target_logprobs: logits must be rank-2 with positive dimensions");
  const std::int32_t columns = logits.ne[1];
  const auto is_column_vector = [columns](const drelix::Tensor& t) {
    return t.ne[0] == columns && t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1;
  };
  detail::require(is_column_vector(target_ids), "target_logprobs: target_ids must have shape [columns]");
  detail::require(is_column_vector(output), "target_logprobs: output must have shape [columns]");
  detail::require(valid_rows >= 1 && valid_rows <= logits.ne[0],
                  "target_logprobs: valid_rows must be in [1, physical_rows]");
  const std::uint64_t logits_bytes = logits.bytes();
  const std::uint64_t ids_bytes = target_ids.bytes();
  const std::uint64_t output_bytes = output.bytes();
  using Named = std::pair<const drelix::Tensor&, const char*>;
  for (const auto& [t, name] : {Named{logits, "logits"}, {target_ids, "target_ids"}, {output, "output"}}) {
    detail::require_named(t.is_contiguous(), kOp, name, " must be contiguous");
    detail::require_named(t.data != 0, kOp, name, " data must be non-null");
    detail::require_named(t.data % drelix::dtype_size(t.dtype) == 0, kOp, name,
                          " data is not naturally aligned");
  }
  detail::require(!detail::ranges_overlap(output.data, output_bytes, logits.data, logits_bytes) &&
                      !detail::ranges_overlap(output.data, output_bytes, target_ids.data, ids_bytes),
                  "target_logprobs: output must not overlap either input");
  detail::run_target_logprobs(detail::plan_target_logprobs(logits.ne[0], valid_rows, columns), logits,
                              target_ids, output, stream);
}

}  // namespace ops
