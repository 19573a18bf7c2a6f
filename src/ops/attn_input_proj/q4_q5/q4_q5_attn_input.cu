// Cuda backend of the paired Q4/Q5 attention input: the small-T kernels
// (one instance of the nibble kernels per entry of Q4Q5SmallTKernel with the
// split output and the identity epilogue, shared with the GDN input; the
// 4-token SIMT kernels, which whole token blocks reach at T 4 and 12, also
// in their whole-tile variant, the GDN input's T = 4 pair only in it), the
// small-T unit (each parent its own kernel, Q4 first) and the grouped MMA
// entries, which cut the tokens into slices of at most 65535 token tiles and
// launch the four row views together or one parent at a time.
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/q4_q5/q4_q5_attn_input_plan.h"
#include "ops/attn_input_proj/q4_q5/q4_q5_small_t.h"
#include "ops/attn_input_proj/q4_q5/q4_q5_small_t_launch.cuh"
#include "ops/common/pdl_flags.h"
#include "ops/linear/common/template_operands.h"

namespace ops::detail {

void launch_q4q5_small_t(Q4Q5SmallTKernel kernel, const drelix::Tensor& x, const drelix::Weight& weight,
                         const Q4Q5SplitOutput& split, cudaStream_t stream, int pdl_flags) {
  const Q5LinearOperands o = nibble_band_operands(x, weight);
  LinearBf16SplitOutput2<kQ4Q5OutputSplit> out;
  out.first = {split.first, split.first_stride, 0};
  out.second = {split.second, split.second_stride, 0};
  const LinearIdentityEpilogue e;
  using K = Q4Q5SmallTKernel;
  using B = NibbleBandKind;
  // Dependent-pair instances: the GDN input's T = 4 pair only.
  if (pdl_flags == pdl::kTriggerDependents && kernel == K::Q5Direct4)
    return q4q5_simt_launch<Q4Q5Q5Direct<4>, B::Simt, pdl::kTriggerDependents>(o, out, e, stream);
  if (pdl_flags == pdl::kJoinPredecessor && kernel == K::Q4Simt4) {
    return q4q5_simt_launch<Q4Q5Q4Simt<4>, B::Simt, pdl::kJoinPredecessor, Q4Q5Tiles::Whole>(o, out, e,
                                                                                             stream);
  }
  if (pdl_flags != pdl::kNone)
    throw std::logic_error("Q4/Q5 small-T: no dependent-pair instance of this kernel");
  constexpr int kNone = pdl::kNone;
  switch (kernel) {
    case K::Q4Gemv:
      return q4q5_simt_launch<Q4Q5Q4Gemv, B::Gemv, kNone>(o, out, e, stream);
    case K::Q4Simt4:
      return q4q5_simt_launch<Q4Q5Q4Simt<4>, B::Simt, kNone, Q4Q5Tiles::Both>(o, out, e, stream);
    case K::Q4Simt8:
      return q4q5_simt_launch<Q4Q5Q4Simt<8>, B::Simt, kNone>(o, out, e, stream);
    case K::Q4SlicedK7:
      return q4q5_sliced_k_launch<Q4Q5Q4SlicedK<7>>(o, out, e, stream);
    case K::Q4SlicedK8:
      return q4q5_sliced_k_launch<Q4Q5Q4SlicedK<8>>(o, out, e, stream);
    case K::Q4SlicedK9:
      return q4q5_sliced_k_launch<Q4Q5Q4SlicedK<9>>(o, out, e, stream);
    case K::Q4SlicedK10:
      return q4q5_sliced_k_launch<Q4Q5Q4SlicedK<10>>(o, out, e, stream);
    case K::Q4SlicedK11:
      return q4q5_sliced_k_launch<Q4Q5Q4SlicedK<11>>(o, out, e, stream);
    case K::Q4SlicedK12:
      return q4q5_sliced_k_launch<Q4Q5Q4SlicedK<12>>(o, out, e, stream);
    case K::Q5Gemv:
      return q4q5_simt_launch<Q4Q5Q5Gemv, B::Gemv, kNone>(o, out, e, stream);
    case K::Q5Direct2:
      return q4q5_simt_launch<Q4Q5Q5Direct<2>, B::Simt, kNone>(o, out, e, stream);
    case K::Q5Direct3:
      return q4q5_simt_launch<Q4Q5Q5Direct<3>, B::Simt, kNone>(o, out, e, stream);
    case K::Q5Direct4:
      return q4q5_simt_launch<Q4Q5Q5Direct<4>, B::Simt, kNone>(o, out, e, stream);
    case K::Q5Direct5:
      return q4q5_simt_launch<Q4Q5Q5Direct<5>, B::Simt, kNone>(o, out, e, stream);
    case K::Q5Direct6:
      return q4q5_simt_launch<Q4Q5Q5Direct<6>, B::Simt, kNone>(o, out, e, stream);
    case K::Q5Direct7:
      return q4q5_simt_launch<Q4Q5Q5Direct<7>, B::Simt, kNone>(o, out, e, stream);
    case K::Q5Direct8:
      return q4q5_simt_launch<Q4Q5Q5Direct<8>, B::Simt, kNone>(o, out, e, stream);
    case K::Q5Direct9:
      return q4q5_simt_launch<Q4Q5Q5Direct<9>, B::Simt, kNone>(o, out, e, stream);
    case K::Q5Direct10:
      return q4q5_simt_launch<Q4Q5Q5Direct<10>, B::Simt, kNone>(o, out, e, stream);
    case K::Q5Simt4:
      return q4q5_simt_launch<Q4Q5Q5Simt<4>, B::Simt, kNone, Q4Q5Tiles::Both>(o, out, e, stream);
    case K::Q5Simt8:
      return q4q5_simt_launch<Q4Q5Q5Simt<8>, B::Simt, kNone>(o, out, e, stream);
  }
  throw std::logic_error("Q4/Q5 small-T: unknown kernel");
}

namespace {

void small_t(const drelix::Tensor& x, const drelix::Weight& query_key, const drelix::Weight& gate_value,
             const drelix::Tensor& q, const drelix::Tensor& gate, const drelix::Tensor& k,
             const drelix::Tensor& v, cudaStream_t stream) {
  const Q4Q5SmallTPlan plan = plan_q4q5_attn_small_t(x.ne[1]);
  launch_q4q5_small_t(plan.q4, x, query_key, q4q5_split_output(q, &k), stream);
  launch_q4q5_small_t(plan.q5, x, gate_value, q4q5_split_output(gate, &v), stream);
}

void grouped(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& query_key,
             const drelix::Weight& gate_value, const drelix::Tensor& q, const drelix::Tensor& gate,
             const drelix::Tensor& k, const drelix::Tensor& v, cudaStream_t stream) {
  const Q4Q5GroupedSchedule s = q4q5_attn_grouped_schedule(schedule);
  if (query_key.rows < 7168 || gate_value.rows < 7168 || q.ne[0] != 6144 || gate.ne[0] != 6144 ||
      k.ne[0] != 1024 || v.ne[0] != 1024) {
    throw std::invalid_argument("Q4/Q5 attention input grouped MMA row view is invalid");
  }
  const std::int64_t bn = rowsplit_grouped_config(s.tile).token_tile;
  for_each_token_slice(x.ne[1], bn, [&](std::int64_t first, std::int64_t count) {
    const int c0 = static_cast<int>(first), n = static_cast<int>(count);
    const drelix::Tensor xs = x.slice(1, c0, n);
    const RowSplitGroupedMmaJob query = rowsplit_grouped_job(query_key, 0, 6144, q.slice(1, c0, n));
    const RowSplitGroupedMmaJob key = rowsplit_grouped_job(query_key, 6144, 1024, k.slice(1, c0, n));
    const RowSplitGroupedMmaJob gate_job = rowsplit_grouped_job(gate_value, 0, 6144, gate.slice(1, c0, n));
    const RowSplitGroupedMmaJob value = rowsplit_grouped_job(gate_value, 6144, 1024, v.slice(1, c0, n));
    const bool full = n % bn == 0;
    if (!s.per_parent) {
      launch_rowsplit_grouped_mma(s.tile, {{query, key, gate_job, value}}, xs, RowSplitGroupedMmaCodec::ByJob,
                                  full, stream);
      return;
    }
    launch_rowsplit_grouped_mma(s.tile, {{query, key, {}, {}}}, xs, RowSplitGroupedMmaCodec::Q4, full,
                                stream);
    launch_rowsplit_grouped_mma(s.tile, {{gate_job, value, {}, {}}}, xs, RowSplitGroupedMmaCodec::Q5, full,
                                stream);
  });
}

}  // namespace

void run_q4q5_attn_input(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& query_key,
                         const drelix::Weight& gate_value, const drelix::Tensor& q,
                         const drelix::Tensor& gate, const drelix::Tensor& k, const drelix::Tensor& v,
                         cudaStream_t stream) {
  if (schedule == 0) return small_t(x, query_key, gate_value, q, gate, k, v, stream);
  grouped(schedule, x, query_key, gate_value, q, gate, k, v, stream);
}

}  // namespace ops::detail
