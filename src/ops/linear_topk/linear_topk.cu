// Cuda launcher of one linear_topk chunk: the profile's producer, the clear
// of group_done and the merge levels. The optimized head's 16-row producer
// is the Q4 sliced-K linear with the top-k key output; the other producers'
// tile widths and group sizes are run-time arguments of one kernel per
// family.
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/common/nibble_launch.cuh"
#include "ops/linear_topk/linear_topk_run.h"
#include "ops/linear_topk/q4_topk_output.cuh"
#include "ops/linear_topk/topk_producers.cuh"

namespace ops::detail {
namespace {

namespace kt = ::ops::kernel::topk;

// The K multiple a family's kernel walks in whole steps.
std::int32_t k_step(TopkProducerFamily family) {
  switch (family) {
    case TopkProducerFamily::Q8KSplit:
      return 8 * 32;
    case TopkProducerFamily::Fp8KSplit:
      return 8 * 32;
    case TopkProducerFamily::Q4M64:
      return 64;
    case TopkProducerFamily::Q8M64:
      return 32;
    case TopkProducerFamily::Fp8M64:
      return 16;
    case TopkProducerFamily::Q4SlicedK:
    case TopkProducerFamily::Bf16Reference:
      break;
  }
  return 1;
}

void launch_producer(const LinearTopkChunk& chunk, const kt::TopkOperands& o, cudaStream_t stream) {
  const KernelLaunch& l = chunk.producer.launch;
  switch (chunk.producer.family) {
    case TopkProducerFamily::Q8KSplit:
      cuda::launch_kernel(kt::q8_grouped_ksplit_topk_kernel, l, stream, o);
      break;
    case TopkProducerFamily::Fp8KSplit:
      cuda::launch_kernel(kt::fp8_grouped_ksplit_topk_kernel, l, stream, o);
      break;
    case TopkProducerFamily::Q8M64:
      cuda::prepare_launch<kt::q8_m64_linear_topk_kernel>(l);
      cuda::launch_kernel(kt::q8_m64_linear_topk_kernel, l, stream, o);
      break;
    case TopkProducerFamily::Fp8M64:
      cuda::prepare_launch<kt::fp8_m64_linear_topk_kernel>(l);
      cuda::launch_kernel(kt::fp8_m64_linear_topk_kernel, l, stream, o);
      break;
    case TopkProducerFamily::Q4M64:
      cuda::prepare_launch<kt::q4_m64_linear_topk_kernel>(l);
      cuda::launch_kernel(kt::q4_m64_linear_topk_kernel, l, stream, o);
      break;
    case TopkProducerFamily::Q4SlicedK:
    case TopkProducerFamily::Bf16Reference:
      throw std::logic_error("linear_topk: no producer kernel for this head geometry");
  }
  CUDA_CHECK(cudaGetLastError());
}

// The 16-row producer of C columns per block: 16-row tiles, 8 warps
// splitting the static K of 5120.
template <int C>
using Q4TopkSchedule = Q4A16SlicedKMmaSchedule<16, C, 8, 1, 1, 0, 6, 5120, C, 0>;

template <int C>
void launch_q4_topk_producer(const LinearTopkChunk& chunk, cudaStream_t stream) {
  const LinearTopkWorkspace& ws = chunk.workspace;
  const Q5LinearOperands operands = nibble_band_operands(chunk.hidden, chunk.weight);
  const Q4TopKOutput output{reinterpret_cast<std::uint64_t*>(ws.partial.data),
                            reinterpret_cast<const std::int32_t*>(chunk.row_map.data), ws.groups};
  if (operands.rows % 16 != 0) {
    // The rows beyond the head are never stored: their slots of the last
    // group must read as empty.
    check_nibble_band(NibbleBand::sliced_k_of<Q4TopkSchedule<C>>(), operands);
    CUDA_CHECK(cudaMemsetAsync(reinterpret_cast<void*>(ws.partial.data), 0, ws.partial.bytes(), stream));
  }
  nibble_sliced_k_launch<Q4TopkSchedule<C>>(operands, output, LinearIdentityEpilogue{}, stream);
}

void launch_q4_sliced_k_producer(const LinearTopkChunk& chunk, cudaStream_t stream) {
  if (chunk.workspace.rows_per_group != 16 || chunk.row_map.data == 0)
    throw std::logic_error("linear_topk: no producer kernel for this head geometry");
  switch (chunk.producer.tile_columns) {
    case 8:
      return launch_q4_topk_producer<8>(chunk, stream);
    case 16:
      return launch_q4_topk_producer<16>(chunk, stream);
    default:
      throw std::logic_error("linear_topk: no producer kernel for this head geometry");
  }
}

// The k-split and M64 producers: checks of the planned geometry, then one
// launch of the family's kernel.
void run_generic_producer(const LinearTopkChunk& chunk, cudaStream_t stream) {
  const LinearTopkWorkspace& ws = chunk.workspace;
  const drelix::Weight& w = chunk.weight;
  const TopkProducerFamily family = chunk.producer.family;
  const bool ksplit = family == TopkProducerFamily::Q8KSplit || family == TopkProducerFamily::Fp8KSplit;
  const bool m64 = family == TopkProducerFamily::Q8M64 || family == TopkProducerFamily::Fp8M64 ||
                   family == TopkProducerFamily::Q4M64;
  if (w.padded_shape[1] != w.k || chunk.head.k % k_step(family) != 0 ||
      (ksplit && ws.rows_per_group != 128) ||
      (!ksplit && ws.rows_per_group != 64 && ws.rows_per_group != 128) ||
      chunk.producer.tile_columns % 8 != 0 || (ksplit && chunk.producer.tile_columns > 24)) {
    throw std::logic_error("linear_topk: no producer kernel for this head geometry");
  }
  const kt::TopkOperands o{reinterpret_cast<const std::uint16_t*>(chunk.hidden.data),
                           reinterpret_cast<const std::uint8_t*>(w.qdata),
                           reinterpret_cast<const std::uint8_t*>(w.scales),
                           chunk.head.rows,
                           chunk.head.k,
                           ws.columns,
                           chunk.valid_rows,
                           reinterpret_cast<const std::int32_t*>(chunk.row_map.data),
                           reinterpret_cast<std::uint64_t*>(ws.partial.data),
                           ws.groups,
                           ws.rows_per_group,
                           chunk.producer.tile_columns,
                           ws.block_k};
  if (m64) {
    // Whole staged blocks, and a staging layout inside the planned shared memory.
    const int bits = family == TopkProducerFamily::Q4M64 ? 4 : 8;
    const kt::M64Layout layout =
        kt::m64_layout(chunk.producer.tile_columns, ws.block_k, bits, ws.rows_per_group);
    if ((ws.block_k != 64 && ws.block_k != 128) || chunk.head.k % ws.block_k != 0 ||
        static_cast<std::uint64_t>(layout.bytes) > chunk.producer.launch.dynamic_shared_bytes ||
        chunk.producer.launch.block.x % 128 != 0 ||
        chunk.producer.tile_columns / 8 > 8 * static_cast<int>(chunk.producer.launch.block.x / 128))
      throw std::logic_error("linear_topk: no producer kernel for this head geometry");
  }
  launch_producer(chunk, o, stream);
}

}  // namespace

void run_linear_topk_chunk(const LinearTopkChunk& chunk, cudaStream_t stream) {
  const LinearTopkWorkspace& ws = chunk.workspace;
  if (chunk.producer.family == TopkProducerFamily::Q4SlicedK) {
    launch_q4_sliced_k_producer(chunk, stream);
  } else {
    run_generic_producer(chunk, stream);
  }
  CUDA_CHECK(cudaMemsetAsync(reinterpret_cast<void*>(ws.group_done.data), 0, ws.group_done.bytes(), stream));
  const drelix::Tensor* levels[] = {&ws.partial, &ws.level1, &ws.level2};
  for (std::int32_t i = 0; i < chunk.merge.launches; ++i) {
    const bool final_level = i + 1 == chunk.merge.launches;
    const auto* in = reinterpret_cast<const std::uint64_t*>(levels[i]->data);
    auto* out = reinterpret_cast<std::uint64_t*>(levels[i + 1]->data);
    cuda::launch_kernel(
        final_level ? kt::linear_topk_merge_kernel<true> : kt::linear_topk_merge_kernel<false>,
        chunk.merge.launch[i], stream, in, chunk.merge.in_groups[i], out, chunk.merge.out_groups[i],
        reinterpret_cast<std::int32_t*>(ws.group_done.data),
        reinterpret_cast<std::int32_t*>(chunk.candidate_ids.data),
        reinterpret_cast<float*>(chunk.candidate_scores.data));
    CUDA_CHECK(cudaGetLastError());
  }
}

}  // namespace ops::detail
